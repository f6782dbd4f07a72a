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
} // namespace

TEST(QueueManager, GlobalQueueWorkerCountFollowsHardwareThreads) {
    struct Row {
        unsigned hardwareThreads;
        int workers;
    };
    const Row rows[] = {{0, 1}, {1, 1}, {2, 1}, {5, 1}, {6, 2}, {8, 2}, {9, 2},
                        {12, 3}, {16, 4}, {24, 6}, {32, 8}, {64, 16}};
    for (const Row& row : rows) {
        EXPECT_EQ(HXTaskQueueManager::globalQueueWorkerCount(row.hardwareThreads), row.workers)
            << "hardware threads: " << row.hardwareThreads;
    }
}

TEST(QueueManager, ConcurrentCallersShareOneManager) {
    constexpr int kThreads = 16;
    StartLine start(kThreads);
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
    ASSERT_TRUE(finishesWithin([&] { made = manager()->globalQueue(ownClass, &HXTaskQueue::createQueue); }));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(manager()->registeredCount(), 1u);
    ASSERT_TRUE(finishesWithin([] { manager()->waitAllQueues(); }));
    EXPECT_EQ(manager()->registeredCount(), 0u);
}
