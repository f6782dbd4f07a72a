#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "HXTaskQueue.h"
#include "TaskDoubles.h"
#include "TestSupport.h"
#include "foundation/HXTaskQueueManager.h"

using namespace Corvane::Halvern::Foundation;
using namespace CrvHxTest;

namespace {

std::shared_ptr<HXTaskQueueManager> manager() { return HXTaskQueueManager::instance(); }

// A thread that enters itself in the waiting-thread set and stays there
// until released.
class ParkedThread {
public:
    // Returns only once the new thread is in the set: the id is published after
    // setThreadWaiting(true), and initialising threadId blocks on that promise. A test can
    // therefore query id() straight away.
    ParkedThread()
        : thread([this] {
              manager()->setThreadWaiting(true);
              idPromise.set_value(std::this_thread::get_id());
              release.wait();
              manager()->setThreadWaiting(false);
          }),
          threadId(idPromise.get_future().get()) {}
    // The gate must open before the join, since the thread is parked on it. The thread removes its
    // own entry before it ends, so none is left after the join.
    ~ParkedThread() {
        release.open();
        thread.join();
    }
    std::thread::id id() const { return threadId; }

private:
    // Declaration order matters: the gate and the promise must exist before the thread that uses
    // them starts, and threadId comes last because it waits for that thread.
    Gate release;
    std::promise<std::thread::id> idPromise;
    std::thread thread;
    const std::thread::id threadId;
};

} // namespace

TEST(WaitingThreads, SetThreadWaitingEntersAndRemovesOnlyTheCallingThread) {
    ParkedThread other;
    const std::thread::id self = std::this_thread::get_id();
    ASSERT_FALSE(manager()->areThreadsWaiting({self}));

    manager()->setThreadWaiting(false); // absent: changes nothing
    EXPECT_FALSE(manager()->areThreadsWaiting({self}));
    EXPECT_TRUE(manager()->areThreadsWaiting({other.id()}));

    manager()->setThreadWaiting(true);
    EXPECT_TRUE(manager()->areThreadsWaiting({self}));
    manager()->setThreadWaiting(true); // a set: still one entry
    // One removal undoes both entries above; a counter would go 1, 2, 1 and still report this
    // thread as waiting.
    manager()->setThreadWaiting(false);
    EXPECT_FALSE(manager()->areThreadsWaiting({self}));
    EXPECT_TRUE(manager()->areThreadsWaiting({other.id()}));
}

TEST(WaitingThreads, AreThreadsWaitingNeedsEveryIdOfTheList) {
    ParkedThread first;
    ParkedThread second;
    const std::thread::id absent = std::this_thread::get_id();
    struct Row {
        const char* name;
        std::vector<std::thread::id> ids;
        bool expected;
    };
    // The answer is true unless some listed id is missing, so the empty list gives true, while two
    // waiting ids plus an absent one give false, wherever the absent one stands.
    const Row rows[] = {
        {"empty list", {}, true},
        {"one waiting", {first.id()}, true},
        {"all waiting", {first.id(), second.id()}, true},
        {"the same id twice", {second.id(), second.id()}, true},
        {"absent first", {absent, first.id()}, false},
        {"absent last", {first.id(), second.id(), absent}, false},
        {"only absent", {absent}, false},
        {"no thread", {std::thread::id()}, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(manager()->areThreadsWaiting(row.ids), row.expected) << row.name;
    }
}

// Readers ask about a thread that stays in the set while others enter and
// leave it: the answer never wavers, and in the end no churning thread is
// left in the set.
TEST(WaitingThreads, SteadyEntryIsAlwaysSeenWhileOthersComeAndGo) {
    ParkedThread steady;
    constexpr int kChurners = 4;
    std::atomic<bool> done{false};
    std::vector<std::thread> churners;
    // Sized up front because running threads hold references into it; growing it later would move
    // the promises under them.
    std::vector<std::promise<std::thread::id>> idPromises(kChurners);
    std::vector<std::thread::id> churnerIds;
    for (int i = 0; i < kChurners; ++i) {
        churners.emplace_back([&, i] {
            idPromises[static_cast<std::size_t>(i)].set_value(std::this_thread::get_id());
            while (!done.load()) {
                // Each pass ends with the removal and done is read only between passes, so a
                // churner cannot stop while still in the set.
                manager()->setThreadWaiting(true);
                manager()->setThreadWaiting(false);
            }
        });
        churnerIds.push_back(idPromises[static_cast<std::size_t>(i)].get_future().get());
    }
    int wavered = 0;
    for (int i = 0; i < 20000; ++i) {
        if (!manager()->areThreadsWaiting({steady.id()})) {
            ++wavered;
        }
    }
    done = true;
    for (std::thread& churner : churners) {
        churner.join();
    }
    EXPECT_EQ(wavered, 0);
    for (const std::thread::id& id : churnerIds) {
        EXPECT_FALSE(manager()->areThreadsWaiting({id}));
    }
    EXPECT_TRUE(manager()->areThreadsWaiting({steady.id()}));
}

TEST(WaitingThreads, ConcurrentCallersShareOneManager) {
    constexpr int kThreads = 16;
    StartLine start(kThreads);
    // Each thread writes only its own slot, so no lock is needed, and the joins order those writes
    // before the comparison.
    std::vector<HXTaskQueueManager*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive();
            seen[static_cast<std::size_t>(i)] = HXTaskQueueManager::instance().get();
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    HXTaskQueueManager* const one = manager().get();
    ASSERT_NE(one, nullptr);
    for (HXTaskQueueManager* each : seen) {
        EXPECT_EQ(each, one);
    }
}

TEST(QueueRegistry, EachQueueAddsOneEntryThatTheShutdownWaitForgets) {
    manager()->waitAllQueues(); // start from an empty registry
    ASSERT_EQ(manager()->registeredCount(), 0u);

    auto first = HXTaskQueue::createQueue(HXQualityOfService::Normal, 1);
    EXPECT_EQ(manager()->registeredCount(), 1u);
    auto second = HXTaskQueue::createQueue(HXQualityOfService::Low, 2);
    EXPECT_EQ(manager()->registeredCount(), 2u);

    first.reset(); // the entry stays, expired, until it is pruned or forgotten
    EXPECT_EQ(manager()->registeredCount(), 2u);

    ASSERT_TRUE(finishesWithin([] { manager()->waitAllQueues(); }));
    EXPECT_EQ(manager()->registeredCount(), 0u);
    // The registry holds no queue alive, and forgetting one does not end it.
    EXPECT_EQ(second.use_count(), 1);
    EXPECT_TRUE(second->addTask([] {}));
    ASSERT_TRUE(finishesWithin([&] { second->waitTillFinished(); }));
}

// A process that makes a queue per job and never shuts down: the registry
// keeps no more than a bounded number of entries per live queue, however many
// queues came and went.
TEST(QueueRegistry, QueuesMadeAndDroppedWithoutAShutdownLeaveABoundedRegistry) {
    manager()->waitAllQueues();
    ASSERT_EQ(manager()->registeredCount(), 0u);
    auto kept = HXTaskQueue::createQueue(HXQualityOfService::Normal, 1);
    constexpr int kMadeAndDropped = 1000;
    std::size_t largest = 0;
    for (int i = 0; i < kMadeAndDropped; ++i) {
        auto job = HXTaskQueue::createQueue(HXQualityOfService::Normal, 1);
        ASSERT_TRUE(job->addTask([] {}));
        job->waitTillFinished();
        job.reset();
        largest = std::max(largest, manager()->registeredCount());
    }
    // Two queues live at most at any time; the registry is allowed slack for
    // its amortised pruning, but nowhere near one entry per queue made.
    EXPECT_LE(largest, 200u);
    // The queue that stayed is still registered: a shutdown waits for it.
    auto release = std::make_shared<Gate>();
    std::atomic<bool> ran{false};
    ASSERT_TRUE(kept->addTask([release, &ran] {
        release->wait();
        ran = true;
    }));
    auto shutdown = std::async(std::launch::async, [] { manager()->waitAllQueues(); });
    EXPECT_EQ(shutdown.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "the shutdown returned before the work of a registered queue ran";
    release->open();
    ASSERT_EQ(shutdown.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(ran.load());
    EXPECT_EQ(manager()->registeredCount(), 0u);
}

// Making a global queue registers it while the manager's lock is already
// held on the same thread.
TEST(QueueRegistry, RegisteringUnderTheManagersOwnLockDoesNotBlock) {
    manager()->waitAllQueues();
    const auto ownClass = static_cast<HXQualityOfService>(41);
    HXTaskQueue* made = nullptr;
    // If registration tried to take a non-recursive lock again, this call would never return and
    // the deadline would fail the test.
    ASSERT_TRUE(finishesWithin([&] { made = manager()->globalQueue(ownClass); }));
    ASSERT_NE(made, nullptr);
    // The count of 1 shows that globalQueue created and registered a queue, rather than returning
    // one without an entry.
    EXPECT_EQ(manager()->registeredCount(), 1u);
    ASSERT_TRUE(finishesWithin([] { manager()->waitAllQueues(); }));
    EXPECT_EQ(manager()->registeredCount(), 0u);
}
