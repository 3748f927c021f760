#include "cli.hpp"

#include <optional>

namespace {

constexpr const char* dataDirHelp = "网线记录保存位置";
constexpr const char* noBrowserHelp = "不打开浏览器";

std::optional<bool> parseSwitch(const std::string& v) {
    for (const char* t : {"1", "t", "T", "true", "TRUE", "True"})
        if (v == t) return true;
    for (const char* f : {"0", "f", "F", "false", "FALSE", "False"})
        if (v == f) return false;
    return std::nullopt;
}

}  // namespace

ParsedCommandLine parseCommandLine(const std::vector<std::string>& args) {
    ParsedCommandLine result;
    auto bad = [&](std::string complaint) {
        result.outcome = ParsedCommandLine::Outcome::bad;
        result.complaint = std::move(complaint);
        return result;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') break;  // not an option: stop
        std::size_t dashes = arg[1] == '-' ? 2 : 1;
        if (dashes == 2 && arg.size() == 2) break;  // "--" ends the options
        std::string name = arg.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') return bad("bad flag syntax: " + arg);
        std::optional<std::string> value;
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        if (name == "h" || name == "help") {
            result.outcome = ParsedCommandLine::Outcome::help;
            return result;
        }
        if (name == "no-browser") {
            if (!value) {
                result.options.noBrowser = true;
            } else if (auto on = parseSwitch(*value)) {
                result.options.noBrowser = *on;
            } else {
                return bad("invalid boolean value \"" + *value + "\" for -" + name + ": parse error");
            }
        } else if (name == "data-dir") {
            if (!value) {
                if (i + 1 >= args.size()) return bad("flag needs an argument: -" + name);
                value = args[++i];
            }
            result.options.dataDir = *value;
        } else {
            return bad("flag provided but not defined: -" + name);
        }
    }
    return result;
}

std::string usage(const std::string& program) {
    return "Usage of " + program + ":\n" +
           "  -data-dir string\n    \t" + dataDirHelp + "\n" +
           "  -no-browser\n    \t" + noBrowserHelp + "\n";
}
