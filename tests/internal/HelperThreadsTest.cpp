// The registry of the monitors' helper threads: a join waits for every
// helper of the given queues started before it (their threads' ends
// included), finished helpers do not pile up, a helper that joins the
// registry itself does not wait for itself, and a helper may outlive the
// registry.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "TestSupport.h"
#include "foundation/HXHelperThreads.h"

using namespace Corvane::Halvern::Foundation;
using CrvHxTest::eventually;
using CrvHxTest::finishesWithin;
using CrvHxTest::Gate;

namespace {

std::atomic<int> threadsEnded{0};
const int owner = 0; // the queue the helpers are started for: only its address counts

// Counts, from a thread_local destructor, a thread that got to the end of
// its teardown's C++ part. The destructor touches nothing of its own object:
// with some toolchains (MinGW's emulated TLS) the object's storage may be
// freed before thread_local destructors run.
struct ThreadEndMark {
    ~ThreadEndMark() {
        // Slow on purpose: a join that returns before the thread has ended
        // is caught every time.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        threadsEnded.fetch_add(1);
    }
};

void markThreadEnd() {
    [[maybe_unused]] thread_local ThreadEndMark mark;
}

// Helpers of another queue are left alone: one of them blocked does not
// hold up the join.
TEST(HelperThreads, JoinStartedWaitsForEveryHelperOfTheGivenQueuesToEnd) {
    threadsEnded = 0;
    HXHelperThreads helpers;
    Gate release;
    Gate otherRelease;
    const int other = 0;
    helpers.start(&other, [&otherRelease] { otherRelease.wait(); });
    constexpr int count = 4;
    for (int i = 0; i < count; ++i) {
        helpers.start(&owner, [&release] {
            release.wait();
            markThreadEnd();
        });
    }
    EXPECT_EQ(helpers.listedCount(), static_cast<std::size_t>(count + 1));
    release.open();
    ASSERT_TRUE(finishesWithin([&] { helpers.joinStarted({&owner}); }));
    EXPECT_EQ(threadsEnded.load(), count);
    EXPECT_EQ(helpers.listedCount(), 1u);
    otherRelease.open();
    ASSERT_TRUE(finishesWithin([&] { helpers.joinStarted({&other}); }));
    EXPECT_EQ(helpers.listedCount(), 0u);
}

TEST(HelperThreads, FinishedHelpersAreJoinedByTheNextStart) {
    HXHelperThreads helpers;
    for (int i = 0; i < 50; ++i) {
        std::atomic<bool> ran{false};
        helpers.start(&owner, [&ran] { ran = true; });
        ASSERT_TRUE(eventually([&] { return ran.load(); }));
    }
    // Each start joined the ones flagged finished before it: at most the
    // last few, not fifty, are still listed.
    EXPECT_TRUE(eventually([&] {
        helpers.start(&owner, [] {});
        return helpers.listedCount() <= 2;
    }));
    ASSERT_TRUE(finishesWithin([&] { helpers.joinStarted({&owner}); }));
    EXPECT_EQ(helpers.listedCount(), 0u);
}

// A helper that waits for all helpers (a shutdown called from work a helper
// runs) joins the others and leaves itself listed; the next join takes it.
TEST(HelperThreads, AHelperJoiningTheRegistrySkipsItself) {
    HXHelperThreads helpers;
    Gate otherMayEnd;
    std::atomic<bool> otherEnded{false};
    helpers.start(&owner, [&] {
        otherMayEnd.wait();
        otherEnded = true;
    });
    std::atomic<bool> joined{false};
    helpers.start(&owner, [&] {
        otherMayEnd.open();
        helpers.joinStarted({&owner});
        joined = otherEnded.load();
    });
    ASSERT_TRUE(eventually([&] { return helpers.listedCount() == 1 && joined.load(); }));
    ASSERT_TRUE(finishesWithin([&] { helpers.joinStarted({&owner}); }));
    EXPECT_EQ(helpers.listedCount(), 0u);
}

// The registry goes (with its manager) while a helper still runs, as when a
// helper's work drops the last reference to the manager: the helper is let
// go of, not waited for, and its end touches nothing of the registry.
TEST(HelperThreads, AHelperMayOutliveTheRegistry) {
    auto helpers = std::make_unique<HXHelperThreads>();
    Gate release;
    auto ended = std::make_shared<std::atomic<bool>>(false);
    helpers->start(&owner, [&release, ended] {
        release.wait();
        ended->store(true);
    });
    ASSERT_TRUE(finishesWithin([&] { helpers.reset(); }));
    release.open();
    EXPECT_TRUE(eventually([&] { return ended->load(); }));
}

} // namespace
