// The command line, and the ledger origin that the command line, the
// settings file beside the program or the build gives.
#pragma once

#include "common/result.hpp"

#include <filesystem>
#include <string>
#include <vector>

struct Options {
    std::string dataDir;       // empty: the default data folder
    bool noBrowser = false;
    std::string ledgerOrigin;  // checked, host in lower case; empty: not given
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

// The crew's cloud ledger the page syncs with, and where that came from.
struct LedgerSetting {
    std::string origin;
    std::string source;  // for the start line
};

// The option if given, else the settings file in `programFolder` if it sets
// one, else the build's default. A settings file that cannot be read or
// holds a bad value is an error, not a silent fall back to the default.
Result<LedgerSetting> ledgerSetting(const Options& options, const std::filesystem::path& programFolder);
