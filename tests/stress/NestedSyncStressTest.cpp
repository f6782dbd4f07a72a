// Nested waits that can only complete through a queue's monitor: every worker
// of a queue is blocked waiting for work of that same queue (dispatchSync to
// the task's own global queue, or waitTillFinished on a task added to its own
// queue), one or two levels deep. Meanwhile the queues are destroyed under
// the work: a shutdown loop releases the global queues, and the hosts drop
// their private queues as soon as the work is handed over.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "QueueFixtures.h"
#include "StressSupport.h"
#include "TestSupport.h"

using namespace CrvHxStress;
using namespace Corvane::Halvern::Foundation;

namespace {

constexpr int kPrivateHosts = 3;
constexpr long kRoundCap = 2000; // per host

// The threads that ran outer work in one round: an inner function that ran on
// none of them ran on a monitor helper (or on a worker of a newer global
// queue, after a shutdown released the old one).
class Threads {
public:
    void add(std::thread::id id) {
        std::lock_guard<std::mutex> lock(mutex);
        ids.insert(id);
    }
    bool contains(std::thread::id id) {
        std::lock_guard<std::mutex> lock(mutex);
        return ids.count(id) != 0;
    }

private:
    std::mutex mutex;
    std::set<std::thread::id> ids; // guarded by mutex
};

struct Totals {
    std::atomic<long> globalRounds{0};
    std::atomic<long> privateRounds{0};
    std::atomic<long> inner{0};
    std::atomic<long> innerElsewhere{0};
    std::atomic<long> shutdowns{0};
    std::atomic<long> faults{0};
};

struct GlobalRound {
    explicit GlobalRound(int workers) : barrier(workers) {}
    CrvHxTest::DeadlineBarrier barrier;
    Threads outerThreads;
    std::atomic<int> refused{0};
};

// dispatchSync from inside a task of the High global queue to that same
// queue, `depth` levels deep.
void nestedDispatch(const std::shared_ptr<GlobalRound>& round, Totals& totals, int depth) {
    const bool ok = dispatchSync(
        [round, &totals, depth] {
            if (depth > 1) {
                nestedDispatch(round, totals, depth - 1);
            }
            if (!round->outerThreads.contains(std::this_thread::get_id())) {
                totals.innerElsewhere.fetch_add(1);
            }
            totals.inner.fetch_add(1);
        },
        HXQualityOfService::High);
    if (!ok) {
        round->refused.fetch_add(1);
    }
}

void globalLoop(Totals& totals, const Budget& budget, int workers, std::uint64_t seed) {
    Random random(seed);
    for (long r = 0; r < kRoundCap && budget.timeLeft(); ++r) {
        auto round = std::make_shared<GlobalRound>(workers);
        std::vector<std::shared_ptr<HXTask>> outers;
        for (int i = 0; i < workers; ++i) {
            const int depth = 1 + static_cast<int>(random.below(2));
            outers.push_back(std::make_shared<HXTaskBlock>([round, &totals, depth] {
                round->outerThreads.add(std::this_thread::get_id());
                // Only sets the scene (every worker busy before anyone
                // waits); the round's checks do not depend on it.
                (void)round->barrier.arriveAndWait(std::chrono::seconds(5));
                nestedDispatch(round, totals, depth);
            }));
            if (!dispatchAsync(outers.back(), HXQualityOfService::High)) {
                round->refused.fetch_add(1);
            }
        }
        mustFinishWithin("nested dispatchSync on a global queue", [&] {
            for (const auto& outer : outers) {
                outer->waitTillFinished();
            }
        });
        if (round->refused.load() != 0) {
            totals.faults.fetch_add(1);
            ADD_FAILURE() << "a dispatch of fresh work was refused";
            return;
        }
        totals.globalRounds.fetch_add(1);
    }
}

struct PrivateRound {
    explicit PrivateRound(int workers) : barrier(workers) {}
    CrvHxTest::DeadlineBarrier barrier;
    Threads outerThreads;
    std::atomic<int> refused{0};
    std::atomic<int> ran{0};
};

// From inside a task of `own`: add a task to the same queue and wait for it,
// `depth` levels deep. The running task keeps its queue alive, so the lock
// succeeds even after the host has let go of the queue.
void nestedWait(const std::shared_ptr<PrivateRound>& round, const std::weak_ptr<HXTaskQueue>& own, Totals& totals,
                int depth) {
    auto inner = std::make_shared<HXTaskBlock>([round, own, &totals, depth] {
        if (depth > 1) {
            nestedWait(round, own, totals, depth - 1);
        }
        if (!round->outerThreads.contains(std::this_thread::get_id())) {
            totals.innerElsewhere.fetch_add(1);
        }
        totals.inner.fetch_add(1);
        round->ran.fetch_add(1);
    });
    {
        std::shared_ptr<HXTaskQueue> queue = own.lock();
        if (!queue || !queue->addTask(inner)) {
            round->refused.fetch_add(1);
            return;
        }
    }
    inner->waitTillFinished();
}

void privateLoop(Totals& totals, const Budget& budget, std::uint64_t seed) {
    Random random(seed);
    for (long r = 0; r < kRoundCap && budget.timeLeft(); ++r) {
        const int workers = 1 + static_cast<int>(random.below(3));
        auto round = std::make_shared<PrivateRound>(workers);
        std::shared_ptr<HXTaskQueue> queue =
            HXTaskQueue::createQueue(static_cast<HXQualityOfService>(random.below(3)), workers);
        const std::weak_ptr<HXTaskQueue> watch = queue;
        std::vector<std::shared_ptr<HXTask>> outers;
        int expected = 0;
        for (int i = 0; i < workers; ++i) {
            const int depth = 1 + static_cast<int>(random.below(2));
            expected += depth + 1;
            outers.push_back(std::make_shared<HXTaskBlock>([round, watch, &totals, depth] {
                round->outerThreads.add(std::this_thread::get_id());
                (void)round->barrier.arriveAndWait(std::chrono::seconds(5));
                nestedWait(round, watch, totals, depth);
                round->ran.fetch_add(1);
            }));
            if (!queue->addTask(outers.back())) {
                round->refused.fetch_add(1);
            }
        }
        // Let go at once: the queue now lives on through its tasks, and is
        // destroyed wherever the last of them ends (a worker or a helper).
        queue.reset();
        mustFinishWithin("nested waits on a private queue", [&] {
            for (const auto& outer : outers) {
                outer->waitTillFinished();
            }
        });
        outers.clear();
        const bool gone = CrvHxTest::eventually(
            [&] { return watch.expired() && round->ran.load() == expected; },
            std::chrono::duration_cast<std::chrono::milliseconds>(kWaitDeadline));
        if (!gone || round->refused.load() != 0) {
            totals.faults.fetch_add(1);
            ADD_FAILURE() << "private round " << r << ": ran " << round->ran.load() << " of " << expected << ", refused "
                          << round->refused.load() << ", queue " << (watch.expired() ? "destroyed" : "still alive")
                          << " (seed " << seed << ")";
            return;
        }
        totals.privateRounds.fetch_add(1);
    }
}

TEST(NestedSyncStress, WaitsThatNeedTheMonitorCompleteWhileQueuesAreDestroyed) {
    const std::uint64_t runSeed = seed();
    Budget budget(1);
    Totals totals;
    // Read before the shutdown loop starts: the plain pointer is only valid
    // until the next shutdown.
    const int globalWorkers = HXTaskQueue::getGlobalQueue(HXQualityOfService::High)->getConcurrencyCount();
    std::atomic<bool> working{true};
    mustFinishWithin("nested sync threads",
                     std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::duration<double>(budgetSeconds()) + 2 * kWaitDeadline),
                     [&] {
                         std::vector<std::thread> threads;
                         threads.emplace_back(globalLoop, std::ref(totals), std::cref(budget), globalWorkers, runSeed);
                         for (int h = 0; h < kPrivateHosts; ++h) {
                             threads.emplace_back(privateLoop, std::ref(totals), std::cref(budget),
                                                  runSeed + static_cast<std::uint64_t>(h) + 1);
                         }
                         std::thread shutdowns([&] {
                             while (working.load()) {
                                 dispatchSafeShutdown();
                                 totals.shutdowns.fetch_add(1);
                                 std::this_thread::sleep_for(std::chrono::milliseconds(50));
                             }
                         });
                         for (auto& thread : threads) {
                             thread.join();
                         }
                         working.store(false);
                         shutdowns.join();
                     });
    mustFinishWithin("final shutdown", [] { dispatchSafeShutdown(); });
    EXPECT_EQ(totals.faults.load(), 0);
    EXPECT_GT(totals.globalRounds.load(), 0);
    EXPECT_GT(totals.privateRounds.load(), 0);
    std::ostringstream figures;
    figures << "nested waits: " << totals.globalRounds.load() << " global rounds on " << globalWorkers << " workers, "
            << totals.privateRounds.load() << " private-queue rounds by " << kPrivateHosts << " hosts, "
            << totals.inner.load() << " inner tasks (" << totals.innerElsewhere.load()
            << " ran off the blocked workers), " << totals.shutdowns.load() << " racing shutdowns (seed " << runSeed
            << ")";
    report(figures.str());
}

} // namespace
