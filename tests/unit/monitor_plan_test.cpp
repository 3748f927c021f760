// The scan plan: `targets` with every refusal in its order (plans read
// from the JSON the page sends, so the texts of mode and method count), and
// the plan's JSON form.
#include "json/json.hpp"
#include "monitor/plan.hpp"

#include <gtest/gtest.h>

namespace {

// The refusal text for an entry that is unreadable or outside the private blocks; `bad` fills it
// with the entry exactly as the plan held it, so expectations keep its spaces and leading zeros.
const std::string badAddress = "这个 IP 填错了，或者不属于内网（%s）";
std::string bad(const std::string& text) { return fill(badAddress, text); }

// A plan as the page sends it, read at the JSON edge.
ScanPlan sent(std::string_view mode, std::string_view start, std::string_view end,
              const std::optional<std::vector<std::string>>& ips, std::string_view method, std::int64_t port) {
    // The plan is written as JSON and read back through `readJson`, so every case passes the same
    // edge as the page's input, mode and method still as texts.
    json::Writer w;
    w.beginObject();
    w.key("mode").string(mode);
    w.key("start").string(start);
    w.key("end").string(end);
    // `ips` is written only when given, so a plan can lack the member entirely, as the "absent
    // list" case needs.
    if (ips) {
        w.key("ips").beginArray();
        for (const auto& ip : *ips) w.string(ip);
        w.endArray();
    }
    w.key("method").string(method);
    w.key("port").integer(port);
    w.endObject();
    ScanPlan plan;
    auto parsed = json::parseOne(w.text());
    // A helper that returns a value cannot use ASSERT, so a refused read is reported with its text
    // and the default plan is returned.
    EXPECT_TRUE(parsed.value && readJson(*parsed.value, plan)) << w.text();
    return plan;
}
ScanPlan range(std::string start, std::string end, std::string method = "icmp", std::int64_t port = 0) {
    return sent("range", start, end, std::nullopt, method, port);
}
ScanPlan list(std::vector<std::string> ips, std::string method = "icmp") {
    return sent("list", "", "", ips, method, 0);
}
std::vector<std::string> many(std::size_t count, std::uint32_t base = (10u << 24)) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(addressText(base + std::uint32_t(i)));
    return out;
}

struct TargetsCase {
    const char* name;
    ScanPlan plan;
    std::string error;                   // empty: accepted
    std::size_t count = 0;               // when accepted
    // Compared only when not empty, so most accepted cases check just the count.
    std::vector<std::string> exactly{};  // when given
};

TEST(PlanTargets, EdgeCases) {
    // 512 distinct entries plus 88 repeats of the first ones make 600 entries, which are accepted
    // because the limit counts distinct addresses.
    auto ips600 = many(512);
    for (int i = 0; i < 88; ++i) ips600.push_back(ips600[std::size_t(i)]);
    auto ips513 = many(513);
    // 599 good entries, then a bad one. The refusal names the bad entry, not the count, so entries
    // are checked before their number.
    auto bad600 = many(599);
    bad600.push_back("10.0.0.256");
    auto big = many(700);
    big.push_back("8.8.8.8");

    const TargetsCase cases[] = {
        {"512 range", range("10.0.0.1", "10.0.2.0"), "", 512},
        {"513 range", range("10.0.0.0", "10.0.2.0"), "一次最多查 512 个 IP，请分开查"},
        {"huge range", range("10.0.0.0", "10.255.255.255"), "一次最多查 512 个 IP，请分开查"},
        {"one", range("192.168.1.5", "192.168.1.5"), "", 1, {"192.168.1.5"}},
        {"reversed", range("192.168.1.20", "192.168.1.10"), "开头放小号，结尾放大号"},
        {"start 300", range("192.168.1.300", "192.168.1.10"), bad("192.168.1.300")},
        {"start leading zero", range("192.168.01.10", "192.168.1.10"), bad("192.168.01.10")},
        {"start space", range(" 192.168.1.1", "192.168.1.10"), bad(" 192.168.1.1")},
        {"end public", range("192.168.1.1", "8.8.8.8"), bad("8.8.8.8")},
        {"both bad: start named", range("x", "y"), bad("x")},
        {"mapped v6", list({"::ffff:192.168.1.10"}), bad("::ffff:192.168.1.10")},
        {"list order and repeats", list({"10.0.0.10", "10.0.0.9", "10.0.0.10"}), "", 2, {"10.0.0.9", "10.0.0.10"}},
        {"600 entries, 512 distinct", list(ips600), "", 512},
        {"513 distinct", list(ips513), "请粘贴 1 到 512 个不同的 IP"},
        {"empty list", list({}), "请粘贴 1 到 512 个不同的 IP"},
        {"absent list", sent("list", "", "", std::nullopt, "icmp", 0), "请粘贴 1 到 512 个不同的 IP"},
        {"600th entry bad", list(bad600), bad("10.0.0.256")},
        {"bad entry after too many", list(big), bad("8.8.8.8")},
        {"first bad entry named", list({"10.0.0.1", "x", "y"}), bad("x")},
        {"method upper case", range("x", "y", "ICMP"), "请选一种查摄像机的办法"},
        {"method empty", sent("bogus", "", "", std::nullopt, "", 0), "请选一种查摄像机的办法"},
        {"method Tcp", range("10.0.0.1", "10.0.0.1", "Tcp", 80), "请选一种查摄像机的办法"},
        {"tcp port 0", range("x", "y", "tcp", 0), "请照摄像机设置填服务号，数字在 1 到 65535 之间"},
        {"tcp port 65536", range("10.0.0.1", "10.0.0.1", "tcp", 65536), "请照摄像机设置填服务号，数字在 1 到 65535 之间"},
        {"tcp port -1", range("10.0.0.1", "10.0.0.1", "tcp", -1), "请照摄像机设置填服务号，数字在 1 到 65535 之间"},
        {"tcp port 1", range("10.0.0.1", "10.0.0.1", "tcp", 1), "", 1},
        {"tcp port 65535", range("10.0.0.1", "10.0.0.1", "tcp", 65535), "", 1},
        {"icmp port 0", range("10.0.0.1", "10.0.0.1", "icmp", 0), "", 1},
        {"icmp port negative", range("10.0.0.1", "10.0.0.1", "icmp", -5), "", 1},
        {"mode Range", sent("Range", "10.0.0.1", "10.0.0.1", std::nullopt, "icmp", 0),
         "请选择填开头和结尾，或粘贴一串 IP"},
        {"mode empty", sent("", "", "", std::nullopt, "tcp", 554), "请选择填开头和结尾，或粘贴一串 IP"},
        {"range ignores bad ips",
         sent("range", "10.0.0.1", "10.0.0.2", std::vector<std::string>{"bad"}, "icmp", 0),
         "", 2},
        {"list ignores bad ends",
         sent("list", "bad", "worse", std::vector<std::string>{"10.0.0.1"}, "icmp", 0),
         "", 1},
        {"172.16 block 512", range("172.16.0.0", "172.16.1.255"), "", 512},
        {"172.15 not private", range("172.15.255.255", "172.16.0.1"), bad("172.15.255.255")},
        {"range across octets", range("192.168.0.255", "192.168.1.1"), "", 3, {"192.168.0.255", "192.168.1.0", "192.168.1.1"}},
    };
    for (const auto& c : cases) {
        auto r = targets(c.plan);
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
            EXPECT_EQ(r->size(), c.count) << c.name;
            if (!c.exactly.empty()) {
                std::vector<std::string> texts;
                for (Address a : *r) texts.push_back(addressText(a));
                EXPECT_EQ(texts, c.exactly) << c.name;
            }
            // Every accepted result rises strictly, which also proves that repeats were merged.
            for (std::size_t i = 1; i < r->size(); ++i) EXPECT_LT((*r)[i - 1], (*r)[i]) << c.name;
        } else {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error().message, c.error) << c.name;
        }
    }
}

TEST(PlanTargets, ListIsSortedNumerically) {
    auto r = targets(list({"192.168.1.100", "10.0.0.10", "172.16.0.1", "10.0.0.9", "10.0.0.100"}));
    ASSERT_TRUE(r.ok());
    std::vector<std::string> texts;
    for (Address a : *r) texts.push_back(addressText(a));
    EXPECT_EQ(texts, (std::vector<std::string>{"10.0.0.9", "10.0.0.10", "10.0.0.100", "172.16.0.1", "192.168.1.100"}));
}

std::string write(const ScanPlan& c) {
    json::Writer w;
    writeJson(w, c);
    return w.take();
}

// Members come in a fixed order. `ips` is left out when absent or empty.
TEST(PlanJson, WritesMembersInOrderAndLeavesOutEmptyIps) {
    EXPECT_EQ(write(ScanPlan{}), R"({"mode":"","start":"","end":"","method":"","port":0})");
    EXPECT_EQ(write(ScanPlan{.ips = std::vector<std::string>{}}), R"({"mode":"","start":"","end":"","method":"","port":0})");
    // The entries are written as they were given: untrimmed, unsorted and in the order sent.
    EXPECT_EQ(write(list({" 10.0.0.2", "10.0.0.1"})),
              R"({"mode":"list","start":"","end":"","ips":[" 10.0.0.2","10.0.0.1"],"method":"icmp","port":0})");
}

// False when the text does not parse or when `readJson` refuses it.
bool read(std::string_view text, ScanPlan& c) {
    auto parsed = json::parseOne(text);
    return parsed.value && readJson(*parsed.value, c);
}

TEST(PlanJson, ReadsStrictly) {
    ScanPlan c;
    // Members left out keep their defaults, here `start` as "".
    ASSERT_TRUE(read(R"({"mode":"list","ips":["10.0.0.1"],"method":"tcp","port":554})", c));
    EXPECT_EQ(c.mode, PlanMode::list);
    EXPECT_EQ(c.method, ProbeMethod::tcp);
    EXPECT_EQ(c.ips, (std::vector<std::string>{"10.0.0.1"}));
    EXPECT_EQ(c.port, 554);
    EXPECT_EQ(c.start, "");

    // `d` is shared by every refusal below, and only the return value is checked, not what a
    // refused read left in it.
    ScanPlan d;
    // The refusals cover an unknown member, a fractional port, a port given as text, a non-text
    // entry, `ips` given as a single text, a top-level array, and a second value after the object.
    EXPECT_FALSE(read(R"({"mode":"list","extra":1})", d));
    EXPECT_FALSE(read(R"({"port":1.5})", d));
    EXPECT_FALSE(read(R"({"port":"554"})", d));
    EXPECT_FALSE(read(R"({"ips":[1]})", d));
    EXPECT_FALSE(read(R"({"ips":"10.0.0.1"})", d));
    EXPECT_FALSE(read(R"([])", d));
    EXPECT_FALSE(read(R"({"mode":"list"} {})", d));

    ScanPlan e;
    // An empty object is accepted. `ips` stays absent and `port` stays 0.
    ASSERT_TRUE(read(R"({})", e));
    EXPECT_FALSE(e.ips.has_value());
    EXPECT_EQ(e.port, 0);

    // Names are exact: any other text is read, as none, and written back as "".
    ScanPlan f;
    // The names differ only in case, yet they are not refused by the read.
    ASSERT_TRUE(read(R"({"mode":"Range","method":"ICMP"})", f));
    EXPECT_FALSE(f.mode.has_value());
    EXPECT_FALSE(f.method.has_value());
    EXPECT_EQ(write(f), R"({"mode":"","start":"","end":"","method":"","port":0})");
}

}  // namespace
