// Task queues seen from inside: waits as a host thread's observer sees them,
// the thread a task is handed off on, the idle test, hand-offs that outlive
// their queue, and the memory a queue keeps. The behaviour a host sees is in
// tests/public/TaskQueuePublicTest.cpp.

#include <gtest/gtest.h>

#if defined(__linux__)
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "BlockingRecorder.h"
#include "HXTaskBlock.h"
#include "PoolItems.h"
#include "QueueFixtures.h"
#include "TestSupport.h"
#include "foundation/HXRecycler.h"
#include "foundation/HXTaskQueueManager.h"
#include "queues/HXTaskQueuePrivate.h"
#include "tasks/HXTaskInternals.h"
#include "tasks/HXTaskPrivate.h"
#include "workers/HXWorkerPool.h"

using namespace Corvane::Halvern::Foundation;
using CrvHxTest::BlockingRecorder;
using CrvHxTest::eventually;
using CrvHxTest::finishesWithin;
using CrvHxTest::Gate;
using CrvHxTest::LiveObjects;
using CrvHxTest::ProbeTask;

namespace {

const std::shared_ptr<HXTaskQueue::HXTaskQueuePrivate>& privateOf(const std::shared_ptr<HXTaskQueue>& queue) {
    return HXTaskQueueInternals::privateOf(*queue);
}

HXWorkerPool& poolOf(const std::shared_ptr<HXTaskQueue>& queue) { return *privateOf(queue)->workerPool(); }

std::vector<std::thread::id> workerThreads(const std::shared_ptr<HXTaskQueue>& queue) {
    std::vector<std::thread::id> ids;
    for (int i = 0; i < poolOf(queue).size(); ++i) {
        ids.push_back(poolOf(queue).threadId(static_cast<std::size_t>(i)));
    }
    return ids;
}

bool isOneOf(std::thread::id id, const std::vector<std::thread::id>& ids) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Busy work that the optimiser cannot remove.
void spinIterations(unsigned count) {
    std::atomic<unsigned> sink{0};
    for (unsigned i = 0; i < count; ++i) {
        sink.fetch_add(1, std::memory_order_relaxed);
    }
}

// Stands between a task and the queue it is attached to until the task is
// announced: records the thread of the announcement, gives the task back to
// its queue (which claims only a task attached to it) and passes the
// announcement on.
class ReadySpy : public HXTaskStateChangingInternal {
public:
    /// Puts the spy in front of the queue `task` is attached to.
    explicit ReadySpy(HXTask& task) {
        HXTask::HXTaskPrivate& state = *HXTaskInternals::privateOf(task);
        std::lock_guard<HXCompactLock> lock(state.mutex);
        queue = state.queue;
        state.queue = this;
    }
    void taskReadyToStart(std::shared_ptr<HXTask::HXTaskPrivate> task) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            threads.push_back(std::this_thread::get_id());
        }
        {
            std::lock_guard<HXCompactLock> lock(task->mutex);
            task->queue = queue;
        }
        queue->taskReadyToStart(std::move(task));
    }
    bool taskLeft(HXTask::HXTaskPrivate* task, std::shared_ptr<void>& hold) override {
        return queue->taskLeft(task, hold);
    }
    bool inheritedFromParent() const override { return queue->inheritedFromParent(); }
    std::vector<std::thread::id> announcedOn() {
        std::lock_guard<std::mutex> lock(mutex);
        return threads;
    }

private:
    HXTaskStateChangingInternal* queue = nullptr;
    std::mutex mutex;
    std::vector<std::thread::id> threads; // guarded by mutex
};

} // namespace

// A wait on an idle queue returns at once and reports nothing to the
// thread's observer; a wait on a busy one is reported blocked for as long as
// the queue is busy, and back once it is idle.
TEST(TaskQueueInternals, AWaitIsReportedBlockedOnlyWhileTheQueueIsBusy) {
    auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 1);
    BlockingRecorder idleRecorder;
    ASSERT_TRUE(finishesWithin([&] {
        BlockingRecorder::Installed installed(idleRecorder);
        queue->waitTillFinished();
        queue->waitTillFinished();
    }, std::chrono::seconds(10)));
    EXPECT_EQ(idleRecorder.began(), 0) << "a wait on an idle queue was reported as blocking";

    Gate release;
    ASSERT_TRUE(queue->addTask([&release] { EXPECT_TRUE(release.wait()); }));
    BlockingRecorder busyRecorder;
    Gate returned;
    std::thread waiter([&] {
        BlockingRecorder::Installed installed(busyRecorder);
        queue->waitTillFinished();
        returned.open();
    });
    EXPECT_TRUE(eventually([&busyRecorder] { return busyRecorder.isBlocked(); })) << "a blocked wait was not reported";
    EXPECT_FALSE(returned.isOpen());
    release.open();
    EXPECT_TRUE(returned.wait());
    waiter.join();
    EXPECT_EQ(busyRecorder.began(), 1);
    EXPECT_EQ(busyRecorder.ended(), 1) << "the wait returned without reporting its end";
}

namespace {
// Records where and when the function copy holding it is destroyed.
struct ReleaseProbe {
    ReleaseProbe(std::atomic<int>& sequence, std::atomic<int>& releasedAt, std::thread::id& releasedOn)
        : sequence(sequence), releasedAt(releasedAt), releasedOn(releasedOn) {}
    ~ReleaseProbe() {
        releasedOn = std::this_thread::get_id();
        releasedAt = ++sequence;
    }
    std::atomic<int>& sequence;
    std::atomic<int>& releasedAt;
    std::thread::id& releasedOn;
};
} // namespace

// What a function captured goes on the worker that ran it, right after the
// call and before that worker runs the next function.
TEST(TaskQueueInternals, AFunctionsCopyIsReleasedOnItsWorkerRightAfterTheCall) {
    auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 1);
    Gate started;
    Gate release;
    ASSERT_TRUE(queue->addTask([&started, &release] {
        started.open();
        EXPECT_TRUE(release.wait());
    }));
    ASSERT_TRUE(started.wait());

    std::atomic<int> sequence{0};
    std::atomic<int> releasedAt{0};
    std::atomic<int> calledAt{0};
    std::atomic<int> nextStartedAt{0};
    std::thread::id releasedOn; // read after the queue's wait, which orders the write before
    {
        auto probe = std::make_shared<ReleaseProbe>(sequence, releasedAt, releasedOn);
        const std::function<void()> function = [probe, &sequence, &calledAt] { calledAt = ++sequence; };
        probe.reset();
        ASSERT_TRUE(queue->addTask(function));
        // Only the queue's copy holds the probe from here on.
    }
    ASSERT_TRUE(queue->addTask([&sequence, &nextStartedAt] { nextStartedAt = ++sequence; }));
    EXPECT_EQ(releasedAt.load(), 0) << "released before it ran";
    release.open();
    ASSERT_TRUE(finishesWithin([&queue] { queue->waitTillFinished(); }));

    EXPECT_EQ(calledAt.load(), 1);
    EXPECT_EQ(releasedAt.load(), 2) << "the copy must go right after the call";
    EXPECT_EQ(nextStartedAt.load(), 3) << "the copy must go before the next function";
    EXPECT_EQ(releasedOn, workerThreads(queue)[0]);
}

// The three ways a last dependency goes away, each done on a host thread of
// its own: the dependent must be announced on exactly that thread, and run
// on a worker of its queue.
TEST(TaskQueueInternals, DependentIsHandedOffOnTheThreadThatReleasesItsLastDependency) {
    enum class Release { Finished, Destroyed, Removed };
    struct Row {
        const char* file;
        int line;
        Release how;
        const char* name;
    };
    const Row rows[] = {
        {__FILE__, __LINE__, Release::Finished, "dependency finished by run() on a host thread"},
        {__FILE__, __LINE__, Release::Destroyed, "dependency destroyed on a host thread"},
        {__FILE__, __LINE__, Release::Removed, "dependency removed on a host thread"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.file << ":" << row.line << " " << row.name);
        auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 2);
        auto first = std::make_shared<ProbeTask>();
        auto last = std::make_shared<ProbeTask>();
        auto dependent = std::make_shared<ProbeTask>();
        ASSERT_TRUE(dependent->addDependency(first));
        ASSERT_TRUE(dependent->addDependency(last));
        ASSERT_TRUE(queue->addTask(dependent));
        auto spy = std::make_shared<ReadySpy>(*dependent);

        ASSERT_TRUE(first->run());
        // One dependency still pending: listed, busy, not run, not announced.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(privateOf(queue)->isIdle());
        EXPECT_EQ(dependent->runs(), 0);
        EXPECT_TRUE(spy->announcedOn().empty());

        std::thread host;
        switch (row.how) {
        case Release::Finished:
            host = std::thread([&last] { EXPECT_TRUE(last->run()); });
            break;
        case Release::Destroyed:
            host = std::thread([released = std::move(last)]() mutable { released.reset(); });
            break;
        case Release::Removed:
            host = std::thread([&dependent, &last] { EXPECT_TRUE(dependent->removeDependency(last.get())); });
            break;
        }
        const std::thread::id hostId = host.get_id();
        host.join();

        ASSERT_TRUE(finishesWithin([&queue] { queue->waitTillFinished(); }));
        EXPECT_EQ(spy->announcedOn(), std::vector<std::thread::id>{hostId});
        EXPECT_EQ(dependent->runs(), 1);
        EXPECT_TRUE(isOneOf(dependent->ranOn(), workerThreads(queue)));
        EXPECT_NE(dependent->ranOn(), hostId);
    }
}

TEST(TaskQueueInternals, TaskMovedToASecondQueueLeavesTheFirstIdleAndRunsOnlyOnTheSecond) {
    auto first = HXTaskQueue::createQueue(HXQualityOfService::Normal, 2);
    auto second = HXTaskQueue::createQueue(HXQualityOfService::Normal, 2);
    auto dependency = std::make_shared<ProbeTask>();
    auto task = std::make_shared<ProbeTask>();
    ASSERT_TRUE(task->addDependency(dependency));

    ASSERT_TRUE(first->addTask(task));
    EXPECT_FALSE(privateOf(first)->isIdle());
    ASSERT_TRUE(second->addTask(task));
    EXPECT_TRUE(privateOf(first)->isIdle()) << "the first queue still counts the moved task";
    EXPECT_TRUE(finishesWithin([&first] { first->waitTillFinished(); }, std::chrono::seconds(10)));
    EXPECT_FALSE(privateOf(second)->isIdle());

    ASSERT_TRUE(dependency->run());
    ASSERT_TRUE(finishesWithin([&second] { second->waitTillFinished(); }));
    EXPECT_EQ(task->runs(), 1);
    EXPECT_TRUE(isOneOf(task->ranOn(), workerThreads(second)));
    EXPECT_FALSE(isOneOf(task->ranOn(), workerThreads(first)));
    EXPECT_TRUE(privateOf(first)->isIdle());
}

// Hand-offs that are still ready when the queue is destroyed run during the
// destruction (the workers run what is ready before they end) and must find
// their task gone from the queue and do nothing.
TEST(TaskQueueInternals, HandOffRunningAfterItsQueueIsGoneDoesNothing) {
    auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 2);
    std::weak_ptr<HXTaskQueue::HXTaskQueuePrivate> queueState = privateOf(queue);

    // Occupy both workers with items of their pool: unlike a running task,
    // they do not hold the queue.
    Gate release;
    std::vector<std::unique_ptr<Gate>> started;
    for (int i = 0; i < poolOf(queue).size(); ++i) {
        started.push_back(std::make_unique<Gate>());
        Gate* mine = started.back().get();
        poolOf(queue).push(CrvHxTest::FunctionItem::make([mine, &release] {
            mine->open();
            EXPECT_TRUE(release.wait());
        }));
    }
    for (const auto& gate : started) {
        ASSERT_TRUE(gate->wait());
    }

    // Handed to the first queue (its hand-off now waits for a free worker),
    // then moved and run elsewhere.
    auto task = std::make_shared<ProbeTask>();
    ASSERT_TRUE(queue->addTask(task));
    auto elsewhere = HXTaskQueue::createQueue(HXQualityOfService::Normal, 1);
    ASSERT_TRUE(elsewhere->addTask(task));
    ASSERT_TRUE(finishesWithin([&elsewhere] { elsewhere->waitTillFinished(); }));
    ASSERT_EQ(task->runs(), 1);
    EXPECT_TRUE(privateOf(queue)->isIdle());

    // The blockers let go only once the queue's state is being destroyed, so
    // the pending hand-offs surely run after it is gone.
    std::thread releaser([&queueState, &release] {
        EXPECT_TRUE(eventually([&queueState] { return queueState.expired(); }));
        release.open();
    });
    EXPECT_TRUE(finishesWithin([&queue] { queue.reset(); }));
    releaser.join();
    EXPECT_EQ(task->runs(), 1);
    EXPECT_EQ(task->getTaskState(), HXTaskState::Finished);
}

// A task's end announces the tasks it releases to their own queues, also
// when they wait in another queue than the one whose worker ran it (that
// worker holds only its own queue): a chain whose links alternate between
// two queues runs every link once, each on a worker of its own queue.
TEST(TaskQueueInternals, ATaskReleasedByATaskOfAnotherQueueRunsOnItsOwnQueue) {
    auto first = HXTaskQueue::createQueue(HXQualityOfService::Normal, 1);
    auto second = HXTaskQueue::createQueue(HXQualityOfService::Normal, 2);
    const std::shared_ptr<HXTaskQueue> queues[] = {first, second};
    std::vector<std::shared_ptr<ProbeTask>> links;
    for (int i = 0; i < 20; ++i) {
        links.push_back(std::make_shared<ProbeTask>());
        if (i > 0) {
            ASSERT_TRUE(links.back()->addDependency(links[links.size() - 2]));
        }
    }
    for (std::size_t i = links.size(); i-- > 0;) {
        ASSERT_TRUE(queues[i % 2]->addTask(links[i]));
    }
    ASSERT_TRUE(finishesWithin([&] {
        first->waitTillFinished();
        second->waitTillFinished();
    }));
    for (std::size_t i = 0; i < links.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "link " << i);
        EXPECT_EQ(links[i]->runs(), 1);
        EXPECT_TRUE(isOneOf(links[i]->ranOn(), workerThreads(queues[i % 2])));
    }
}

// A worker keeps its queue's state from one hand-off to the next while it
// goes straight on between them, and must let go of it once it runs out of
// work: a queue its host dropped while a chain of its tasks ran is destroyed
// after the last link, whichever worker ran the links.
TEST(TaskQueueInternals, QueueDroppedWhileItsTasksRunIsDestroyedOnceTheyHaveRun) {
    for (const int workers : {1, 3}) {
        SCOPED_TRACE(testing::Message() << workers << " workers");
        auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, workers);
        std::weak_ptr<HXTaskQueue::HXTaskQueuePrivate> queueState = privateOf(queue);
        Gate firstRuns;
        Gate release;
        std::atomic<int> ran{0};
        std::vector<std::shared_ptr<HXTaskBlock>> links;
        links.push_back(std::make_shared<HXTaskBlock>([&] {
            firstRuns.open();
            EXPECT_TRUE(release.wait());
            ++ran;
        }));
        for (int i = 1; i < 200; ++i) {
            links.push_back(std::make_shared<HXTaskBlock>([&ran] { ++ran; }));
            ASSERT_TRUE(links.back()->addDependency(links[links.size() - 2]));
        }
        for (const auto& link : links) {
            ASSERT_TRUE(queue->addTask(link));
        }
        ASSERT_TRUE(firstRuns.wait());
        queue.reset();
        EXPECT_FALSE(queueState.expired()) << "destroyed while its tasks were listed";
        release.open();
        EXPECT_TRUE(eventually([&ran] { return ran.load() == 200; })) << ran.load() << " of 200 ran";
        EXPECT_TRUE(eventually([&queueState] { return queueState.expired(); }))
            << "a worker kept the dropped queue alive after its work was done";
    }
}

// The same when the queue goes idle on another worker than the one that
// kept it: a task's worker holds the queue after the task, and the last
// piece (a function waiting for that task) ends on the other worker. The
// task's worker must let go of the queue once it finds nothing more to run.
TEST(TaskQueueInternals, QueueDroppedWhileItsLastPieceRunsOnAnotherWorkerIsDestroyed) {
    auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 2);
    std::weak_ptr<HXTaskQueue::HXTaskQueuePrivate> queueState = privateOf(queue);
    Gate release;
    std::atomic<int> ran{0};
    auto task = std::make_shared<HXTaskBlock>([&] {
        EXPECT_TRUE(release.wait());
        ++ran;
    });
    ASSERT_TRUE(queue->addTask(task));
    ASSERT_TRUE(queue->addTask([&ran, task] {
        task->waitTillFinished();
        ++ran;
    }));
    queue.reset();
    release.open();
    EXPECT_TRUE(eventually([&ran] { return ran.load() == 2; })) << ran.load() << " of 2 ran";
    EXPECT_TRUE(eventually([&queueState] { return queueState.expired(); }))
        << "the worker that ran the task kept the dropped queue alive";
}

// addTask refuses a Running or Finished task. A host thread that runs the
// task at the very moment it is added must not leave the queue counting a
// task that will never be handed off: whichever wins, the task runs once and
// the queue becomes idle.
TEST(TaskQueueInternals, AddTaskRacingARunOnAHostThreadNeverLeavesTheQueueBusy) {
    auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 2);
    constexpr int rounds = 5000;
    int added = 0;
    int addedAndRunOnHost = 0; // both succeeded: the run came inside or just after addTask
    int stuckRunning = 0;  // the run had started when the queue was attached
    int stuckFinished = 0; // the run had ended: the task now holds the queue too
    int firstStuckRound = -1;
    int roundsRun = 0;
    int offset = 0; // spin iterations the run waits longer than addTask; negative: the other way
    std::mt19937 random(5u);
    for (int round = 0; round < rounds; ++round) {
        ++roundsRun;
        auto task = std::make_shared<ProbeTask>();
        std::atomic<int> ready{0};
        // The head start of one side over the other follows the point at
        // which the outcome flips (addTask wins or the run does), with some
        // jitter, so the rounds keep landing in the narrow stretch where the
        // run starts inside addTask, whatever the speed of the build.
        const int lead = offset + static_cast<int>(random() % 401) - 200;
        const unsigned hostDelay = lead > 0 ? static_cast<unsigned>(lead) : 0u;
        const unsigned adderDelay = lead < 0 ? static_cast<unsigned>(-lead) : 0u;
        bool hostRan = false;
        std::thread host([&task, &ready, &hostRan, hostDelay] {
            ++ready;
            while (ready.load() < 2) {
            }
            spinIterations(hostDelay);
            hostRan = task->run();
        });
        ++ready;
        while (ready.load() < 2) {
        }
        spinIterations(adderDelay);
        const bool wasAdded = queue->addTask(task);
        host.join();
        offset += wasAdded ? -25 : 25;
        if (wasAdded) {
            ++added;
            if (hostRan) {
                ++addedAndRunOnHost;
            }
        }
        // Once a round has been stuck, later ones get less patience: the
        // test has failed, and the rest only counts how often.
        const std::chrono::milliseconds patience(firstStuckRound < 0 ? 5000 : 200);
        const bool idle = eventually([&queue] { return privateOf(queue)->isIdle(); }, patience);
        // Checked once the queue is idle: when a worker won the task, its
        // run may still be under way right after the host's join.
        EXPECT_EQ(task->runs(), 1) << "round " << round;
        if (!idle) {
            HXTask::HXTaskPrivate& state = *HXTaskInternals::privateOf(*task);
            bool holdsQueue = false;
            {
                std::lock_guard<HXCompactLock> lock(state.mutex);
                holdsQueue = state.queue != nullptr;
            }
            ++(holdsQueue ? stuckFinished : stuckRunning);
            if (firstStuckRound < 0) {
                firstStuckRound = round;
            }
            // Undo the stale listing, so that this failure does not also
            // hang the process at exit (unloading waits for every queue),
            // and go on counting.
            std::shared_ptr<void> hold;
            privateOf(queue)->unlistTask(&state, hold);
            {
                std::lock_guard<HXCompactLock> lock(state.mutex);
                state.queue = nullptr;
            }
            if (stuckRunning + stuckFinished >= 50) {
                break;
            }
        }
    }
    std::cout << "[   NOTE   ] addTask returned true in " << added << " of " << roundsRun << " rounds, "
              << addedAndRunOnHost << " of them with the task run by the host thread" << std::endl;
    EXPECT_EQ(stuckRunning + stuckFinished, 0)
        << "the queue was left busy with a task it will never hand off in " << stuckRunning + stuckFinished
        << " rounds (counting stops at 50; first: round " << firstStuckRound << "); " << stuckRunning
        << " times the run had started when the task was attached, " << stuckFinished
        << " times it had finished (the task then also holds the queue)";
    EXPECT_TRUE(finishesWithin([&queue] { queue->waitTillFinished(); }));
}

namespace {
// Resident memory of this process in bytes, from /proc/self/statm; 0 where
// that cannot be read.
std::int64_t residentBytes() {
#if defined(__linux__)
    std::ifstream statm("/proc/self/statm");
    long long size = 0;
    long long resident = 0;
    if (statm >> size >> resident) {
        return static_cast<std::int64_t>(resident) * static_cast<std::int64_t>(sysconf(_SC_PAGESIZE));
    }
#endif
    return 0;
}
} // namespace

// The memory a queue keeps is bounded by its outstanding work, whatever its
// workers do: half a million functions run through a queue of four workers
// while one worker is kept in a long task, with never more than a batch of
// them outstanding. The library's recycled blocks in use and the resident
// memory of the process are back near where they were once the functions
// have run, while the long task still runs; then it is let go.
TEST(TaskQueueInternals, MemoryStaysBoundedByOutstandingWorkWhileAWorkerIsBusyInALongTask) {
    constexpr int workers = 4;
    constexpr long functions = 500000;
    constexpr long batch = 1000;
    auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, workers);
    Gate release;
    Gate longTaskRuns;
    std::atomic<bool> longTaskDone{false};
    ASSERT_TRUE(queue->addTask([&] {
        longTaskRuns.open();
        EXPECT_TRUE(release.wait(std::chrono::seconds(120)));
        longTaskDone = true;
    }));
    ASSERT_TRUE(longTaskRuns.wait());
    std::atomic<long> ran{0};
    // Runs `count` functions, a batch at a time, each batch run before the
    // next is added. False if a batch did not run by the deadline.
    const auto runFunctions = [&queue, &ran](long count) {
        const long start = ran.load();
        for (long added = 0; added < count; added += batch) {
            for (long i = 0; i < batch; ++i) {
                if (!queue->addTask([&ran] { ran.fetch_add(1, std::memory_order_relaxed); })) {
                    return false;
                }
            }
            const long target = start + added + batch;
            if (!eventually([&ran, target] { return ran.load() >= target; })) {
                return false;
            }
        }
        return true;
    };
    // A first round fills the recycler's caches and the heap's free lists.
    ASSERT_TRUE(runFunctions(20 * batch));
    const std::int64_t blocksBefore = HXRecycler::heapBlocks();
    const std::int64_t residentBefore = residentBytes();
    ASSERT_TRUE(runFunctions(functions)) << ran.load() << " functions ran";
    const std::int64_t blocksGrown = HXRecycler::heapBlocks() - blocksBefore;
    const std::int64_t residentGrown = residentBytes() - residentBefore;
    EXPECT_FALSE(longTaskDone.load());

    // What the recycler may cache without any leak (the depot full, and two
    // batches in each thread that hands work over or runs it), and a batch
    // still outstanding. Memory kept per function run would be 500,000.
    const std::int64_t cached = static_cast<std::int64_t>(
        HXRecycler::batchSize * (HXRecycler::depotLimit + 2 * static_cast<std::size_t>(workers + 2)));
    EXPECT_LE(blocksGrown, cached + batch) << "recycled blocks kept per function run";
#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // (Under the sanitizers freed memory is held back on purpose: their
    // quarantine and shadow would show here, not the library.)
    EXPECT_LE(residentGrown, std::int64_t(2) * 1024 * 1024) << "resident memory grew with the functions run";
#else
    (void)residentGrown;
#endif
    release.open();
    ASSERT_TRUE(finishesWithin([&queue] { queue->waitTillFinished(); }));
    EXPECT_TRUE(longTaskDone.load());
    EXPECT_EQ(ran.load(), functions + 20 * batch);
}

// The same bound when the work comes from a worker: a chain of tasks, each
// released by the end of the one before, runs on one worker (each link its
// worker's continuation) while the others sleep, with one link outstanding
// at a time. Each link makes the next one as it runs, so the links' recycled
// states come and go: memory kept per link shows as blocks taken from the
// heap and never given back. The sleepers must still take work afterwards.
namespace {
struct SelfExtendingChain {
    HXTaskQueue* queue = nullptr;
    long remaining = 0;
    std::weak_ptr<HXTaskBlock> current; // the link running now; touched by one link at a time
    // The link that ran last, held until the next one runs: the end of a
    // hand-off that drops a task's last reference wakes another worker
    // for the task it released, which would keep the sleepers awake.
    std::shared_ptr<HXTaskBlock> held;

    static void addNext(const std::shared_ptr<SelfExtendingChain>& chain, const std::shared_ptr<HXTask>& after) {
        auto next = std::make_shared<HXTaskBlock>([chain] {
            chain->held = chain->current.lock();
            if (--chain->remaining > 0) {
                addNext(chain, chain->held);
            }
        });
        chain->current = next;
        if (after) {
            next->addDependency(after);
        }
        chain->queue->addTask(next);
    }
};
} // namespace

TEST(TaskQueueInternals, AChainOnOneWorkerOfManyKeepsMemoryBoundedAndTheSleepersWorkAfterwards) {
    for (const int workers : {4, 14}) {
        SCOPED_TRACE(workers);
        auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, workers);
        constexpr long links = 100000;
        auto chain = std::make_shared<SelfExtendingChain>();
        chain->queue = queue.get();
        chain->remaining = links;
        const std::int64_t before = HXRecycler::heapBlocks();
        ASSERT_TRUE(finishesWithin([&] {
            SelfExtendingChain::addNext(chain, nullptr);
            queue->waitTillFinished();
        }, std::chrono::seconds(60)));
        EXPECT_EQ(chain->remaining, 0);
        chain->held.reset();
        // The recycler's own caches (as above) for the three size classes a
        // link uses (its task's state, its function's state, its hand-off).
        // Memory kept per link would be 10^5 blocks here.
        const std::int64_t cached = static_cast<std::int64_t>(
            3 * HXRecycler::batchSize * (HXRecycler::depotLimit + 2 * static_cast<std::size_t>(workers + 2)));
        EXPECT_LE(HXRecycler::heapBlocks() - before, cached) << "memory is kept per link run";
        // Every worker still takes work: as many tasks as workers, each
        // waiting until all have started, finish only if each runs on a
        // worker of its own.
        // (Each gives up after a while, so a worker left asleep fails the
        // test instead of hanging it.)
        std::atomic<int> started{0};
        std::atomic<int> sawAll{0};
        ASSERT_TRUE(finishesWithin([&] {
            for (int i = 0; i < workers; ++i) {
                queue->addTask([&started, &sawAll, workers] {
                    started.fetch_add(1);
                    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                    while (started.load() < workers && std::chrono::steady_clock::now() < giveUp) {
                        std::this_thread::yield();
                    }
                    if (started.load() == workers) {
                        sawAll.fetch_add(1);
                    }
                });
            }
            queue->waitTillFinished();
        }, std::chrono::seconds(90)));
        EXPECT_EQ(sawAll.load(), workers);
    }
}

#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

// A worker count the system cannot provide: the address space is capped so
// thread stacks run out after a few dozen threads, whatever the machine.
// (The sanitizers reserve terabytes of shadow memory, so a cap cannot be
// set under them; Windows has no such cap for one process.)
TEST(TaskQueueLimits, AQueueTheSystemCannotProvideThreadsForThrowsAndLeavesNothingBehind) {
    auto manager = HXTaskQueueManager::instance();
    manager->waitAllQueues();
    // Make what the library keeps for the process first (the global queue,
    // the manager), so the count below is the queue's own.
    ASSERT_TRUE(HXTaskQueue::createQueue(HXQualityOfService::Normal, 1) != nullptr);
    manager->waitAllQueues();
    ASSERT_TRUE(eventually([] { return CrvHxTest::threadsOfThisProcess().size() == 1; }));
    const std::size_t registered = manager->registeredCount();

    rlimit original{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &original), 0);
    rlimit capped = original;
    capped.rlim_cur = 1024ull * 1024 * 1024; // 1 GiB: about a hundred 8 MiB stacks
    ASSERT_EQ(setrlimit(RLIMIT_AS, &capped), 0);
    bool threw = false;
    try {
        (void)HXTaskQueue::createQueue(HXQualityOfService::Normal, 100000);
    } catch (const std::system_error&) {
        threw = true;
    } catch (const std::bad_alloc&) {
        threw = true; // the cap may hit a worker's allocation before its thread
    }
    ASSERT_EQ(setrlimit(RLIMIT_AS, &original), 0);
    EXPECT_TRUE(threw) << "100,000 workers were made under a 1 GiB address space";
    // Every thread made before the failure has ended and been joined, and
    // nothing was registered.
    EXPECT_EQ(CrvHxTest::threadsOfThisProcess().size(), 1u);
    EXPECT_EQ(manager->registeredCount(), registered);
    // The library goes on working.
    auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 2);
    std::atomic<int> ran{0};
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(queue->addTask([&ran] { ++ran; }));
    }
    ASSERT_TRUE(finishesWithin([&] { queue->waitTillFinished(); }));
    EXPECT_EQ(ran.load(), 10);
}
#endif
