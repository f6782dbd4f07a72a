// The queue monitor: when every thread of a queue's pool is blocked in a wait
// of the library while work is ready, a helper thread runs the ready work
// until a thread of the pool is free again, so work that a blocked worker
// waits for still runs. The rescue is asked for at once by the thread that
// blocks last; the monitor's 200 ms pass is only a fallback. One test states
// that promptness as a generous bound on the median of several rounds; every
// other assertion holds whatever the timing (a helper may come after
// several seconds on a loaded machine).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <sstream>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "QueueFixtures.h"
#include "TestSupport.h"
#include "foundation/HXTaskQueueManager.h"
#include "queues/HXTaskQueuePrivate.h"
#include "workers/HXWorkerPool.h"

using namespace Corvane::Halvern::Foundation;
using CrvHxTest::eventually;
using CrvHxTest::finishesWithin;
using CrvHxTest::Gate;
using CrvHxTest::LiveObjects;
using CrvHxTest::ProbeTask;

namespace {

std::vector<std::thread::id> workerThreads(const std::shared_ptr<HXTaskQueue>& queue) {
    const HXWorkerPool& pool = *HXTaskQueueInternals::privateOf(*queue)->workerPool();
    std::vector<std::thread::id> ids;
    for (int i = 0; i < pool.size(); ++i) {
        ids.push_back(pool.threadId(static_cast<std::size_t>(i)));
    }
    return ids;
}

bool isOneOf(std::thread::id id, const std::vector<std::thread::id>& ids) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The period of the monitor is 200 ms; this lets several passes go by.
constexpr std::chrono::milliseconds severalPasses{1000};

} // namespace

// One worker; its task adds a second task to the same queue and waits for
// it. The second task's hand-off is behind the blocked worker, so only a
// helper can run it.
TEST(QueueMonitor, HelperRunsTheTaskThatTheOnlyWorkerWaitsFor) {
    struct Row {
        const char* file;
        int line;
        bool innerThrows;
        const char* name;
    };
    const Row rows[] = {
        {__FILE__, __LINE__, false, "inner task returns"},
        {__FILE__, __LINE__, true, "inner task throws"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.file << ":" << row.line << " " << row.name);
        auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 1);
        const std::thread::id worker = workerThreads(queue)[0];
        auto inner = std::make_shared<ProbeTask>([throws = row.innerThrows] {
            if (throws) {
                throw std::runtime_error("inner task run by a helper");
            }
        });
        std::thread::id outerOn;
        std::atomic<bool> outerDone{false};
        HXTaskQueue* self = queue.get();
        ASSERT_TRUE(queue->addTask([&, self] {
            outerOn = std::this_thread::get_id();
            EXPECT_TRUE(self->addTask(inner));
            inner->waitTillFinished();
            outerDone = true;
        }));
        ASSERT_TRUE(finishesWithin([&queue] { queue->waitTillFinished(); }));
        EXPECT_TRUE(outerDone.load());
        EXPECT_EQ(outerOn, worker);
        EXPECT_EQ(inner->runs(), 1);
        EXPECT_EQ(inner->getTaskState(), HXTaskState::Finished);
        EXPECT_NE(inner->ranOn(), worker) << "the blocked worker cannot have run it";
        EXPECT_NE(inner->ranOn(), std::this_thread::get_id());

        // The worker goes on with later work, on its own thread.
        auto later = std::make_shared<ProbeTask>();
        ASSERT_TRUE(queue->addTask(later));
        ASSERT_TRUE(finishesWithin([&queue] { queue->waitTillFinished(); }));
        EXPECT_EQ(later->ranOn(), worker);
    }
}

// One of two workers waits; the other is idle, or busy outside the library.
// No helper may step in: a task added meanwhile runs on a worker, on the idle
// one at once, or on the busy one once that is free again.
TEST(QueueMonitor, NoHelperWhileAnyWorkerIsNotBlockedInAWait) {
    struct Row {
        const char* file;
        int line;
        bool otherBusy;
        const char* name;
    };
    const Row rows[] = {
        {__FILE__, __LINE__, false, "other worker idle"},
        {__FILE__, __LINE__, true, "other worker busy, not waiting"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.file << ":" << row.line << " " << row.name);
        auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 2);
        const std::vector<std::thread::id> workers = workerThreads(queue);
        auto awaited = std::make_shared<ProbeTask>(); // run by this thread later

        auto waiter = std::make_shared<ProbeTask>([&awaited] { awaited->waitTillFinished(); });
        ASSERT_TRUE(queue->addTask(waiter));
        ASSERT_TRUE(eventually([&waiter] { return waiter->ranOn() != std::thread::id(); }));
        const std::thread::id waitingWorker = waiter->ranOn();
        ASSERT_TRUE(isOneOf(waitingWorker, workers));

        Gate releaseBusy;
        std::shared_ptr<ProbeTask> busy;
        if (row.otherBusy) {
            busy = std::make_shared<ProbeTask>([&releaseBusy] { EXPECT_TRUE(releaseBusy.wait()); });
            ASSERT_TRUE(queue->addTask(busy));
            ASSERT_TRUE(eventually([&busy] { return busy->ranOn() != std::thread::id(); }));
        }
        // Neither worker can take it if the other is busy: only a helper
        // could run it then.
        auto pending = std::make_shared<ProbeTask>();
        ASSERT_TRUE(queue->addTask(pending));
        if (row.otherBusy) {
            std::this_thread::sleep_for(severalPasses);
            EXPECT_EQ(pending->runs(), 0) << "a helper ran a task although not every worker waits";
        } else {
            ASSERT_TRUE(finishesWithin([&pending] { pending->waitTillFinished(); }));
            EXPECT_TRUE(isOneOf(pending->ranOn(), workers)) << "a helper ran a task although a worker was idle";
            EXPECT_NE(pending->ranOn(), waitingWorker);
        }

        ASSERT_TRUE(awaited->run());
        releaseBusy.open();
        ASSERT_TRUE(finishesWithin([&queue] { queue->waitTillFinished(); }));
        EXPECT_EQ(pending->runs(), 1);
        EXPECT_TRUE(isOneOf(pending->ranOn(), workers));
    }
}

// Every worker waits for tasks of another queue, with nothing ready: the
// rescues asked for and the monitor's passes find nothing to run, which must
// break nothing; a task that then arrives is run by a helper; and once the
// other queue runs its tasks, everything completes.
TEST(QueueMonitor, WorkersWaitingOnAnotherQueueWithNothingReady) {
    auto other = HXTaskQueue::createQueue(HXQualityOfService::Normal, 1);
    Gate releaseOther;
    ASSERT_TRUE(other->addTask([&releaseOther] { EXPECT_TRUE(releaseOther.wait()); }));
    auto first = std::make_shared<ProbeTask>();
    auto second = std::make_shared<ProbeTask>();
    ASSERT_TRUE(other->addTask(first));
    ASSERT_TRUE(other->addTask(second));

    auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 2);
    const std::vector<std::thread::id> workers = workerThreads(queue);
    std::atomic<int> waitsStarted{0};
    std::atomic<int> waitsDone{0};
    for (const auto& awaited : {first, second}) {
        ASSERT_TRUE(queue->addTask([awaited, &waitsStarted, &waitsDone] {
            ++waitsStarted;
            awaited->waitTillFinished();
            ++waitsDone;
        }));
    }
    // Both workers are inside their tasks from here on, until `other` runs.
    ASSERT_TRUE(eventually([&waitsStarted] { return waitsStarted.load() == 2; }));

    std::this_thread::sleep_for(severalPasses);
    EXPECT_EQ(waitsDone.load(), 0);
    EXPECT_EQ(first->runs(), 0);

    auto probe = std::make_shared<ProbeTask>();
    ASSERT_TRUE(queue->addTask(probe));
    ASSERT_TRUE(finishesWithin([&probe] { probe->waitTillFinished(); }))
        << "no helper ran a task although every worker waits";
    EXPECT_FALSE(isOneOf(probe->ranOn(), workers));
    EXPECT_FALSE(isOneOf(probe->ranOn(), workerThreads(other)));
    EXPECT_EQ(probe->runs(), 1);

    releaseOther.open();
    ASSERT_TRUE(finishesWithin([&queue] { queue->waitTillFinished(); }));
    ASSERT_TRUE(finishesWithin([&other] { other->waitTillFinished(); }));
    EXPECT_EQ(waitsDone.load(), 2);
    // The other queue's worker was blocked on a gate, never in a wait: its
    // own tasks ran there, not on a helper.
    EXPECT_EQ(first->ranOn(), workerThreads(other)[0]);
    EXPECT_EQ(second->ranOn(), workerThreads(other)[0]);
}

// The rescue is prompt: a task that waits for a task it queued behind itself
// on its own one-worker queue completes well within one monitor period. Each
// round uses a new queue, whose monitor passes first a whole period after the
// queue was made, so a rescue left to the pass would take about 200 ms in
// every round. The bound is on the median of the rounds: a few rounds slowed
// down by a loaded machine do not decide.
TEST(QueueMonitor, ARescueComesWellWithinOneMonitorPeriod) {
    constexpr int rounds = 7;
    constexpr double boundMilliseconds = 150;
    std::vector<double> taken;
    for (int round = 0; round < rounds; ++round) {
        auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 1);
        HXTaskQueue* self = queue.get();
        auto inner = std::make_shared<ProbeTask>();
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(queue->addTask([self, inner] {
            EXPECT_TRUE(self->addTask(inner));
            inner->waitTillFinished();
        }));
        ASSERT_TRUE(finishesWithin([&queue] { queue->waitTillFinished(); })) << "round " << round;
        taken.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        EXPECT_EQ(inner->runs(), 1);
    }
    std::ostringstream all;
    for (const double each : taken) {
        all << " " << each;
    }
    std::sort(taken.begin(), taken.end());
    EXPECT_LT(taken[rounds / 2], boundMilliseconds) << "rounds took (ms):" << all.str();
}

// Nested waits: 2T tasks on a queue of T workers each add an inner task to
// their own queue and wait for it. The workers block, a helper runs an outer
// task that blocks in its turn, and so on: every task completes.
TEST(QueueMonitor, NestedWaitsOfTwiceAsManyTasksAsWorkersAllComplete) {
    for (const int workers : {1, 2, 4}) {
        SCOPED_TRACE(testing::Message() << workers << " workers");
        auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, workers);
        HXTaskQueue* self = queue.get();
        auto outerDone = std::make_shared<std::atomic<int>>(0);
        std::vector<std::shared_ptr<ProbeTask>> inners;
        for (int i = 0; i < 2 * workers; ++i) {
            inners.push_back(std::make_shared<ProbeTask>());
            ASSERT_TRUE(queue->addTask([self, inner = inners.back(), outerDone] {
                EXPECT_TRUE(self->addTask(inner));
                inner->waitTillFinished();
                ++*outerDone;
            }));
        }
        ASSERT_TRUE(finishesWithin([&queue] { queue->waitTillFinished(); }));
        EXPECT_EQ(outerDone->load(), 2 * workers);
        for (const auto& inner : inners) {
            EXPECT_EQ(inner->runs(), 1);
        }
    }
}

TEST(QueueMonitor, DestroyingAQueueWhileItsMonitorSleepsCompletes) {
    std::mt19937 random(7u);
    for (int round = 0; round < 20; ++round) {
        auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 1 + round % 3);
        // Somewhere inside the monitor's first or second sleep.
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 300));
        EXPECT_TRUE(finishesWithin([&queue] { queue.reset(); }, std::chrono::seconds(10))) << "round " << round;
    }
}

// Queues whose tasks all block in waits, so helpers keep being started (and
// block in waits themselves, running the queued tasks), then released at a
// random moment and destroyed: wherever the last reference goes (a worker, a
// helper or this thread) and whatever a helper is doing then, nothing may
// hang or crash, and every task runs once.
TEST(QueueMonitor, HelpersRunningWhileTheirQueueIsDestroyed) {
    std::mt19937 random(99u);
    constexpr int rounds = 12;
    constexpr int queuesPerRound = 3;
    constexpr int tasksPerQueue = 5;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        LiveObjects live;
        std::atomic<int> ran{0};
        std::vector<std::shared_ptr<HXTaskQueue>> queues;
        std::vector<std::weak_ptr<HXTaskQueue>> watched;
        std::vector<std::shared_ptr<ProbeTask>> awaited;
        for (int q = 0; q < queuesPerRound; ++q) {
            auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 1 + (round + q) % 2);
            auto gate = std::make_shared<ProbeTask>();
            for (int t = 0; t < tasksPerQueue; ++t) {
                ASSERT_TRUE(queue->addTask(std::make_shared<ProbeTask>(
                    [gate, &ran] {
                        gate->waitTillFinished();
                        ++ran;
                    },
                    &live)));
            }
            watched.push_back(queue);
            queues.push_back(std::move(queue));
            awaited.push_back(std::move(gate));
        }
        // Half the rounds drop the queues now (their running tasks keep them
        // alive, and the last reference goes on a worker or a helper); the
        // others destroy them here after they became idle.
        const bool dropEarly = round % 2 == 0;
        if (dropEarly) {
            queues.clear();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 700));
        for (const auto& gate : awaited) {
            ASSERT_TRUE(gate->run());
        }
        if (!dropEarly) {
            for (const auto& queue : queues) {
                ASSERT_TRUE(finishesWithin([&queue] { queue->waitTillFinished(); }));
            }
            ASSERT_TRUE(finishesWithin([&queues] { queues.clear(); }));
        }
        EXPECT_TRUE(eventually([&ran] { return ran.load() == queuesPerRound * tasksPerQueue; }))
            << ran.load() << " tasks ran";
        EXPECT_TRUE(eventually([&watched] {
            return std::all_of(watched.begin(), watched.end(), [](const std::weak_ptr<HXTaskQueue>& queue) { return queue.expired(); });
        })) << "a queue was never destroyed";
        EXPECT_TRUE(live.drained()) << live.live() << " tasks still alive";
    }
    // The library goes on working afterwards.
    auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 2);
    std::atomic<int> after{0};
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(queue->addTask([&after] { ++after; }));
    }
    ASSERT_TRUE(finishesWithin([&queue] { queue->waitTillFinished(); }));
    EXPECT_EQ(after.load(), 100);
}
