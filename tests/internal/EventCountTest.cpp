// The event count: the one primitive the library's threads sleep on. What its
// users rely on: a notification after a waiter's announcement is never lost,
// and a waiter returns from commitWait only for a notification made after it
// announced itself (or a spurious wake-up it must tolerate, never one left
// over from a waiter that withdrew).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "TestSupport.h"
#include "foundation/HXEventCount.h"

using namespace Corvane::Halvern::Foundation;

namespace {

// Round after round, a waiter sleeps on a flag the notifier raises: with the
// two-phase wait no round may hang, whatever the interleaving.
TEST(EventCount, NoNotificationIsLostBetweenTheLastLookAndTheSleep) {
    HXEventCount events;
    std::atomic<int> round{0};
    std::atomic<int> seen{0};
    constexpr int rounds = 20000;
    std::thread waiter([&] {
        for (int r = 1; r <= rounds; ++r) {
            for (;;) {
                if (round.load(std::memory_order_seq_cst) >= r) {
                    break;
                }
                const HXEventCount::Key key = events.prepareWait();
                if (round.load(std::memory_order_seq_cst) >= r) {
                    events.cancelWait();
                    break;
                }
                events.commitWait(key);
            }
            seen.store(r, std::memory_order_seq_cst);
        }
    });
    const bool done = CrvHxTest::finishesWithin([&] {
        for (int r = 1; r <= rounds; ++r) {
            round.store(r, std::memory_order_seq_cst);
            events.notifyOne();
            while (seen.load(std::memory_order_seq_cst) < r) {
                std::this_thread::yield();
            }
        }
    });
    if (!done) {
        // Let the waiter go so the process can end, then fail.
        round.store(rounds, std::memory_order_seq_cst);
        events.notifyAll();
    }
    waiter.join();
    EXPECT_TRUE(done) << "a notification was lost at round " << seen.load();
}

// A notification that reached only a waiter about to withdraw (it found its
// condition true) leaves nothing behind: the next sleeper sleeps until it is
// notified itself.
TEST(EventCount, AWithdrawnWaiterLeavesNoWakeUpForTheNextSleeper) {
    HXEventCount events;
    const HXEventCount::Key early = events.prepareWait();
    (void)early;
    events.notifyOne(); // finds the announced waiter, which withdraws
    events.cancelWait();

    std::atomic<bool> returned{false};
    auto sleeper = std::async(std::launch::async, [&] {
        const HXEventCount::Key key = events.prepareWait();
        events.commitWait(key);
        returned = true;
    });
    // Long enough for a wrong early return to show; a correct sleeper stays
    // asleep however long this takes.
    EXPECT_EQ(sleeper.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "the sleeper returned without a notification of its own";
    // Notified now (the waiter may still be on its way into the wait: the
    // notification must reach it either way).
    ASSERT_TRUE(CrvHxTest::eventually([&] {
        events.notifyOne();
        return sleeper.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready;
    }));
    EXPECT_TRUE(returned.load());
}

} // namespace
