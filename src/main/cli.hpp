// The command line: the service's only run-time configuration.
#pragma once

#include <string>
#include <vector>

struct Options {
    std::string dataDir;     // empty: the default data folder
    bool noBrowser = false;
};

struct ParsedCommandLine {
    enum class Outcome { run, help, bad } outcome = Outcome::run;
    Options options;
    std::string complaint;  // for bad: what was wrong
};

// Parses the arguments after the program name. Options take one or two
// dashes; a text option its value after "=" or as the next argument; a
// switch is on alone and also takes "=true" or "=false". Parsing stops at
// the first argument that is not an option.
ParsedCommandLine parseCommandLine(const std::vector<std::string>& args);

// The usage text listing both options with their help texts.
std::string usage(const std::string& program);
