// The ledger origin's one form, the settings file that carries it, and
// which of option, settings file and build default the program takes.
#include "common/ledger_origin.hpp"
#include "main/cli.hpp"

#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace {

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
        {"https://[2001:DB8::1]", "https://[2001:db8::1]"},
        {"https://[::1]:9443", "https://[::1]:9443"},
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
        auto origin = httpsOrigin(c.text, "-ledger-origin");
        if (c.origin.empty()) {
            ASSERT_FALSE(origin) << c.text;
            EXPECT_NE(origin.error().message.find("-ledger-origin 的值 \"" + c.text + "\" 不对"), std::string::npos)
                << origin.error().message;
        } else {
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
        {"other = x\r\nledger-origin = https://a.example\r\n", "https://a.example", ""},
        {"ledger-origin = https://a.example/\n", "", "v.ini 里 ledger-origin 的值 \"https://a.example/\" 不对"},
        {"ledger-origin =\n", "", "的值 \"\" 不对"},
        {"# ok\nhttps://a.example\n", "", "设置文件 v.ini 第 2 行看不懂"},
        {"= https://a.example\n", "", "第 1 行看不懂"},
    };
    for (const auto& c : cases) {
        auto origin = ledgerOriginOfSettings(c.text, "v.ini");
        if (!c.complaint.empty()) {
            ASSERT_FALSE(origin) << c.text;
            EXPECT_NE(origin.error().message.find(c.complaint), std::string::npos) << origin.error().message;
            continue;
        }
        ASSERT_TRUE(origin) << c.text << ": " << origin.error().message;
        EXPECT_EQ(origin->value_or(""), c.origin) << c.text;
    }
}

TEST(LedgerOrigin, WrittenSettingsReadBack) {
    auto origin = ledgerOriginOfSettings(settingsFileText("https://[::1]:9443"), "v.ini");
    ASSERT_TRUE(origin);
    EXPECT_EQ(origin->value_or(""), "https://[::1]:9443");
}

class LedgerSettingOrder : public TempFolder {
protected:
    void writeSettings(const std::string& text) {
        std::ofstream(root / std::string(settingsFileName), std::ios::binary) << text;
    }
    Result<LedgerSetting> setting(std::vector<std::string> args) {
        auto parsed = parseCommandLine(args);
        EXPECT_EQ(parsed.outcome, ParsedCommandLine::Outcome::run) << parsed.complaint;
        return ledgerSetting(parsed.options, root);
    }
};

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
    EXPECT_EQ(fromOption->origin, "https://option.example:444");

    // The option wins even over a file it would refuse.
    writeSettings("ledger-origin = http://file.example\n");
    EXPECT_TRUE(setting({"-ledger-origin=https://option.example"}));
    auto bad = setting({});
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message.find("\"http://file.example\" 不对"), std::string::npos);

    writeSettings("# nothing set\n");
    auto unset = setting({});
    ASSERT_TRUE(unset);
    EXPECT_EQ(unset->origin, VANTOOR_LEDGER_ORIGIN);
}

TEST(LedgerSettingOption, BadValuesRefusedAtParse) {
    for (std::vector<std::string> args : {std::vector<std::string>{"-ledger-origin", "http://a.example"},
                                          {"-ledger-origin="}, {"--ledger-origin", "https://a.example/x"}}) {
        auto parsed = parseCommandLine(args);
        EXPECT_EQ(parsed.outcome, ParsedCommandLine::Outcome::bad) << args.back();
        EXPECT_NE(parsed.complaint.find("-ledger-origin 的值"), std::string::npos) << parsed.complaint;
    }
}

}  // namespace
