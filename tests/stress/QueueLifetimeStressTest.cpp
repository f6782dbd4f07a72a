// Queues made and destroyed while their tasks run, by several host threads at
// once. In most rounds the host lets go of its queue before any task may end,
// so the last reference goes on one of the queue's own workers: a task holds
// the only std::shared_ptr the host handed out and resets it, and the tasks'
// own hold on their queue ends on the workers too. Tasks also add follow-up
// work to their own queue and make short-lived queues of their own.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "StressSupport.h"
#include "TestSupport.h"

using namespace CrvHxStress;
using namespace Corvane::Halvern::Foundation;

namespace {

constexpr int kHosts = 4;
constexpr long kRoundCap = 5000; // per host

struct Round {
    std::atomic<int> expected{0};
    std::atomic<int> ran{0};
    std::atomic<int> refused{0};
    std::atomic<int> innerQueues{0};
    CrvHxTest::Gate gate;

    void watchInner(const std::shared_ptr<HXTaskQueue>& queue) {
        std::lock_guard<std::mutex> lock(mutex);
        inner.push_back(queue);
    }
    bool innerQueuesGone() {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& entry : inner) {
            if (!entry.expired()) {
                return false;
            }
        }
        return true;
    }

private:
    std::mutex mutex;
    std::vector<std::weak_ptr<HXTaskQueue>> inner; // guarded by mutex
};

struct Holder {
    std::shared_ptr<HXTaskQueue> queue;
};

struct Totals {
    std::atomic<long> rounds{0};
    std::atomic<long> tasks{0};
    std::atomic<long> innerQueues{0};
    std::atomic<long> faults{0};
};

HXQualityOfService pickClass(Random& random) {
    static const std::int32_t values[] = {0, 1, 2, 3, 7, -1};
    return static_cast<HXQualityOfService>(values[random.below(sizeof values / sizeof values[0])]);
}

// Work for one task of a round: waits for the host's go, counts itself, and
// sometimes adds a follow-up to its own queue or makes a queue of its own
// and drops it at once (that queue then dies on its own worker).
std::function<void()> roundTask(const std::shared_ptr<Round>& round, const std::weak_ptr<HXTaskQueue>& own, int kind) {
    return [round, own, kind] {
        (void)round->gate.wait(std::chrono::duration_cast<std::chrono::milliseconds>(kWaitDeadline));
        if (kind == 1) {
            // The running task keeps its queue alive, so the lock succeeds.
            if (std::shared_ptr<HXTaskQueue> queue = own.lock()) {
                round->expected.fetch_add(1);
                if (!queue->addTask([round] { round->ran.fetch_add(1); })) {
                    round->refused.fetch_add(1);
                    round->expected.fetch_sub(1);
                }
            } else {
                round->refused.fetch_add(1);
            }
        } else if (kind == 2) {
            std::shared_ptr<HXTaskQueue> inner = HXTaskQueue::createQueue(HXQualityOfService::Normal, 1);
            round->expected.fetch_add(1);
            round->innerQueues.fetch_add(1);
            round->watchInner(inner);
            if (!inner->addTask([round] { round->ran.fetch_add(1); })) {
                round->refused.fetch_add(1);
                round->expected.fetch_sub(1);
            }
        }
        round->ran.fetch_add(1);
    };
}

void hostLoop(Totals& totals, const Budget& budget, std::uint64_t seed) {
    Random random(seed);
    for (long r = 0; r < kRoundCap && budget.timeLeft(); ++r) {
        auto round = std::make_shared<Round>();
        std::shared_ptr<HXTaskQueue> queue =
            HXTaskQueue::createQueue(pickClass(random), 1 + static_cast<int>(random.below(4)));
        const std::weak_ptr<HXTaskQueue> watch = queue;
        const int count = 1 + static_cast<int>(random.below(24));
        for (int i = 0; i < count; ++i) {
            const int kind = random.chance(15) ? 1 : (random.chance(5) ? 2 : 0);
            round->expected.fetch_add(1);
            if (!queue->addTask(roundTask(round, watch, kind))) {
                round->refused.fetch_add(1);
            }
        }
        // The task that holds the host's reference and drops it.
        auto holder = std::make_shared<Holder>();
        holder->queue = queue;
        round->expected.fetch_add(1);
        if (!queue->addTask([holder, round] {
                (void)round->gate.wait(std::chrono::duration_cast<std::chrono::milliseconds>(kWaitDeadline));
                holder->queue.reset();
                round->ran.fetch_add(1);
            })) {
            round->refused.fetch_add(1);
        }
        holder.reset();
        if (random.chance(75)) {
            // Dropped before any task can end: the last reference goes on a
            // worker of the queue.
            queue.reset();
            round->gate.open();
        } else {
            // Dropped while the tasks run: whoever is last, host or worker,
            // tears the queue down.
            round->gate.open();
            std::this_thread::yield();
            queue.reset();
        }
        const bool settled = CrvHxTest::eventually(
            [&] { return round->ran.load() == round->expected.load() && watch.expired() && round->innerQueuesGone(); },
            std::chrono::duration_cast<std::chrono::milliseconds>(kWaitDeadline));
        if (!settled || round->refused.load() != 0 || round->ran.load() != round->expected.load()) {
            totals.faults.fetch_add(1);
            ADD_FAILURE() << "round " << r << ": ran " << round->ran.load() << " of " << round->expected.load()
                          << ", refused " << round->refused.load() << ", queue "
                          << (watch.expired() ? "destroyed" : "still alive") << ", inner queues "
                          << (round->innerQueuesGone() ? "destroyed" : "still alive") << " (seed " << seed << ")";
            return;
        }
        totals.rounds.fetch_add(1);
        totals.tasks.fetch_add(round->ran.load());
        totals.innerQueues.fetch_add(round->innerQueues.load());
    }
}

// Runs `host(h)` for h = 0 .. kHosts - 1, each on a thread of its own, and
// waits for all of them within the time budget and two wait deadlines (a
// host that hangs fails the test instead of blocking the run).
void runHosts(const std::string& what, const std::function<void(int)>& host) {
    mustFinishWithin(what,
                     std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::duration<double>(budgetSeconds()) + 2 * kWaitDeadline),
                     [&] {
                         std::vector<std::thread> hosts;
                         for (int h = 0; h < kHosts; ++h) {
                             hosts.emplace_back(host, h);
                         }
                         for (auto& thread : hosts) {
                             thread.join();
                         }
                     });
}

TEST(QueueLifetimeStress, QueuesDroppedOnTheirOwnWorkersWhileTasksRunLoseNothing) {
    const int threadsBefore = processThreadCount();
    const std::uint64_t runSeed = seed();
    Budget budget(1);
    Totals totals;
    runHosts("queue lifetime hosts",
             [&](int h) { hostLoop(totals, budget, runSeed + static_cast<std::uint64_t>(h) + 1); });
    EXPECT_EQ(totals.faults.load(), 0);
    EXPECT_GT(totals.rounds.load(), 0);
    // Queues dropped on their own workers end those threads by themselves;
    // the process must not end while they still tear down.
    awaitThreadsEnded(threadsBefore);
    std::ostringstream figures;
    figures << "queue lifetimes: " << totals.rounds.load() << " queues made and dropped by " << kHosts
            << " hosts, " << totals.tasks.load() << " tasks, " << totals.innerQueues.load()
            << " queues made inside tasks (seed " << runSeed << ")";
    report(figures.str());
}

// One host of the idle-boundary test: each round gives a fresh queue a
// function, then a second one after a varying pause, and lets go of the
// queue. Stops at the first fault (counted in `faults`).
void idleBoundaryHost(const Budget& budget, std::uint64_t seed, std::uint64_t runSeed, std::atomic<long>& rounds,
                      std::atomic<long>& faults) {
    Random random(seed);
    for (long r = 0; r < kRoundCap && (r == 0 || budget.timeLeft()) && faults.load() == 0; ++r) {
        auto ran = std::make_shared<std::atomic<int>>(0);
        std::shared_ptr<HXTaskQueue> queue =
            HXTaskQueue::createQueue(HXQualityOfService::Normal, 1 + static_cast<int>(random.below(2)));
        const std::weak_ptr<HXTaskQueue> watch = queue;
        const bool first = queue->addTask([ran] { ran->fetch_add(1); });
        // A short, varying pause, so that the second add meets the first
        // function's end at every point of it.
        for (std::uint64_t spin = random.below(2000); spin > 0; --spin) {
            std::atomic_signal_fence(std::memory_order_seq_cst);
        }
        // The queue is held for it while it runs, so it can still reach its
        // queue then, though the host has let go.
        const bool second = queue->addTask([ran, watch] {
            if (watch.lock()) {
                ran->fetch_add(1);
            }
        });
        queue.reset();
        const bool settled =
            CrvHxTest::eventually([&] { return ran->load() == 2 && watch.expired(); },
                                  std::chrono::duration_cast<std::chrono::milliseconds>(kWaitDeadline));
        if (!first || !second || !settled) {
            faults.fetch_add(1);
            ADD_FAILURE() << "ran " << ran->load() << " of 2, queue " << (watch.expired() ? "destroyed" : "still alive")
                          << " (seed " << runSeed << ")";
            return;
        }
        rounds.fetch_add(1);
    }
}

// A queue whose owner lets go right after adding holds itself for what it
// was given. Here every second function is added just as the queue may be
// going idle after the first one (the worker drops the hold while the host
// adds): the second must still run with its queue alive, and the queue must
// then go.
TEST(QueueLifetimeStress, FunctionsAddedAsTheQueueGoesIdleKeepItAliveUntilTheyRun) {
    const std::uint64_t runSeed = seed();
    const int threadsBefore = processThreadCount();
    Budget budget(1);
    std::atomic<long> rounds{0};
    std::atomic<long> faults{0};
    runHosts("functions added at the idle boundary", [&](int h) {
        idleBoundaryHost(budget, runSeed + static_cast<std::uint64_t>(h) + 1, runSeed, rounds, faults);
    });
    // The last queues may have gone on their own workers (the hold dropped
    // there), whose threads end by themselves just after.
    awaitThreadsEnded(threadsBefore);
    EXPECT_EQ(faults.load(), 0);
    EXPECT_GT(rounds.load(), 0);
    report("idle boundary: " + std::to_string(rounds.load()) + " queues given two functions and dropped (seed " +
           std::to_string(runSeed) + ")");
}

} // namespace
