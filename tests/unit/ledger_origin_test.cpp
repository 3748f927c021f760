// The ledger origin's one form, the settings file that carries it, and
// which of option, settings file and build default the program takes.
#include "common/ledger_origin.hpp"
#include "main/cli.hpp"

#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace {

namespace fs = std::filesystem;

TEST(LedgerOrigin, AcceptsHttpsOriginsOnly) {
    struct Case {
        std::string text;
        std::string origin;  // empty: refused
    };
    const Case cases[] = {
        {"https://ledger.example.com", "https://ledger.example.com"},
        {"https://Ledger.EXAMPLE.com", "https://ledger.example.com"},
        {"HTTPS://crew-1.example.cn:8443", "https://crew-1.example.cn:8443"},
        {"https://localhost", "https://localhost"},
        {"https://10.0.0.2", "https://10.0.0.2"},
        {"https://10.0.0.2:1", "https://10.0.0.2:1"},
        {"https://h:65535", "https://h:65535"},
        {"https://h:0443", "https://h:443"},
        {"https://255.255.255.255", "https://255.255.255.255"},
        {"https://1password.example", "https://1password.example"},
        {"https://123.example.com", "https://123.example.com"},
        {"https://ledger.0xcafe-crew", "https://ledger.0xcafe-crew"},
        {"https://ledger.x1", "https://ledger.x1"},
        // What a browser cannot use: no IPv6 in its Content-Security-Policy,
        // and a host whose last label is a number is read as an address.
        {"https://[2001:DB8::1]", ""},
        {"https://[::1]:9443", ""},
        {"https://0x7f.1", ""},
        {"https://1.0x1", ""},
        {"https://ledger.0x", ""},
        {"https://ledger.0XFF", ""},
        {"https://ledger.123", ""},
        {"https://0.0.0.0", ""},
        {"https://0.0.0.0:443", ""},
        {"https://010.0.0.1", ""},
        {"https://127.1", ""},
        {"https://2130706433", ""},
        {"https://1.2.3.4.5", ""},
        {"http://ledger.example.com", ""},
        {"ledger.example.com", ""},
        {"https://", ""},
        {"https://ledger.example.com/", ""},
        {"https://ledger.example.com/path", ""},
        {"https://ledger.example.com?x=1", ""},
        {"https://ledger.example.com#top", ""},
        {"https://user@ledger.example.com", ""},
        {"https://user:pw@ledger.example.com", ""},
        {"https://ledger.example.com.", ""},
        {"https://ledger..example.com", ""},
        {"https://-ledger.example.com", ""},
        {"https://ledger-.example.com", ""},
        {"https://led_ger.example.com", ""},
        {"https://记录.example.com", ""},
        {"https://ledger.example.com:", ""},
        {"https://ledger.example.com:0", ""},
        {"https://ledger.example.com:65536", ""},
        {"https://ledger.example.com:+80", ""},
        {"https://ledger.example.com:80:80", ""},
        {"https://999.1.1.1", ""},
        {"https://10.0.0", ""},
        {"https://[2001:db8::1", ""},
        {"https://[not:an:address]", ""},
        {"https://[fe80::1%25eth0]", ""},
        {"https://[::1]x", ""},
        {"https://2001:db8::1", ""},
        {"https://ledger.example.com\"", ""},
        {"https://ledger.example.com ", ""},
        {"https://" + std::string(64, 'a') + ".com", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        // The option name is used only in the refusal message, which must quote the text exactly
        // as given.
        auto origin = httpsOrigin(c.text, "-ledger-origin");
        if (c.origin.empty()) {
            ASSERT_FALSE(origin) << c.text;
            // The message is found by search, so wording around the quoted part may change without
            // breaking the test.
            EXPECT_NE(origin.error().message.find("-ledger-origin 的值 \"" + c.text + "\" 不对"), std::string::npos)
                << origin.error().message;
        } else {
            // The streamed error() is read only when the assertion fails, which is when origin
            // holds an error.
            ASSERT_TRUE(origin) << c.text << ": " << origin.error().message;
            EXPECT_EQ(*origin, c.origin);
        }
    }
}

TEST(LedgerOrigin, SettingsFileText) {
    struct Case {
        std::string text;
        std::string origin;     // empty: not set
        std::string complaint;  // part of the error; empty: none
    };
    const Case cases[] = {
        {"", "", ""},
        {"# nothing set\n\n", "", ""},
        {"ledger-origin = https://a.example\n", "https://a.example", ""},
        {"\xEF\xBB\xBFledger-origin=https://a.example", "https://a.example", ""},
        {"# 说明\r\n  ledger-origin\t=  https://A.example:8443  \r\n", "https://a.example:8443", ""},
        {"other = x\r\nledger-origin = https://a.example\r\n", "", "第 1 行的名字不认识"},
        {"Ledger-Origin = https://a.example\r\n", "https://a.example", ""},
        {"# a\rledger-origin = https://a.example\r", "https://a.example", ""},
        {"# a\rledger-origin = https://a.example\rledger_origin = https://b.example", "", "第 3 行的名字不认识"},
        {"# a\r\rledger-origin = https://a.example/\r", "", "的值 \"https://a.example/\" 不对"},
        {"ledger-origin\xE3\x80\x80= https://a.example\n", "", "第 1 行的名字不认识"},
        {"\xEF\xBB\xBF\xEF\xBB\xBFledger-origin = https://a.example\n", "", "第 1 行的名字不认识"},
        {"ledger-origin = https://a.example\xE3\x80\x80\n", "", "不对"},
        {"[vantoor]\nledger-origin = https://a.example\n", "", "第 1 行看不懂"},
        {"ledger-origin = https://a.example/\n", "", "v.ini 里 ledger-origin 的值 \"https://a.example/\" 不对"},
        {"ledger-origin =\n", "", "的值 \"\" 不对"},
        {"# ok\nhttps://a.example\n", "", "设置文件 v.ini 第 2 行看不懂"},
        {"= https://a.example\n", "", "第 1 行看不懂"},
    };
    for (const auto& c : cases) {
        auto origin = ledgerOriginOfSettings(c.text, "v.ini");
        // A case with a complaint must fail, whatever its origin field holds, and the other cases
        // are skipped for it.
        if (!c.complaint.empty()) {
            ASSERT_FALSE(origin) << c.text;
            EXPECT_NE(origin.error().message.find(c.complaint), std::string::npos) << origin.error().message;
            continue;
        }
        ASSERT_TRUE(origin) << c.text << ": " << origin.error().message;
        // value_or("") turns "not set" into the empty string that the case uses for it.
        EXPECT_EQ(origin->value_or(""), c.origin) << c.text;
    }
}

TEST(LedgerOrigin, WrittenSettingsReadBack) {
    // settingsFileText writes a file that sets the given origin, and reading it back must give the
    // same origin unchanged.
    auto origin = ledgerOriginOfSettings(settingsFileText("https://10.0.0.2:9443"), "v.ini");
    ASSERT_TRUE(origin);
    EXPECT_EQ(origin->value_or(""), "https://10.0.0.2:9443");
}

// Every test here works in TempFolder's root, where ledgerSetting looks for the file named
// settingsFileName.
class LedgerSettingOrder : public TempFolder {
protected:
    void writeSettings(const std::string& text) {
        // The binary mode keeps "\r\n" as written. The temporary stream closes at the end of the
        // statement, so the file is complete before setting() reads it.
        std::ofstream(root / std::string(settingsFileName), std::ios::binary) << text;
    }
    // setting() flags a parse that is not "run", but it still passes the options to ledgerSetting,
    // so a later failure shows up as well.
    Result<LedgerSetting> setting(std::vector<std::string> args) {
        auto parsed = parseCommandLine(args);
        EXPECT_EQ(parsed.outcome, ParsedCommandLine::Outcome::run) << parsed.complaint;
        return ledgerSetting(parsed.options, root);
    }
};

// The order is shown step by step. With no file, the build's VANTOOR_LEDGER_ORIGIN is used. With a
// file, the file's origin is used, and source names the file. With the option, the option's origin
// is used even while the file exists.
TEST_F(LedgerSettingOrder, OptionThenFileThenBuild) {
    auto built = setting({});
    ASSERT_TRUE(built);
    EXPECT_EQ(built->origin, VANTOOR_LEDGER_ORIGIN);

    writeSettings("# crew\r\nledger-origin = https://file.example\r\n");
    auto fromFile = setting({});
    ASSERT_TRUE(fromFile);
    EXPECT_EQ(fromFile->origin, "https://file.example");
    EXPECT_NE(fromFile->source.find("vantoor.ini"), std::string::npos);

    auto fromOption = setting({"-ledger-origin", "https://Option.example:444"});
    ASSERT_TRUE(fromOption);
    // The option's value is normalized like the file's, so "Option" becomes "option" and the port
    // is kept.
    EXPECT_EQ(fromOption->origin, "https://option.example:444");

    // The option wins even over a file it would refuse.
    writeSettings("ledger-origin = http://file.example\n");
    EXPECT_TRUE(setting({"-ledger-origin=https://option.example"}));
    // Without the option, the file's refused value makes the whole setting fail, rather than
    // falling back to the build default.
    auto bad = setting({});
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message.find("\"http://file.example\" 不对"), std::string::npos);

    writeSettings("# nothing set\n");
    // A file with no ledger-origin line is not an error, so the build default is used.
    auto unset = setting({});
    ASSERT_TRUE(unset);
    EXPECT_EQ(unset->origin, VANTOOR_LEDGER_ORIGIN);
}

// Each case first clears the path, then puts one kind of thing there and resolves with no options.
// A folder, a FIFO and a link to a device are refused as not regular files. A link to a regular
// file is followed and read. The size bound is inclusive: "the largest" writes maxSettingsBytes -
// 1 '#' plus "\n", exactly maxSettingsBytes, and is read. "too large" writes "# " +
// maxSettingsBytes 'x' + "\n", three bytes over, and is refused.
TEST_F(LedgerSettingOrder, OnlyASmallRegularFileIsRead) {
    const fs::path file = root / std::string(settingsFileName);
    struct Case {
        std::string what;
        std::function<void()> make;
        std::string complaint;  // empty: read
    } cases[] = {
        {"a folder", [&] { fs::create_directory(file); }, "不是普通文件"},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "不是普通文件"},
        {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }, "不是普通文件"},
        {"too large", [&] { std::ofstream(file) << "# " << std::string(maxSettingsBytes, 'x') << "\n"; },
         "超过 65536 字节"},
        {"the largest", [&] { std::ofstream(file) << std::string(maxSettingsBytes - 1, '#') << "\n"; }, ""},
        {"a link to a file", [&] {
             // The link's target holds a valid line, so following the link gives a successful
             // setting.
             std::ofstream(root / "elsewhere.ini") << "ledger-origin = https://a.example\n";
             fs::create_symlink(root / "elsewhere.ini", file);
         }, ""},
    };
    for (const Case& c : cases) {
        // remove_all also deletes the previous case's folder. A symlink is removed itself, not its
        // target.
        fs::remove_all(file);
        c.make();
        auto read = setting({});
        if (c.complaint.empty()) {
            EXPECT_TRUE(read) << c.what << ": " << read.error().message;
            continue;
        }
        ASSERT_FALSE(read) << c.what;
        // Every refusal shares the "读不出来" wording and then adds its own reason.
        EXPECT_NE(read.error().message.find("读不出来"), std::string::npos) << read.error().message;
        EXPECT_NE(read.error().message.find(c.complaint), std::string::npos) << read.error().message;
    }
}

// parseCommandLine checks the value itself and returns "bad". The complaint names "-ledger-origin"
// even when the option was written with two dashes.
TEST(LedgerSettingOption, BadValuesRefusedAtParse) {
    for (std::vector<std::string> args : {std::vector<std::string>{"-ledger-origin", "http://a.example"},
                                          {"-ledger-origin="}, {"--ledger-origin", "https://a.example/x"}}) {
        auto parsed = parseCommandLine(args);
        EXPECT_EQ(parsed.outcome, ParsedCommandLine::Outcome::bad) << args.back();
        EXPECT_NE(parsed.complaint.find("-ledger-origin 的值"), std::string::npos) << parsed.complaint;
    }
}

}  // namespace
