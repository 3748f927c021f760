/*
 * Parses arguments against a table of option specs into a name-to-text map plus the leftover
 * arguments, and renders the same table as usage lines. parseOptions walks left to right and stops
 * at the first non-option or after "--". Switch values are normalised to "true" or "false", so
 * ParsedOptions::on only compares against "true". Help and errors end parsing at once, keeping the
 * values gathered so far.
 */
#include "common/options.hpp"

#include <algorithm>
#include <optional>

namespace {

std::optional<bool> parseSwitch(const std::string& v) {
    // Only these exact spellings count; "yes" or "TrUe" give nothing, which parseOptions reports
    // as an invalid boolean.
    for (const char* t : {"1", "t", "T", "true", "TRUE", "True"})
        if (v == t) return true;
    for (const char* f : {"0", "f", "F", "false", "FALSE", "False"})
        if (v == f) return false;
    return std::nullopt;
}

}  // namespace

bool ParsedOptions::on(std::string_view name) const {
    auto it = values.find(name);
    return it != values.end() && it->second == "true";
}

std::string ParsedOptions::text(std::string_view name) const {
    auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
}

ParsedOptions parseOptions(const std::vector<std::string>& args, std::span<const OptionSpec> specs) {
    ParsedOptions result;
    auto bad = [&](std::string complaint) {
        result.outcome = ParsedOptions::Outcome::bad;
        result.complaint = std::move(complaint);
        return result;
    };
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" or any argument not starting with a dash ends the options, and it and
        // everything after it go to rest.
        if (arg.size() < 2 || arg[0] != '-') break;  // not an option: stop
        std::size_t dashes = arg[1] == '-' ? 2 : 1;
        if (dashes == 2 && arg.size() == 2) {  // "--" ends the options
            ++i;
            break;
        }
        std::string name = arg.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') return bad("bad flag syntax: " + arg);
        std::optional<std::string> value;
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        // Help wins even with a value attached: "-help=x" still asks for help, and later arguments
        // are not parsed.
        if (name == "h" || name == "help") {
            result.outcome = ParsedOptions::Outcome::help;
            return result;
        }
        auto spec = std::ranges::find(specs, name, &OptionSpec::name);
        if (spec == specs.end()) return bad("flag provided but not defined: -" + name);
        if (spec->isSwitch) {
            if (!value) {
                value = "true";
            } else if (auto on = parseSwitch(*value)) {
                value = *on ? "true" : "false";
            } else {
                return bad("invalid boolean value \"" + *value + "\" for -" + name + ": parse error");
            }
        } else if (!value) {
            // A text option without "=" takes the next argument whatever it looks like, so "-name
            // -x" gives the value "-x".
            if (i + 1 >= args.size()) return bad("flag needs an argument: -" + name);
            value = args[++i];
        }
        // A repeated option overwrites the earlier value, so the last occurrence wins.
        result.values[name] = *value;
    }
    result.rest.assign(args.begin() + std::ptrdiff_t(i), args.end());
    return result;
}

std::string optionLines(std::span<const OptionSpec> specs) {
    std::string out;
    for (const auto& spec : specs) {
        out.append("  -").append(spec.name);
        if (!spec.isSwitch) out.append(" ").append(spec.valueName);
        out.append("\n    \t").append(spec.help).append("\n");
    }
    return out;
}
