#include "cli.hpp"

#include "common/options.hpp"

namespace {

constexpr OptionSpec specs[] = {
    {.name = "data-dir", .isSwitch = false, .help = "网线记录保存位置"},
    {.name = "no-browser", .isSwitch = true, .help = "不打开浏览器"},
};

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
            break;
    }
    return result;
}

std::string usage(const std::string& program) { return "Usage of " + program + ":\n" + optionLines(specs); }
