/*
 * Puts a hundred functions on a queue made with a concurrency of two and checks that all of them
 * ran, none on the thread that queued them.
 */
#include <CrvHxDispatch.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace Corvane::Halvern::Foundation;

TEST(PublicSmoke, QueueRunsFunctionsOnItsWorkers) {
    auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 2);
    std::atomic<int> ran{0};
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> onCaller{false};
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(queue->addTask([&] {
            if (std::this_thread::get_id() == caller) {
                onCaller = true;
            }
            ++ran;
        }));
    }
    // The checks need this wait, since addTask can return before its function has run.
    queue->waitTillFinished();
    EXPECT_EQ(ran.load(), 100);
    EXPECT_FALSE(onCaller.load());
}
