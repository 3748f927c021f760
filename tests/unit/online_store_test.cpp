// The store's rules that no database decides (which changes of a batch
// apply, the limiter's arithmetic) and how a PostgreSQL URI is shown.
#include <gtest/gtest.h>

#include "online/store/changes.hpp"
#include "online/store/limiter.hpp"
#include "online/store/postgres/pg.hpp"
#include "online/store/store.hpp"

namespace {

Change change(std::string ip, std::string base, std::string sw = "交换机1") {
    return Change{.ip = std::move(ip), .sw = std::move(sw), .port = "1", .note = "", .base = std::move(base)};
}

}  // namespace

TEST(OnlineStore, OnlyChangesOnTheCurrentRevisionApply) {
    Rows current{{"10.0.0.1", Tag{.sw = "甲", .port = "1", .note = "", .rev = "7", .dirty = false, .at = 1}}};
    struct Case {
        const char* what;
        std::vector<Change> changes;
        std::set<std::string> changed;
        std::int64_t revision;
    };
    const Case cases[] = {
        {"a stale base", {change("10.0.0.1", "6")}, {}, 7},
        {"the current base", {change("10.0.0.1", "7")}, {"10.0.0.1"}, 8},
        {"a new row on no base", {change("10.0.0.2", "")}, {"10.0.0.2"}, 8},
        {"a new row on a made-up base", {change("10.0.0.2", "3")}, {}, 7},
        // Twenty on one base in one batch: the first lands, the others are stale after it.
        {"twenty on one base", std::vector<Change>(20, change("10.0.0.1", "7", "乙")), {"10.0.0.1"}, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Merged m = mergeChanges(current, 7, c.changes, 99);
        EXPECT_EQ(m.changed, c.changed);
        EXPECT_EQ(m.revision, c.revision);
        EXPECT_TRUE(m.refused.empty());
        for (const std::string& ip : m.changed) EXPECT_EQ(m.rows.at(ip).rev, std::to_string(c.revision));
    }
}

TEST(OnlineStore, ABatchBeyondTheRowLimitIsRefusedWhole) {
    std::vector<Change> many;
    for (std::size_t i = 0; i <= maxRows; ++i)
        many.push_back(change("10." + std::to_string(i / 250 / 250) + "." + std::to_string(i / 250 % 250) +
                                  "." + std::to_string(i % 250 + 1),
                              ""));
    Merged m = mergeChanges({}, 0, many, 1);
    EXPECT_EQ(m.refused, "网上的记录会超过 4096 条，这次的修改没有存");
}

TEST(OnlineStore, LimiterArithmeticOnPlainValues) {
    LimiterRules rules;
    AddressStrikes strikes;
    AccountWindow window;
    for (int i = 0; i < rules.freeFailures; ++i)
        EXPECT_FALSE(countAttempt(rules, strikes, window, "队", false, 1000 + i).has_value());
    auto wait = countAttempt(rules, strikes, window, "队", false, 2000);
    ASSERT_TRUE(wait.has_value());
    EXPECT_EQ(*wait, 1004 + rules.firstWaitMs - 2000);
    countSuccess(rules, strikes, window, "队");
    EXPECT_EQ(strikes.failures, 0);
    EXPECT_FALSE(countAttempt(rules, strikes, window, "队", false, 3000).has_value());
}

TEST(OnlineStore, AUriIsShownWithoutItsPassword) {
    struct Case {
        const char* uri;
        const char* shown;
    };
    const Case cases[] = {
        {"postgresql://crew:s3cret@db.example:5433/ledger", "postgresql://crew@db.example:5433/ledger"},
        {"postgres://crew:s3cret@10.0.0.5/ledger?sslmode=require", "postgresql://crew@10.0.0.5/ledger"},
        {"postgresql://crew:s3cret@a.example:5432,b.example:5433/ledger?target_session_attrs=read-write",
         "postgresql://crew@a.example:5432,b.example:5433/ledger"},
        {"postgresql://crew@/ledger?host=/run/pg&password=s3cret", "postgresql://crew@/run/pg/ledger"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_TRUE(isPostgresUri(c.uri));
        EXPECT_EQ(pg::describe(c.uri), c.shown);
    }
    EXPECT_FALSE(isPostgresUri("ledger.db"));
    EXPECT_FALSE(isPostgresUri("./postgresql://x"));
}
