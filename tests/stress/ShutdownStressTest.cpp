// Host threads dispatching (dispatchAsync and dispatchSync, functions and
// tasks, to every class) while other threads call dispatchSafeShutdown in a
// loop, and some of the dispatched work shuts down from inside its task. Nothing accepted may be lost or run twice, and nothing may hang.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "StressSupport.h"
#include "TestSupport.h"

using namespace CrvHxStress;
using namespace Corvane::Halvern::Foundation;

namespace {

constexpr int kDispatchers = 6;
constexpr int kShutdowners = 2;
constexpr long kOperationCap = 150000; // per dispatcher
constexpr long kInFlightCap = 512;     // per dispatcher: keeps memory bounded and lets queues go idle

// What one dispatcher did: one run counter per operation.
struct Ledger {
    explicit Ledger(long cap) : runs(new std::atomic<int>[static_cast<std::size_t>(cap)]), accepted(static_cast<std::size_t>(cap), 0) {
        for (long i = 0; i < cap; ++i) {
            runs[static_cast<std::size_t>(i)].store(0);
        }
    }
    std::unique_ptr<std::atomic<int>[]> runs;
    std::vector<char> accepted; // written by the dispatcher only
    std::atomic<long> completed{0};
    long issued = 0;            // written by the dispatcher only
    long syncCalls = 0;
    long syncNotRunOnReturn = 0;
    long refused = 0;
    long shutdownsInTasks = 0;
};

HXQualityOfService pickClass(Random& random) {
    // Mostly the four classes; sometimes a value outside them, which gets a
    // global queue of its own.
    static const std::int32_t values[] = {0, 1, 2, 3, 0, 1, 2, 3, 9};
    return static_cast<HXQualityOfService>(values[random.below(sizeof values / sizeof values[0])]);
}

void dispatchLoop(Ledger& ledger, const Budget& budget, std::uint64_t seed) {
    Random random(seed);
    for (long i = 0; i < kOperationCap && budget.timeLeft(); ++i) {
        // Bounded in-flight work: wait (with a deadline) for the queues to
        // catch up. The deadline only bounds the wait; the check of what ran
        // comes at the end.
        const Clock::time_point until = Clock::now() + kWaitDeadline;
        while (ledger.issued - ledger.completed.load() > kInFlightCap && Clock::now() < until) {
            std::this_thread::yield();
        }
        std::atomic<int>* counter = &ledger.runs[static_cast<std::size_t>(i)];
        std::atomic<long>* completed = &ledger.completed;
        auto work = [counter, completed] {
            counter->fetch_add(1);
            completed->fetch_add(1);
        };
        const HXQualityOfService qualityOfService = pickClass(random);
        bool ok = false;
        const std::uint64_t pick = random.below(64);
        if (pick < 4) {
            ok = dispatchSync(work, qualityOfService);
            ++ledger.syncCalls;
            if (ok && counter->load() != 1) {
                ++ledger.syncNotRunOnReturn;
            }
        } else if (pick < 8) {
            const std::shared_ptr<HXTask> task = std::make_shared<HXTaskBlock>(work);
            ok = dispatchSync(task, qualityOfService);
            ++ledger.syncCalls;
            if (ok && (counter->load() != 1 || task->getTaskState() != HXTaskState::Finished)) {
                ++ledger.syncNotRunOnReturn;
            }
        } else if (pick < 9) {
            // Shuts down from inside a task: waits for nothing, only forgets
            // the queues and releases the global ones, its own included.
            ok = dispatchAsync(
                [work] {
                    dispatchSafeShutdown();
                    work();
                },
                qualityOfService);
            ++ledger.shutdownsInTasks;
        } else if (pick < 17) {
            ok = dispatchAsync(std::static_pointer_cast<HXTask>(std::make_shared<HXTaskBlock>(work)), qualityOfService);
        } else {
            ok = dispatchAsync(work, qualityOfService);
        }
        ledger.accepted[static_cast<std::size_t>(i)] = ok ? 1 : 0;
        ++ledger.issued;
        if (!ok) {
            ++ledger.refused;
            completed->fetch_add(1); // nothing will run for it
        }
    }
}

TEST(ShutdownStress, DispatchingWhileOthersShutDownLosesNothingAndRunsNothingTwice) {
    const std::uint64_t runSeed = seed();
    const int threadsBefore = processThreadCount();
    Budget budget(1);
    std::vector<std::unique_ptr<Ledger>> ledgers;
    for (int d = 0; d < kDispatchers; ++d) {
        ledgers.push_back(std::make_unique<Ledger>(kOperationCap));
    }
    std::atomic<int> dispatching{kDispatchers};
    std::atomic<long> shutdowns{0};

    mustFinishWithin("dispatch and shutdown threads",
                     std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::duration<double>(budgetSeconds()) + kWaitDeadline),
                     [&] {
                         std::vector<std::thread> threads;
                         for (int d = 0; d < kDispatchers; ++d) {
                             threads.emplace_back([&, d] {
                                 dispatchLoop(*ledgers[static_cast<std::size_t>(d)], budget, runSeed + static_cast<std::uint64_t>(d) + 1);
                                 dispatching.fetch_sub(1);
                             });
                         }
                         for (int s = 0; s < kShutdowners; ++s) {
                             threads.emplace_back([&] {
                                 while (dispatching.load() > 0) {
                                     dispatchSafeShutdown();
                                     shutdowns.fetch_add(1);
                                 }
                             });
                         }
                         for (auto& thread : threads) {
                             thread.join();
                         }
                     });

    // The last shutdown waits only for the queues registered when it starts;
    // work still listed in a queue an earlier shutdown forgot keeps that
    // queue alive and runs all the same.
    mustFinishWithin("final shutdown", [] { dispatchSafeShutdown(); });
    long issued = 0;
    for (const auto& ledger : ledgers) {
        issued += ledger->issued;
    }
    const bool allDone = CrvHxTest::eventually(
        [&] {
            for (const auto& ledger : ledgers) {
                if (ledger->completed.load() < ledger->issued) {
                    return false;
                }
            }
            return true;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(kWaitDeadline));
    ASSERT_TRUE(allDone) << "accepted work was lost: it never ran";
    // Queues released inside their own tasks end their last worker threads
    // by themselves; the process must not end while they still tear down.
    // (The global queues of later tests are made anew.)
    awaitThreadsEnded(threadsBefore);

    long lost = 0;
    long twice = 0;
    long ranRefused = 0;
    long refused = 0;
    long syncCalls = 0;
    long syncEarly = 0;
    long inTasks = 0;
    for (const auto& ledger : ledgers) {
        for (long i = 0; i < ledger->issued; ++i) {
            const int runs = ledger->runs[static_cast<std::size_t>(i)].load();
            if (ledger->accepted[static_cast<std::size_t>(i)] != 0) {
                lost += runs == 0 ? 1 : 0;
                twice += runs > 1 ? 1 : 0;
            } else {
                ranRefused += runs != 0 ? 1 : 0;
            }
        }
        refused += ledger->refused;
        syncCalls += ledger->syncCalls;
        syncEarly += ledger->syncNotRunOnReturn;
        inTasks += ledger->shutdownsInTasks;
    }
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(twice, 0);
    EXPECT_EQ(ranRefused, 0);
    // Every dispatch above hands over a fresh, non-empty function or task.
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(syncEarly, 0) << "dispatchSync returned before its work had run";
    EXPECT_GT(shutdowns.load(), 0);

    std::ostringstream figures;
    figures << "dispatch during shutdown: " << issued << " dispatches (" << syncCalls << " sync) by " << kDispatchers
            << " threads, " << shutdowns.load() << " shutdowns by " << kShutdowners << " threads and " << inTasks
            << " from inside tasks (seed " << runSeed << ")";
    report(figures.str());
}

} // namespace
