// The queue monitor: when every worker of a queue is blocked in a wait, a
// helper thread runs one pending message of each worker, so work whose
// hand-off sits behind a blocked worker still runs. Nothing here asserts a
// time: a helper may come after 200 ms or after several seconds on a loaded
// machine, and every assertion holds either way.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
#include "workers/HXWorker.h"

using namespace Corvane::Halvern::Foundation;
using CrvHxTest::eventually;
using CrvHxTest::finishesWithin;
using CrvHxTest::Gate;
using CrvHxTest::LiveObjects;
using CrvHxTest::ProbeTask;

namespace {

const std::vector<std::shared_ptr<HXWorker>>& workersOf(const std::shared_ptr<HXTaskQueue>& queue) {
    return HXTaskQueueInternals::privateOf(*queue)->workers;
}

std::vector<std::thread::id> workerThreads(const std::shared_ptr<HXTaskQueue>& queue) {
    std::vector<std::thread::id> ids;
    for (const std::shared_ptr<HXWorker>& worker : workersOf(queue)) {
        ids.push_back(worker->threadId());
    }
    return ids;
}

bool isOneOf(std::thread::id id, const std::vector<std::thread::id>& ids) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

bool isWaiting(std::thread::id id) { return HXTaskQueueManager::instance()->areThreadsWaiting({id}); }

// A plain function put straight into one worker's mailbox; records the
// thread that ran it. Its state is shared with the posted function, since a
// helper thread that runs it is never joined.
class MailboxProbe {
public:
    void postTo(HXWorker& worker) {
        worker.post([state = state] {
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                state->thread = std::this_thread::get_id();
                ++state->runs;
            }
            state->ran.open();
        });
    }
    bool hasRun() { return state->ran.isOpen(); }
    bool waitForRun() { return state->ran.wait(); }
    std::thread::id ranOn() {
        std::lock_guard<std::mutex> lock(state->mutex);
        return state->thread;
    }
    int runCount() {
        std::lock_guard<std::mutex> lock(state->mutex);
        return state->runs;
    }

private:
    struct State {
        Gate ran;
        std::mutex mutex;
        std::thread::id thread; // guarded by mutex
        int runs = 0;           // guarded by mutex
    };
    std::shared_ptr<State> state = std::make_shared<State>();
};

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

// One of two workers waits; the other is idle, or busy without waiting. No
// helper may step in: a message behind the waiting worker stays there until
// that worker itself is free again.
TEST(QueueMonitor, NoHelperWhileAnyWorkerIsNotWaiting) {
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
        ASSERT_TRUE(eventually([waitingWorker] { return isWaiting(waitingWorker); }));
        const std::size_t waitingIndex = static_cast<std::size_t>(
            std::find(workers.begin(), workers.end(), waitingWorker) - workers.begin());

        Gate releaseBusy;
        std::shared_ptr<ProbeTask> busy;
        std::shared_ptr<ProbeTask> pending;
        if (row.otherBusy) {
            busy = std::make_shared<ProbeTask>([&releaseBusy] { EXPECT_TRUE(releaseBusy.wait()); });
            ASSERT_TRUE(queue->addTask(busy));
            ASSERT_TRUE(eventually([&busy] { return busy->ranOn() != std::thread::id(); }));
            // Neither worker is free: this one's hand-offs wait in both
            // mailboxes, and only a helper could run it now.
            pending = std::make_shared<ProbeTask>();
            ASSERT_TRUE(queue->addTask(pending));
        }
        MailboxProbe probe;
        probe.postTo(*workersOf(queue)[waitingIndex]);

        std::this_thread::sleep_for(severalPasses);
        EXPECT_FALSE(probe.hasRun()) << "a helper ran a message although not every worker waits";
        if (pending) {
            EXPECT_EQ(pending->runs(), 0) << "a helper ran a task although not every worker waits";
        }

        ASSERT_TRUE(awaited->run());
        releaseBusy.open();
        ASSERT_TRUE(probe.waitForRun());
        EXPECT_EQ(probe.ranOn(), waitingWorker);
        ASSERT_TRUE(finishesWithin([&queue] { queue->waitTillFinished(); }));
        if (pending) {
            EXPECT_EQ(pending->runs(), 1);
            EXPECT_TRUE(isOneOf(pending->ranOn(), workers));
        }
    }
}

// Every worker waits for tasks of another queue, and their own mailboxes are
// empty: helpers come and find nothing, which must break nothing; a message
// that then arrives is run by a helper; and once the other queue runs its
// tasks, everything completes.
TEST(QueueMonitor, WorkersWaitingOnAnotherQueueWithEmptyMailboxes) {
    auto other = HXTaskQueue::createQueue(HXQualityOfService::Normal, 1);
    Gate releaseOther;
    ASSERT_TRUE(other->addTask([&releaseOther] { EXPECT_TRUE(releaseOther.wait()); }));
    auto first = std::make_shared<ProbeTask>();
    auto second = std::make_shared<ProbeTask>();
    ASSERT_TRUE(other->addTask(first));
    ASSERT_TRUE(other->addTask(second));

    auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 2);
    const std::vector<std::thread::id> workers = workerThreads(queue);
    std::atomic<int> waitsDone{0};
    ASSERT_TRUE(queue->addTask([&first, &waitsDone] {
        first->waitTillFinished();
        ++waitsDone;
    }));
    ASSERT_TRUE(queue->addTask([&second, &waitsDone] {
        second->waitTillFinished();
        ++waitsDone;
    }));
    ASSERT_TRUE(eventually([&workers] { return HXTaskQueueManager::instance()->areThreadsWaiting(workers); }));

    std::this_thread::sleep_for(severalPasses);
    EXPECT_EQ(waitsDone.load(), 0);
    EXPECT_EQ(first->runs(), 0);

    MailboxProbe probe;
    probe.postTo(*workersOf(queue)[0]);
    ASSERT_TRUE(probe.waitForRun()) << "no helper ran a message although every worker waits";
    EXPECT_FALSE(isOneOf(probe.ranOn(), workers));
    EXPECT_FALSE(isOneOf(probe.ranOn(), workerThreads(other)));
    EXPECT_EQ(probe.runCount(), 1);

    releaseOther.open();
    ASSERT_TRUE(finishesWithin([&queue] { queue->waitTillFinished(); }));
    ASSERT_TRUE(finishesWithin([&other] { other->waitTillFinished(); }));
    EXPECT_EQ(waitsDone.load(), 2);
    // The other queue's worker was blocked on a gate, never in a wait: its
    // own tasks ran there, not on a helper.
    EXPECT_EQ(first->ranOn(), workerThreads(other)[0]);
    EXPECT_EQ(second->ranOn(), workerThreads(other)[0]);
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
