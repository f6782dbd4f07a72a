#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "BlockingRecorder.h"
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
    // a wait (its recording observer says so; once the shutdown returns,
    // every wait it reported has ended). If it never blocks, the test fails
    // here and the thread is joined (after whatever it waited for), so
    // nothing is returned.
    static std::thread startWaitingShutdown() {
        auto recorder = std::make_shared<CrvHxTest::BlockingRecorder>();
        std::thread shutdown([recorder] {
            {
                CrvHxTest::BlockingRecorder::Installed installed(*recorder);
                dispatchSafeShutdown();
            }
            EXPECT_FALSE(recorder->isBlocked()) << "the shutdown returned without reporting the end of a wait";
        });
        const bool blocked = CrvHxTest::eventually([&recorder] { return recorder->isBlocked(); });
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

// While a shutdown waits, nobody is held back: here the awaited work needs a
// dependency that a host thread dispatches only once the shutdown waits (a
// shutdown holding host dispatches back would wait for ever). A queue made
// meanwhile, by a task or by that dispatch (its global queue), stays
// registered for the next shutdown; the queue registered before is forgotten.
TEST_F(GlobalQueueTest, WhileAShutdownWaitsHostDispatchesGoOnAndNewQueuesStayRegistered) {
    auto before = HXTaskQueue::createQueue(HXQualityOfService::Low, 1);
    std::shared_ptr<HXTaskQueue> madeDuring;
    auto dependency = std::make_shared<HXTaskBlock>(
        [&madeDuring] { madeDuring = HXTaskQueue::createQueue(HXQualityOfService::Low, 1); });
    auto dependent = std::make_shared<HXTaskBlock>([] {});
    ASSERT_TRUE(dependent->addDependency(dependency));
    ASSERT_TRUE(before->addTask(dependent)); // keeps `before` busy until the dependency has run
    std::thread shutdown = startWaitingShutdown();
    ASSERT_TRUE(shutdown.joinable());
    EXPECT_TRUE(CrvHxTest::finishesWithin([&] { EXPECT_TRUE(dispatchAsync(dependency, HXQualityOfService::Normal)); }))
        << "a host dispatch was held back while the shutdown waited";
    ASSERT_TRUE(CrvHxTest::finishesWithin([&] { shutdown.join(); }));
    EXPECT_EQ(dependent->getTaskState(), HXTaskState::Finished);
    ASSERT_TRUE(madeDuring);
    EXPECT_EQ(manager()->registeredCount(), 2u);
    EXPECT_TRUE(CrvHxTest::finishesWithin([] { dispatchSafeShutdown(); }));
    EXPECT_EQ(manager()->registeredCount(), 0u);
}

} // namespace
