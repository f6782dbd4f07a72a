// The set of a task's pending dependencies, on its own: inline, then in its
// open-addressing table, through growth, tombstones and their sweeps, checked
// step by step against std::set.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "tasks/HXDependencySet.h"

using Corvane::Halvern::Foundation::HXDependencySet;

namespace {

struct Item {
    alignas(16) char bytes[16];
};

// Runs `steps` random insertions and erasures over `pool` (biased towards
// insertion by `insertPercent`) on both sets, comparing every answer and the
// size after each step, and at the end the membership of every item.
void compareWithStdSet(std::vector<Item>& pool, int steps, int insertPercent, std::uint32_t seed) {
    HXDependencySet<Item> set;
    std::set<Item*> reference;
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
    std::uniform_int_distribution<int> percent(0, 99);
    for (int step = 0; step < steps; ++step) {
        Item* item = &pool[pick(random)];
        if (percent(random) < insertPercent) {
            ASSERT_EQ(set.insert(item), reference.insert(item).second) << "insert, step " << step;
        } else {
            ASSERT_EQ(set.erase(item), reference.erase(item) == 1) << "erase, step " << step;
        }
        ASSERT_EQ(set.size(), reference.size()) << "step " << step;
        ASSERT_EQ(set.empty(), reference.empty()) << "step " << step;
    }
    // Membership without changing it: a present item refuses a second
    // insertion, and an erased one comes back in.
    for (Item& item : pool) {
        const bool present = reference.count(&item) == 1;
        EXPECT_EQ(set.erase(&item), present);
        EXPECT_TRUE(set.insert(&item));
        if (!present) {
            EXPECT_TRUE(set.erase(&item));
        }
    }
    EXPECT_EQ(set.size(), reference.size());
}

TEST(DependencySet, MatchesAStandardSetAcrossTheInlineEdgeGrowthAndSweeps) {
    struct Case {
        const char* name;
        std::size_t items;
        int steps;
        int insertPercent;
    };
    const Case cases[] = {
        {"a few items around the inline edge", 6, 2000, 50},
        {"growing to thousands", 5000, 20000, 80},
        {"churn that leaves tombstones everywhere", 300, 50000, 50},
        {"draining after growth", 2000, 30000, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Item> pool(c.items);
        compareWithStdSet(pool, c.steps, c.insertPercent, 12345u + static_cast<std::uint32_t>(c.items));
    }
}

TEST(DependencySet, EmptiesCompletelyAndRefillsAfterALargeJoin) {
    // A join of 100,000 dependencies struck out one by one, then reused:
    // the table keeps working at zero entries and after.
    std::vector<Item> pool(100000);
    HXDependencySet<Item> set;
    for (Item& item : pool) {
        ASSERT_TRUE(set.insert(&item));
    }
    EXPECT_FALSE(set.insert(&pool[4242]));
    EXPECT_EQ(set.size(), pool.size());
    for (Item& item : pool) {
        ASSERT_TRUE(set.erase(&item));
    }
    EXPECT_TRUE(set.empty());
    EXPECT_FALSE(set.erase(&pool[0]));
    for (int round = 0; round < 1000; ++round) {
        ASSERT_TRUE(set.insert(&pool[static_cast<std::size_t>(round)]));
        ASSERT_TRUE(set.erase(&pool[static_cast<std::size_t>(round)]));
    }
    EXPECT_TRUE(set.empty());
}

} // namespace
