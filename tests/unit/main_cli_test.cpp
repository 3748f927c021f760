// The command line.
#include "main/cli.hpp"

#include <gtest/gtest.h>

namespace {

using Outcome = ParsedCommandLine::Outcome;

// One or two dashes both work. "=value" splits at the first "=", so "d=e" stays whole. An option
// that takes a value uses the next word even if it starts with "-", as with "-x". A boolean takes
// "=true" or "=false", and the later occurrence wins. Parsing stops at the first non-option word,
// at "--" and at a lone "-", so later options are never checked. Three dashes is a syntax error.
TEST(CommandLine, Forms) {
    struct Case {
        std::vector<std::string> args;
        Outcome outcome;
        std::string dataDir;
        bool noBrowser;
        std::string complaint;
    };
    const Case cases[] = {
        {{}, Outcome::run, "", false, ""},
        {{"-data-dir", "d"}, Outcome::run, "d", false, ""},
        {{"--data-dir=d=e"}, Outcome::run, "d=e", false, ""},
        {{"-data-dir="}, Outcome::run, "", false, ""},
        {{"-no-browser"}, Outcome::run, "", true, ""},
        {{"--no-browser=true", "-data-dir", "-x"}, Outcome::run, "-x", true, ""},
        {{"-no-browser", "-no-browser=false"}, Outcome::run, "", false, ""},
        {{"-no-browser", "rest", "-bogus"}, Outcome::run, "", true, ""},  // stops at "rest"
        {{"--", "-bogus"}, Outcome::run, "", false, ""},
        {{"-", "-bogus"}, Outcome::run, "", false, ""},
        {{"-h"}, Outcome::help, "", false, ""},
        {{"--help"}, Outcome::help, "", false, ""},
        {{"-bogus"}, Outcome::bad, "", false, "flag provided but not defined: -bogus"},
        {{"-data-dir"}, Outcome::bad, "", false, "flag needs an argument: -data-dir"},
        {{"-no-browser=maybe"}, Outcome::bad, "", false,
         "invalid boolean value \"maybe\" for -no-browser: parse error"},
        {{"---no-browser"}, Outcome::bad, "", false, "bad flag syntax: ---no-browser"},
    };
    for (const auto& c : cases) {
        auto parsed = parseCommandLine(c.args);
        // Only the first argument labels a failure, and "(none)" labels an empty list.
        std::string shown = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(parsed.outcome, c.outcome) << shown;
        // Options are compared only when the outcome is "run", and complaints only when it is
        // "bad".
        if (c.outcome == Outcome::run) {
            EXPECT_EQ(parsed.options.dataDir, c.dataDir) << shown;
            EXPECT_EQ(parsed.options.noBrowser, c.noBrowser) << shown;
        }
        if (c.outcome == Outcome::bad) {
            EXPECT_EQ(parsed.complaint, c.complaint);
        }
    }
}

TEST(CommandLine, UsageListsBothOptionsWithHelp) {
    // The program name is passed in. The text must carry each option together with its Chinese
    // help.
    std::string text = usage("vantoor");
    EXPECT_NE(text.find("-data-dir"), std::string::npos);
    EXPECT_NE(text.find("网线记录保存位置"), std::string::npos);
    EXPECT_NE(text.find("-no-browser"), std::string::npos);
    EXPECT_NE(text.find("不打开浏览器"), std::string::npos);
}

}  // namespace
