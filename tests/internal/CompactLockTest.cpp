#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/HXCompactLock.h"
#include "TestSupport.h"

using Corvane::Halvern::Foundation::HXCompactLock;
using CrvHxTest::eventually;
using CrvHxTest::finishesWithin;

namespace {

TEST(CompactLock, TryLockFailsWhileHeldAndSucceedsOnceReleased) {
    HXCompactLock lock;
    ASSERT_TRUE(lock.try_lock());
    bool otherTook = true;
    std::thread other([&] { otherTook = lock.try_lock(); });
    other.join();
    EXPECT_FALSE(otherTook);
    lock.unlock();
    std::thread again([&] {
        otherTook = lock.try_lock();
        if (otherTook) {
            lock.unlock();
        }
    });
    again.join();
    EXPECT_TRUE(otherTook);
}

// Several locks shared by more threads than there are locks, some holds long
// enough (a yield or a short sleep inside) that waiters give up spinning and
// park: every increment of the unguarded counters must survive, no two
// threads may be inside one lock at once, and nobody may be left parked.
TEST(CompactLock, ExcludesAndWakesEveryParkedThreadUnderContention) {
    constexpr int lockCount = 3;
    constexpr int threadCount = 8;
    constexpr int rounds = 4000;
    struct Guarded {
        HXCompactLock lock;
        long counter = 0;           // guarded by lock, deliberately not atomic
        std::atomic<int> inside{0}; // threads inside the lock right now
    };
    std::vector<Guarded> guarded(lockCount);
    std::atomic<int> overlaps{0};

    const bool finished = finishesWithin([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < threadCount; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < rounds; ++i) {
                    Guarded& g = guarded[static_cast<std::size_t>((t + i) % lockCount)];
                    std::lock_guard<HXCompactLock> hold(g.lock);
                    if (g.inside.fetch_add(1) != 0) {
                        overlaps.fetch_add(1);
                    }
                    ++g.counter;
                    if (i % 64 == 0) {
                        std::this_thread::sleep_for(std::chrono::microseconds(50));
                    } else if (i % 8 == 0) {
                        std::this_thread::yield();
                    }
                    g.inside.fetch_sub(1);
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
    });
    ASSERT_TRUE(finished) << "a thread was left waiting for a released lock";
    EXPECT_EQ(overlaps.load(), 0);
    long total = 0;
    for (const auto& g : guarded) {
        total += g.counter;
    }
    EXPECT_EQ(total, long{threadCount} * rounds);
}

// A thread that waits for a lock held far longer than its spin (here until
// the holder sees it waiting) parks, and the release must wake it.
TEST(CompactLock, ReleaseWakesAThreadParkedOnALongHold) {
    HXCompactLock lock;
    lock.lock();
    std::atomic<bool> waiting{false};
    std::atomic<bool> took{false};
    std::thread waiter([&] {
        waiting = true;
        lock.lock();
        took = true;
        lock.unlock();
    });
    ASSERT_TRUE(eventually([&] { return waiting.load(); }));
    // Long enough that the waiter has all but surely parked; the outcome
    // does not depend on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(took.load());
    lock.unlock();
    const bool woke = eventually([&] { return took.load(); });
    if (woke) {
        waiter.join();
    } else {
        waiter.detach();
    }
    EXPECT_TRUE(woke) << "the parked thread was never woken";
}

// The thread that takes the lock after a contended release may destroy it at
// once, while the releasing thread is still waking parked threads: the
// release must not read the lock after letting go (the address sanitizer
// build reports it if it does).
TEST(CompactLock, MayBeDestroyedByTheNextHolderRightAfterARelease) {
    const bool finished = finishesWithin([] {
        for (int i = 0; i < 300; ++i) {
            auto* lock = new HXCompactLock;
            lock->lock();
            std::atomic<bool> started{false};
            std::thread next([&] {
                started = true;
                lock->lock();
                lock->unlock();
                delete lock;
            });
            while (!started.load()) {
                std::this_thread::yield();
            }
            if (i % 4 == 0) {
                // Now and then long enough for the next holder to park.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            lock->unlock();
            next.join();
        }
    });
    EXPECT_TRUE(finished);
}

} // namespace
