// The store's rules that no database decides (which changes of a batch
// apply, the limiter's arithmetic) and how a PostgreSQL URI is shown.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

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

// The limiter's arithmetic on plain values, as both stores run it: each case
// a run of admissions and outcomes at given times (ms), each admission's
// answer checked (nothing: admitted, else the wait).
namespace limiter_steps {

enum class Op { admit, admitKnown, failed, succeeded, undecided };
struct Step {
    Op op;
    std::string address;
    std::string account = "队";
    std::int64_t at = 100'000;
    std::optional<std::int64_t> wait = std::nullopt;  // for an admission
};
std::vector<Step> times(int n, const Step& step) { return std::vector<Step>(n, step); }
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// An admitted attempt and its outcome.
std::vector<Step> tried(const std::string& address, Op outcome, std::int64_t at, const std::string& account = "队") {
    return {{Op::admit, address, account, at}, {outcome, address, account, at}};
}
std::vector<Step> failures(int n, const std::string& address, std::int64_t at, const std::string& account = "队") {
    std::vector<Step> out;
    for (int i = 0; i < n; ++i) out = out + tried(address, Op::failed, at + i, account);
    return out;
}

}  // namespace limiter_steps

TEST(OnlineStore, LimiterArithmeticOnPlainValues) {
    using namespace limiter_steps;
    const LimiterRules rules;  // 5 free failures, 60 s first wait, 10 per account a minute, 8 in flight, 3 s spacing
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    const std::string office = "203.0.113.7";
    const Case cases[] = {
        {"a crew logging in at once from one address is not held",
         times(6, {Op::admit, office}) + times(6, {Op::succeeded, office}) + tried(office, Op::failed, 100'001) +
             std::vector<Step>{{Op::admit, office, "队", 100'002}}},
        {"attempts in flight per address are capped until one ends",
         times(8, {Op::admit, office}) + std::vector<Step>{{Op::admit, office, "队", 100'000, 1'000},
                                                            {Op::undecided, office},
                                                            {Op::admit, office}}},
        {"an address waits after its free failures, from its last one",
         failures(5, office, 1'000) + std::vector<Step>{{Op::admit, office, "队", 2'000, 1'004 + 60'000 - 2'000}}},
        {"the wait doubles with each failure past the free ones",
         failures(5, office, 1'000) + failures(1, office, 70'000) +
             std::vector<Step>{{Op::admit, office, "队", 70'001, 120'000 - 1}}},
        {"an undecided attempt leaves no trace",
         times(6, {Op::admit, office}) + times(6, {Op::undecided, office}) + failures(4, office, 100'001) +
             std::vector<Step>{{Op::admit, office, "队", 100'010}}},
        {"a success forgets the address's failures at its own account only",
         failures(2, office, 1'000, "乙队") + failures(2, office, 2'000) + tried(office, Op::succeeded, 3'000) +
             failures(3, office, 4'000) + std::vector<Step>{{Op::admit, office, "队", 5'000, 4'002 + 60'000 - 5'000}}},
        {"a held account: guessers wait out the window, one clean address passes per spacing",
         [] {
             std::vector<Step> s;
             for (int i = 1; i <= 10; ++i) s = s + failures(1, "192.0.2." + std::to_string(i), 100'000);
             return s + std::vector<Step>{
                            {Op::admit, "192.0.2.1", "队", 101'000, 59'000},
                            {Op::admit, "198.51.100.1", "队", 101'000},
                            {Op::admit, "198.51.100.2", "队", 101'500, 2'500},
                            {Op::admitKnown, "198.51.100.3", "队", 101'500},
                            {Op::admit, "198.51.100.2", "队", 104'000},
                            {Op::admit, "192.0.2.1", "乙队", 104'000},  // other accounts are not held
                            {Op::admit, "192.0.2.1", "队", 160'000},   // a new window
                        };
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::map<std::string, AddressStrikes> addresses;
        std::map<std::string, AccountWindow> accounts;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            AddressStrikes& strikes = addresses[step.address];
            AccountWindow& window = accounts[step.account];
            switch (step.op) {
                case Op::admit:
                case Op::admitKnown:
                    EXPECT_EQ(admitAttempt(rules, strikes, window, step.op == Op::admitKnown, step.at), step.wait);
                    break;
                case Op::failed: endAttempt(rules, strikes, window, step.account, LoginOutcome::failed, step.at); break;
                case Op::succeeded:
                    endAttempt(rules, strikes, window, step.account, LoginOutcome::succeeded, step.at);
                    break;
                case Op::undecided:
                    endAttempt(rules, strikes, window, step.account, LoginOutcome::undecided, step.at);
                    break;
            }
        }
    }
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
