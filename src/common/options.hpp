// Command-line options in the programs' one style: one or two dashes, a text
// option's value after "=" or as the next argument, a switch on when named
// alone or set with "=true"/"=false"; parsing stops at the first argument
// that is not an option.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct OptionSpec {
    std::string_view name;
    bool isSwitch = false;
    std::string_view help;
    std::string_view valueName = "string";  // shown in the usage text
};

struct ParsedOptions {
    enum class Outcome { run, help, bad } outcome = Outcome::run;
    // Given options by name; a switch holds "true" or "false".
    std::map<std::string, std::string, std::less<>> values;
    std::vector<std::string> rest;  // the arguments after the options
    std::string complaint;          // for bad: what was wrong

    bool on(std::string_view name) const;
    std::string text(std::string_view name) const;
};

ParsedOptions parseOptions(const std::vector<std::string>& args, std::span<const OptionSpec> specs);

// The lines of a usage text that list the options with their help texts.
std::string optionLines(std::span<const OptionSpec> specs);
