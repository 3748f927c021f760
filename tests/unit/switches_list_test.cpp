// The switch list: what may be kept, its JSON, and switches.json.
#include "switches/port_lookup.hpp"
#include "switches/list.hpp"

#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <sys/stat.h>

namespace fs = std::filesystem;
using switches::Switch;

namespace {

std::vector<Switch> many(std::size_t count) {
    std::vector<Switch> list;
    for (std::size_t i = 0; i < count; ++i) list.push_back({"10.0.0." + std::to_string(i + 1), "crew-ro"});
    return list;
}

// An empty expected error means checkSwitches must accept the list, and an empty list is accepted.
TEST(SwitchList, Checks) {
    struct Case {
        const char* what;
        std::vector<Switch> list;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {"empty clears", {}, ""},
        {"one", {{"10.77.0.2", "crew-ro"}}, ""},
        {"sixteen", many(16), ""},
        {"seventeen", many(17), "最多填 16 台交换机"},
        {"64 characters, symbols and a space", {{"192.168.1.2", std::string(62, 'x') + "~ "}}, ""},
        {"65 characters", {{"192.168.1.2", std::string(65, 'x')}}, "团体名（community）要填 1 到 64 个英文字母、数字或符号（192.168.1.2）"},
        {"empty community", {{"192.168.1.2", ""}}, "团体名（community）要填 1 到 64 个英文字母、数字或符号（192.168.1.2）"},
        {"control character", {{"192.168.1.2", "crew\tro"}}, "团体名（community）要填 1 到 64 个英文字母、数字或符号（192.168.1.2）"},
        {"not ASCII", {{"192.168.1.2", "团体"}}, "团体名（community）要填 1 到 64 个英文字母、数字或符号（192.168.1.2）"},
        {"public address", {{"8.8.8.8", "crew-ro"}}, "这个 IP 填错了，或者不属于内网（8.8.8.8）"},
        {"leading zero", {{"10.0.0.02", "crew-ro"}}, "这个 IP 填错了，或者不属于内网（10.0.0.02）"},
        {"with a port", {{"10.0.0.2:161", "crew-ro"}}, "这个 IP 填错了，或者不属于内网（10.0.0.2:161）"},
        {"host name", {{"core-a", "crew-ro"}}, "这个 IP 填错了，或者不属于内网（core-a）"},
        {"twice", {{"10.0.0.2", "a"}, {"10.0.0.3", "b"}, {"10.0.0.2", "c"}}, "这台交换机填了两次（10.0.0.2）"},
        {"a crew name", {{"10.0.0.2", "a", "A柜2号机"}}, ""},
        {"64-character name", {{"10.0.0.2", "a", std::string(32, 'x') + [] {
             // Thirty-two three-byte characters follow 32 ASCII ones, giving 64 characters in 128
             // bytes. The name limit is therefore counted in characters, not bytes.
             std::string s;
             for (int i = 0; i < 32; ++i) s += "柜";
             return s;
         }()}}, ""},
        {"65-character name", {{"10.0.0.2", "a", std::string(65, 'x')}}, "交换机的叫法最多 64 个字，不能只有空格，也不能有换行（10.0.0.2）"},
        {"name of blanks", {{"10.0.0.2", "a", " \u3000"}}, "交换机的叫法最多 64 个字，不能只有空格，也不能有换行（10.0.0.2）"},
        {"name with a line break", {{"10.0.0.2", "a", "A柜\n2号"}}, "交换机的叫法最多 64 个字，不能只有空格，也不能有换行（10.0.0.2）"},
    };
    for (const auto& c : cases) {
        Status checked = switches::checkSwitches(c.list);
        // Accepted and refused lists are both reduced to one message string so a single comparison
        // covers every case.
        EXPECT_EQ(checked.ok() ? "" : checked.error().message, c.error) << c.what;
    }
}

TEST(SwitchList, ReadsOnlyItsShape) {
    const std::vector<Switch> two = {{"10.0.0.2", "a", "A柜2号机"}, {"10.0.0.3", "b\"c", ""}};
    // The second community holds a quote, which must survive writing and reading back. The empty
    // name must also come back as empty.
    auto back = switches::readSwitchesJson(switches::switchesJson(two));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, two);
    EXPECT_EQ(switches::switchesJson({}), R"({"switches":[]})");

    // A null list and an empty array both read as no switches.
    for (auto empty : {R"({"switches":[]})", R"({"switches":null})"}) {
        auto list = switches::readSwitchesJson(empty);
        ASSERT_TRUE(list.ok()) << empty;
        EXPECT_TRUE(list->empty());
    }
    // Lists kept before switches had the crew's names still read, each with no name.
    auto old = switches::readSwitchesJson(R"({"switches":[{"address":"10.0.0.2","community":"a"}]})");
    ASSERT_TRUE(old.ok());
    EXPECT_EQ(*old, (std::vector<Switch>{{"10.0.0.2", "a", ""}}));
    // Each of these fails with the same message: empty or non-object text, a missing or non-array
    // list, an entry without address or community, an unknown member at either level, a non-string
    // address, or text after the object.
    for (auto bad : {"", "[]", "{", "{}", R"({"switches":[{"address":"10.0.0.2"}]})",
                     R"({"switches":[{"community":"a","name":"x"}]})", R"({"switches":{}})", R"({"switches":[1]})", R"({"switches":[],"x":1})",
                     R"({"switches":[{"address":"10.0.0.2","community":"a","port":161}]})",
                     R"({"switches":[{"address":10,"community":"a"}]})", R"({"switches":[]} x)"}) {
        auto list = switches::readSwitchesJson(bad);
        ASSERT_FALSE(list.ok()) << bad;
        EXPECT_EQ(list.error().message, switches::unreadableSwitchesMessage);
    }
}

// One v3 entry in a body, with these members after the address.
std::string v3Body(const std::string& members) {
    return R"({"switches":[{"address":"10.77.0.5",)" + members + "}]}";
}

// Error messages here are templates, and fill puts the switch's address into them before
// comparing.
TEST(SwitchList, V3EntriesReadAndCheck) {
    const std::string full = R"("version":3,"user":"crew-ro","auth":"sha","authPassword":"auth-pass-1","priv":"aes","privPassword":"priv-pass-1")";
    struct Case {
        const char* what;
        std::string members;
        std::string_view error;  // empty: kept
    };
    const Case cases[] = {
        {"SHA and AES", full, ""},
        {"every auth protocol's name", R"("version":3,"user":"u","auth":"sha512","authPassword":"12345678")", ""},
        {"MD5 and DES", R"("version":3,"user":"u","auth":"md5","authPassword":"12345678","priv":"des","privPassword":"87654321")", ""},
        {"authNoPriv, priv named", R"("version":3,"user":"u","auth":"sha224","authPassword":"12345678","priv":"none")", ""},
        {"v2 named", R"("version":2,"community":"crew-ro")", ""},
        {"64-character passwords", R"("version":3,"user":")" + std::string(32, 'u') + R"(","auth":"sha256","authPassword":")" +
             std::string(64, 'a') + R"(","priv":"aes","privPassword":")" + std::string(63, 'p') + R"(~")", ""},
        {"v3 with a community", full + R"(,"community":"crew-ro")", switches::mixedVersionMessage},
        {"v2 with a user", R"("community":"crew-ro","user":"crew-ro")", switches::mixedVersionMessage},
        {"v2 with a protocol", R"("version":2,"community":"crew-ro","auth":"sha")", switches::mixedVersionMessage},
        {"version 1", R"("version":1,"community":"crew-ro")", switches::badVersionMessage},
        {"AES-256 is left out", R"("version":3,"user":"u","auth":"sha","authPassword":"12345678","priv":"aes256","privPassword":"12345678")", switches::badPrivMessage},
        {"unknown auth", R"("version":3,"user":"u","auth":"sha1","authPassword":"12345678")", switches::badAuthMessage},
        {"no auth (noAuthNoPriv)", R"("version":3,"user":"u")", switches::badAuthMessage},
        {"upper-case protocol", R"("version":3,"user":"u","auth":"SHA","authPassword":"12345678")", switches::badAuthMessage},
        {"7-character auth password", R"("version":3,"user":"u","auth":"sha","authPassword":"1234567")", switches::badAuthPasswordMessage},
        {"65-character auth password", R"("version":3,"user":"u","auth":"sha","authPassword":")" + std::string(65, 'a') + "\"", switches::badAuthPasswordMessage},
        {"auth password not ASCII", R"("version":3,"user":"u","auth":"sha","authPassword":"密码密码密码密码")", switches::badAuthPasswordMessage},
        {"priv password missing", R"("version":3,"user":"u","auth":"sha","authPassword":"12345678","priv":"aes")", switches::badPrivPasswordMessage},
        {"priv password with a tab", R"("version":3,"user":"u","auth":"sha","authPassword":"12345678","priv":"des","privPassword":"1234\t5678")", switches::badPrivPasswordMessage},
        {"priv password without privacy", R"("version":3,"user":"u","auth":"sha","authPassword":"12345678","privPassword":"12345678")", switches::privPasswordWithoutPrivMessage},
        {"empty user", R"("version":3,"user":"","auth":"sha","authPassword":"12345678")", switches::badUserMessage},
        {"33-character user", R"("version":3,"user":")" + std::string(33, 'u') + R"(","auth":"sha","authPassword":"12345678")", switches::badUserMessage},
    };
    for (const auto& c : cases) {
        auto list = switches::readSwitchesJson(v3Body(c.members));
        // A reading error and a checking error both end up in checked, so each case compares a
        // single message.
        Status checked = list ? switches::checkSwitches(*list) : Status(list.error());
        std::string expected = c.error.empty() ? "" : fill(std::string(c.error), "10.77.0.5");
        EXPECT_EQ(checked.ok() ? "" : checked.error().message, expected) << c.what;
    }
    // A v3 entry without its user is no entry at all.
    EXPECT_EQ(switches::readSwitchesJson(v3Body(R"("version":3,"auth":"sha","authPassword":"12345678")")).error().message,
              switches::unreadableSwitchesMessage);
}

// The fixture supplies root, a folder that is empty at the start of each test.
class SwitchFile : public TempFolder {};

TEST_F(SwitchFile, KeptAcrossARestart) {
    const std::vector<Switch> list = {{"10.77.0.2", "crew-ro"}, {"10.77.0.3", "other"}};
    {
        // The data folder does not exist yet, and a missing file loads as an empty list with no
        // problem.
        switches::PortLookup engine(root / "data");
        EXPECT_TRUE(engine.loadProblem().ok());
        EXPECT_TRUE(engine.switches().empty());
        // replace reports an outcome, a message and the list now in force.
        auto stored = engine.list().replace(list);
        ASSERT_EQ(stored.outcome, switches::ListChange::Outcome::saved) << stored.message;
        EXPECT_EQ(stored.switches, list);
        // A refused replacement reports refused and returns the list still in force, unchanged.
        auto refused = engine.list().replace({{"8.8.8.8", "x"}});
        EXPECT_EQ(refused.outcome, switches::ListChange::Outcome::refused);
        EXPECT_EQ(refused.switches, list);
        EXPECT_EQ(engine.switches(), list);  // a refused list changes nothing
    }
    switches::PortLookup again(root / "data");
    EXPECT_TRUE(again.loadProblem().ok());
    EXPECT_EQ(again.switches(), list);
    // Only the file itself is left: no temporary files.
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "data"), fs::directory_iterator()), 1);
    ASSERT_EQ(again.list().replace({}).outcome, switches::ListChange::Outcome::saved);
    // An empty list is saved too, and a fresh engine then reads it back as empty.
    EXPECT_TRUE(switches::PortLookup(root / "data").switches().empty());
}

// The first file is not JSON at all. The second is valid JSON, but its public address fails
// checking. Both are reported with the same message, and the engine starts with an empty list.
TEST_F(SwitchFile, AnUnreadableFileIsReportedNotFatal) {
    const char* contents[] = {"not json", R"({"switches":[{"address":"8.8.8.8","community":"a"}]})"};
    for (auto text : contents) {
        // Here root itself is the data folder.
        std::ofstream(root / "switches.json") << text;
        switches::PortLookup engine(root);
        ASSERT_FALSE(engine.loadProblem().ok()) << text;
        EXPECT_EQ(engine.loadProblem().error().message, switches::damagedSwitchesMessage);
        EXPECT_TRUE(engine.switches().empty());
        // A new list replaces the damaged file.
        EXPECT_EQ(engine.list().replace({{"10.0.0.2", "a"}}).outcome, switches::ListChange::Outcome::saved);
        // Once the new list is saved, a fresh engine loads it with no problem.
        EXPECT_TRUE(switches::PortLookup(root).loadProblem().ok());
    }
}

TEST_F(SwitchFile, AListThatCannotBeWrittenIsNotSavedAndChangesNothing) {
    // A file where the data folder should be: the folder cannot be made.
    std::ofstream(root / "taken") << "x";
    // The list's folder path names an existing regular file, so saving cannot create the folder.
    switches::SwitchList list(root / "taken");
    auto change = list.replace({{"10.0.0.2", "a"}});
    EXPECT_EQ(change.outcome, switches::ListChange::Outcome::notSaved);
    EXPECT_FALSE(change.message.empty());
    // Nothing was in force before, and a failed save leaves it that way.
    EXPECT_TRUE(change.switches.empty());
    EXPECT_TRUE(list.switches().empty());
}

TEST_F(SwitchFile, ALookupWithoutSwitchesFinishesEmpty) {
    // The neighbours hook is replaced by one that finds no MACs.
    switches::PortLookup engine(root, {.neighbours = [](const std::vector<std::string>&) {
                                       return std::map<std::string, switches::Mac>{};
                                   }});
    // An at of 0 means no lookup has finished yet.
    EXPECT_EQ(engine.snapshot().at, 0);
    EXPECT_TRUE(engine.lookUp({"10.0.0.9"}));
    // Polls for up to 500 × 10 ms = 5 s until a lookup has finished and the engine is no longer
    // busy.
    for (int i = 0; i < 500 && (engine.snapshot().busy || engine.snapshot().at == 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto s = engine.snapshot();
    EXPECT_FALSE(s.busy);
    EXPECT_GT(s.at, 0);
    // With no switches, the finished snapshot lists no ports and no problems.
    EXPECT_EQ(switches::portsJson(s), R"({"at":)" + std::to_string(s.at) + R"(,"busy":false,"ports":{},"problems":[]})");
}

// Passwords go into switches.json (the owner's alone) and never into an
// answer; a list sent back without them keeps them while the address,
// user and protocols stay.
TEST_F(SwitchFile, V3PasswordsAreWriteOnly) {
    switches::SwitchList list(root / "data");
    const Switch v3{.address = "10.77.0.5", .version = 3,
                    .user = {.name = "crew-ro", .auth = snmp::AuthProtocol::sha, .authPassword = "auth-pass-1",
                             .priv = snmp::PrivProtocol::aes, .privPassword = "priv-pass-1"}};
    const Switch v2{"10.77.0.6", "crew-ro"};
    ASSERT_EQ(list.replace({v3, v2}).outcome, switches::ListChange::Outcome::saved);

    // The JSON shown to the page carries the v3 user and protocol names but neither password.
    std::string shown = switches::switchesJson(list.switches());
    EXPECT_EQ(shown, R"({"switches":[{"address":"10.77.0.5","version":3,"user":"crew-ro","auth":"sha","priv":"aes"},)"
                     R"({"address":"10.77.0.6","community":"crew-ro"}]})");
    std::ifstream file(root / "data" / "switches.json");
    std::string kept((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(kept.find("auth-pass-1"), std::string::npos);
    EXPECT_NE(kept.find("priv-pass-1"), std::string::npos);
    struct stat info {};
    ASSERT_EQ(::stat((root / "data" / "switches.json").c_str(), &info), 0);
    // Only the owner may read or write the file.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // A fresh SwitchList reads back both switches, passwords included.
    EXPECT_EQ(switches::SwitchList(root / "data").switches(), (std::vector<Switch>{v3, v2}));

    // What the page sends back: the list as shown, with a new name.
    auto asShown = switches::readSwitchesJson(shown);
    ASSERT_TRUE(asShown.ok());
    (*asShown)[0].name = "A柜";
    // The list sent back has no passwords. replace is expected to keep the saved ones because the
    // address, user and protocols are unchanged.
    auto renamed = list.replace(*asShown);
    ASSERT_EQ(renamed.outcome, switches::ListChange::Outcome::saved) << renamed.message;
    EXPECT_EQ(list.switches()[0].user, v3.user);
    EXPECT_EQ(list.switches()[0].name, "A柜");

    // The saved passwords are reused only when the address, user name and both protocols all
    // match. Any other change leaves the empty auth password, which is refused. The last case
    // gives the auth password but changes the privacy protocol, so the missing privacy password is
    // what gets refused.
    struct Case {
        const char* what;
        std::function<void(Switch&)> change;
        std::string_view error;  // empty: kept, with the saved passwords
    };
    const Case cases[] = {
        {"unchanged", [](Switch&) {}, ""},
        {"another address", [](Switch& s) { s.address = "10.77.0.7"; }, switches::badAuthPasswordMessage},
        {"another user", [](Switch& s) { s.user.name = "crew-rw"; }, switches::badAuthPasswordMessage},
        {"another auth protocol", [](Switch& s) { s.user.auth = snmp::AuthProtocol::sha256; }, switches::badAuthPasswordMessage},
        {"another priv protocol", [](Switch& s) { s.user.priv = snmp::PrivProtocol::des; }, switches::badAuthPasswordMessage},
        {"another priv protocol, auth password given",
         [](Switch& s) {
             s.user.priv = snmp::PrivProtocol::des;
             s.user.authPassword = "auth-pass-1";
         },
         switches::badPrivPasswordMessage},
    };
    for (const auto& c : cases) {
        Switch sent = v3;
        // The passwords are cleared as the page would send them, before each case applies its
        // change.
        sent.user.authPassword.clear();
        sent.user.privPassword.clear();
        c.change(sent);
        auto change = list.replace({sent, v2});
        if (c.error.empty()) {
            ASSERT_EQ(change.outcome, switches::ListChange::Outcome::saved) << c.what << change.message;
            EXPECT_EQ(list.switches()[0].user, v3.user) << c.what;
        } else {
            EXPECT_EQ(change.outcome, switches::ListChange::Outcome::refused) << c.what;
            EXPECT_EQ(change.message, fill(std::string(c.error), sent.address)) << c.what;
            // A refused list leaves the saved user, passwords included, untouched.
            EXPECT_EQ(list.switches()[0].user, v3.user) << c.what;
        }
    }
    // A new password replaces the saved one.
    Switch changed = v3;
    changed.user.privPassword = "priv-pass-2";
    // The new privacy password is saved in place of the old one. This list holds only the v3
    // switch.
    ASSERT_EQ(list.replace({changed}).outcome, switches::ListChange::Outcome::saved);
    EXPECT_EQ(list.switches()[0].user.privPassword, "priv-pass-2");
}

}  // namespace
