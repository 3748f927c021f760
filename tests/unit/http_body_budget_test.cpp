// The body allowance's arithmetic: leases that grow as bytes arrive, each
// client's share, the small allowance kept apart, and bytes given back.
#include "http/body_budget.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

// A lease opened with a body limit of 50 or less draws from the separate 120-byte small allowance.
// Larger ones draw from the 1000 total, capped at 400 per client.
constexpr BodyBudgetLimits limits{.total = 1000, .perClient = 400, .smallBody = 50, .small = 120};

TEST(BodyBudget, LeasesGrowWithinTheClientShareAndTheWhole) {
    struct Step {
        const char* client;
        std::size_t bodyLimit;
        std::size_t growTo;
        bool granted;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // In the small-bodies case, a, b and c fill the 1000 total. Client a's two 50-byte small
    // leases still fit in 120, while 21 more would make 121. The small leases are also not held to
    // a's 400 share.
    const std::vector<Case> cases = {
        {"one client up to its share", {{"a", 500, 400, true}, {"a", 500, 1, false}, {"b", 500, 1, true}}},
        {"a client's leases add up", {{"a", 500, 300, true}, {"a", 500, 100, true}, {"a", 500, 1, false}}},
        {"others are not held to one's share",
         {{"a", 500, 400, true}, {"b", 500, 400, true}, {"c", 500, 200, true}, {"d", 500, 1, false}}},
        {"small bodies come from their own allowance",
         {{"a", 500, 400, true}, {"b", 500, 400, true}, {"c", 500, 200, true}, {"a", 50, 50, true},
          {"a", 50, 50, true}, {"a", 50, 21, false}}},
        {"a small lease never takes from the large", {{"a", 50, 120, true}, {"a", 500, 400, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BodyBudget budget(limits);
        std::vector<BodyLease> leases;
        for (const Step& step : c.steps) {
            // Every step opens a new lease and keeps it, so earlier leases still hold their bytes
            // against later steps.
            leases.push_back(budget.open(step.client, step.bodyLimit));
            EXPECT_EQ(leases.back().growTo(step.growTo), step.granted) << step.client << " " << step.growTo;
            // A refused growth on a fresh lease leaves it holding nothing.
            EXPECT_EQ(leases.back().held(), step.granted ? step.growTo : 0);
        }
    }
}

// growTo names the total to hold, not an increment. A smaller target succeeds and keeps the larger
// amount, and 500 would pass a's 400 share.
TEST(BodyBudget, ARefusedGrowthKeepsWhatWasLeased) {
    BodyBudget budget(limits);
    BodyLease lease = budget.open("a", 500);
    EXPECT_TRUE(lease.growTo(100));
    EXPECT_TRUE(lease.growTo(300));
    EXPECT_TRUE(lease.growTo(200));  // never shrinks
    EXPECT_EQ(lease.held(), 300u);
    EXPECT_FALSE(lease.growTo(500));
    EXPECT_EQ(lease.held(), 300u);
    EXPECT_EQ(budget.heldBy("a"), 300u);
    EXPECT_EQ(budget.held(), 300u);
}

TEST(BodyBudget, LeasesGiveTheirBytesBackWhenTheyGo) {
    BodyBudget budget(limits);
    {
        BodyLease large = budget.open("a", 500);
        BodyLease small = budget.open("a", 50);
        ASSERT_TRUE(large.growTo(400));
        ASSERT_TRUE(small.growTo(40));
        BodyLease moved = std::move(large);
        EXPECT_EQ(budget.heldBy("a"), 400u);
        // The moved-to lease still holds a's 400, and b's new lease holds 0, so the total is
        // unchanged.
        large = budget.open("b", 500);  // the moved-from lease holds nothing
        EXPECT_EQ(budget.held(), 400u);
        EXPECT_EQ(budget.heldSmall(), 40u);
    }
    // All three leases went out of scope, so every count is back at zero.
    EXPECT_EQ(budget.held(), 0u);
    EXPECT_EQ(budget.heldBy("a"), 0u);
    EXPECT_EQ(budget.heldSmall(), 0u);
    BodyLease again = budget.open("a", 500);
    // Client a can take its whole share again once its earlier bytes are given back.
    EXPECT_TRUE(again.growTo(400));
}

}  // namespace
