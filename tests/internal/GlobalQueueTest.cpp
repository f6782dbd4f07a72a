#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "HXDispatch.h"
#include "HXTaskBlock.h"
#include "HXTaskQueue.h"
#include "TestSupport.h"
#include "foundation/HXTaskQueueManager.h"

using namespace Corvane::Halvern::Foundation;

namespace {

class GlobalQueueTest : public ::testing::Test {
protected:
    void SetUp() override { dispatchSafeShutdown(); }
    void TearDown() override { dispatchSafeShutdown(); }
    static std::shared_ptr<HXTaskQueueManager> manager() { return HXTaskQueueManager::instance(); }
    // A thread running dispatchSafeShutdown, returned once it is blocked in
    // the wait for a queue. If it never blocks, the test fails here and the
    // thread is joined (after whatever it waited for), so nothing is returned.
    static std::thread startWaitingShutdown() {
        std::promise<std::thread::id> shutdownId;
        std::thread shutdown([&shutdownId] {
            shutdownId.set_value(std::this_thread::get_id());
            dispatchSafeShutdown();
        });
        const std::vector<std::thread::id> waiting{shutdownId.get_future().get()};
        const bool blocked = CrvHxTest::eventually([&] { return manager()->areThreadsWaiting(waiting); });
        EXPECT_TRUE(blocked) << "the shutdown never waited";
        if (!blocked) {
            shutdown.join();
            return std::thread();
        }
        return shutdown;
    }
};

TEST_F(GlobalQueueTest, LiveQueueIsSizedFromThisMachine) {
    HXTaskQueue* queue = HXTaskQueue::getGlobalQueue(HXQualityOfService::Normal);
    ASSERT_NE(queue, nullptr);
    EXPECT_EQ(queue->getConcurrencyCount(),
              HXTaskQueueManager::globalQueueWorkerCount(std::thread::hardware_concurrency()));
    EXPECT_EQ(queue, HXTaskQueue::getGlobalQueue(HXQualityOfService::Normal));
}

TEST_F(GlobalQueueTest, EachClassAndOutOfRangeValueHasItsOwnQueue) {
    const auto odd = static_cast<HXQualityOfService>(7);
    HXTaskQueue* high = HXTaskQueue::getGlobalQueue(HXQualityOfService::High);
    HXTaskQueue* low = HXTaskQueue::getGlobalQueue(HXQualityOfService::Low);
    HXTaskQueue* seven = HXTaskQueue::getGlobalQueue(odd);
    EXPECT_NE(high, low);
    EXPECT_NE(high, seven);
    EXPECT_NE(low, seven);
    EXPECT_EQ(high->getQualityOfService(), HXQualityOfService::High);
    EXPECT_EQ(low->getQualityOfService(), HXQualityOfService::Low);
    EXPECT_EQ(seven->getQualityOfService(), odd);
}

TEST_F(GlobalQueueTest, ConcurrentFirstRequestsGetOneQueue) {
    constexpr int threads = 16;
    std::vector<HXTaskQueue*> seen(threads, nullptr);
    std::atomic<bool> go{false};
    std::vector<std::thread> askers;
    for (int i = 0; i < threads; ++i) {
        askers.emplace_back([&, i] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            seen[i] = HXTaskQueue::getGlobalQueue(HXQualityOfService::Low);
        });
    }
    go = true;
    for (auto& asker : askers) {
        asker.join();
    }
    EXPECT_EQ(std::set<HXTaskQueue*>(seen.begin(), seen.end()).size(), 1u);
    EXPECT_NE(seen[0], nullptr);
}

TEST_F(GlobalQueueTest, EmptyInputIsRefusedAndOnlyTheTaskOverloadMakesTheQueue) {
    EXPECT_FALSE(dispatchAsync(std::function<void()>(), HXQualityOfService::Idle));
    EXPECT_FALSE(dispatchSync(std::function<void()>(), HXQualityOfService::Idle));
    EXPECT_FALSE(manager()->hasGlobalQueue(HXQualityOfService::Idle));

    EXPECT_FALSE(dispatchAsync(std::shared_ptr<HXTask>(), HXQualityOfService::Idle));
    EXPECT_TRUE(manager()->hasGlobalQueue(HXQualityOfService::Idle));
    EXPECT_FALSE(dispatchSync(std::shared_ptr<HXTask>(), HXQualityOfService::Idle));
}

TEST_F(GlobalQueueTest, ShutdownForgetsEveryQueue) {
    auto held = HXTaskQueue::createQueue(HXQualityOfService::Normal, 1);
    HXTaskQueue::getGlobalQueue(HXQualityOfService::High);
    EXPECT_GE(manager()->registeredCount(), 2u);
    dispatchSafeShutdown();
    EXPECT_EQ(manager()->registeredCount(), 0u);
    EXPECT_FALSE(manager()->hasGlobalQueue(HXQualityOfService::High));
    auto later = HXTaskQueue::createQueue(HXQualityOfService::Normal, 1);
    EXPECT_EQ(manager()->registeredCount(), 1u);
}

// While a shutdown waits, a host thread's dispatch is held back until the
// shutdown has ended; a task's dispatch goes through (its queue could not
// become idle otherwise), and so does a queue the task makes, which stays
// registered for the next shutdown while the queues registered before are
// forgotten.
TEST_F(GlobalQueueTest, WhileAShutdownWaitsHostThreadsWaitAndTasksGoOn) {
    CrvHxTest::Gate proceed;
    CrvHxTest::Gate taskDispatched;
    auto before = HXTaskQueue::createQueue(HXQualityOfService::Low, 1);
    std::shared_ptr<HXTaskQueue> madeDuring;
    ASSERT_TRUE(dispatchAsync(
        [&] {
            EXPECT_TRUE(proceed.wait());
            madeDuring = HXTaskQueue::createQueue(HXQualityOfService::Low, 1);
            EXPECT_TRUE(dispatchAsync([&taskDispatched] { taskDispatched.open(); }, HXQualityOfService::Normal));
            EXPECT_TRUE(taskDispatched.wait());
        },
        HXQualityOfService::Normal));
    // Blocked in the wait for the global queue, whose task cannot go on yet.
    std::thread shutdown = startWaitingShutdown();
    ASSERT_TRUE(shutdown.joinable());
    std::atomic<bool> hostReturned{false};
    std::thread host([&] {
        EXPECT_TRUE(dispatchAsync([] {}, HXQualityOfService::High));
        hostReturned.store(true);
    });
    // Nothing can end the shutdown before the task goes on: a host dispatch
    // that returns meanwhile was not held back.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(hostReturned.load()) << "a host dispatch went through while the shutdown waited";
    proceed.open();
    ASSERT_TRUE(CrvHxTest::finishesWithin([&] {
        shutdown.join();
        host.join();
    }));
    EXPECT_TRUE(hostReturned.load());
    EXPECT_TRUE(taskDispatched.isOpen());
    // Registered now: the queue made during the wait, and the global queue
    // the host's dispatch made after it (not the queue made before it).
    EXPECT_EQ(manager()->registeredCount(), 2u);
    ASSERT_TRUE(madeDuring);
    EXPECT_TRUE(CrvHxTest::finishesWithin([] { dispatchSafeShutdown(); }));
    EXPECT_EQ(manager()->registeredCount(), 0u);
}

// A host thread that runs a task its queue still lists (it called run()
// before a worker claimed the task) is what a shutdown waiting for that queue
// waits for: the task's own dispatches go through, or the two would wait for
// each other for ever.
TEST_F(GlobalQueueTest, AHostThreadRunningAListedTaskDispatchesWhileAShutdownWaitsForIt) {
    auto queue = HXTaskQueue::createQueue(HXQualityOfService::Low, 1);
    CrvHxTest::Gate workerBusy;
    CrvHxTest::Gate releaseWorker;
    ASSERT_TRUE(queue->addTask([&] {
        workerBusy.open();
        EXPECT_TRUE(releaseWorker.wait());
    }));
    ASSERT_TRUE(workerBusy.wait());
    CrvHxTest::Gate proceed;
    std::atomic<bool> dispatched{false};
    auto listed = std::make_shared<HXTaskBlock>([&] {
        EXPECT_TRUE(proceed.wait());
        dispatched.store(dispatchAsync([] {}, HXQualityOfService::High));
    });
    ASSERT_TRUE(queue->addTask(listed)); // ready and listed; the only worker is busy
    std::thread shutdown = startWaitingShutdown();
    ASSERT_TRUE(shutdown.joinable());
    std::thread host([&] { EXPECT_TRUE(listed->run()); });
    proceed.open();
    const bool ran = CrvHxTest::eventually([&] { return listed->getTaskState() == HXTaskState::Finished; },
                                           std::chrono::seconds(10));
    releaseWorker.open();
    EXPECT_TRUE(ran) << "the host's run was held back by the shutdown that waits for it";
    ASSERT_TRUE(CrvHxTest::finishesWithin([&] {
        host.join();
        shutdown.join();
    }));
    EXPECT_TRUE(dispatched.load());
}

} // namespace
