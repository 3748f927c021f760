#include "cli.hpp"

#include "common/ledger_origin.hpp"
#include "common/options.hpp"
#include "files/files.hpp"
#include "platform/platform.hpp"


namespace {

constexpr OptionSpec specs[] = {
    {.name = "data-dir", .isSwitch = false, .help = "网线记录保存位置"},
    {.name = "no-browser", .isSwitch = true, .help = "不打开浏览器"},
    {.name = "ledger-origin", .isSwitch = false, .help = "网页同步的网上记录，例如 https://ledger.example.com",
     .valueName = "URL"},
};

constexpr const char* fromOption = "命令行 -ledger-origin";
constexpr const char* fromBuild = "程序自带";

}  // namespace

ParsedCommandLine parseCommandLine(const std::vector<std::string>& args) {
    ParsedOptions parsed = parseOptions(args, specs);
    ParsedCommandLine result;
    switch (parsed.outcome) {
        case ParsedOptions::Outcome::help:
            result.outcome = ParsedCommandLine::Outcome::help;
            break;
        case ParsedOptions::Outcome::bad:
            result.outcome = ParsedCommandLine::Outcome::bad;
            result.complaint = parsed.complaint;
            break;
        case ParsedOptions::Outcome::run:
            result.options.dataDir = parsed.text("data-dir");
            result.options.noBrowser = parsed.on("no-browser");
            if (auto given = parsed.text("ledger-origin"); parsed.values.contains("ledger-origin")) {
                auto origin = httpsOrigin(given, "-ledger-origin");
                if (!origin) {
                    result.outcome = ParsedCommandLine::Outcome::bad;
                    result.complaint = origin.error().message;
                    break;
                }
                result.options.ledgerOrigin = std::move(*origin);
            }
            break;
    }
    return result;
}

std::string usage(const std::string& program) { return "Usage of " + program + ":\n" + optionLines(specs); }

namespace {

constexpr const char* settingsUnreadable = "设置文件 %s 读不出来：%s";

// The ledger origin set by the settings file `file`: nothing when there is
// no such file or it does not set one; an error (the finished message, for
// exit 2) when it is not a regular file, is larger than maxSettingsBytes,
// cannot be read or says something else. It is opened without waiting (a
// FIFO or device is refused, never read) and never read past the limit.
Result<std::optional<std::string>> ledgerOriginOfSettingsFile(const std::filesystem::path& file) {
    const std::string shown = platform::displayPath(file);
    auto text = readSmallFile(file, maxSettingsBytes);
    if (!text) return Error{fill(fill(settingsUnreadable, shown), text.error().message)};
    if (!*text) return std::optional<std::string>{};
    return ledgerOriginOfSettings(**text, shown);
}

}  // namespace

Result<LedgerSetting> ledgerSetting(const Options& options, const std::filesystem::path& programFolder) {
    if (!options.ledgerOrigin.empty()) return LedgerSetting{options.ledgerOrigin, fromOption};
    if (!programFolder.empty()) {
        const auto file = programFolder / std::string(settingsFileName);
        auto origin = ledgerOriginOfSettingsFile(file);
        if (!origin) return origin.error();
        if (*origin) return LedgerSetting{std::move(**origin), "设置文件 " + platform::displayPath(file)};
    }
    return LedgerSetting{VANTOOR_LEDGER_ORIGIN, fromBuild};
}
