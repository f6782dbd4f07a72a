// The waits of futures, task groups and parallel loops are waits of the
// library: a task that waits so for work queued behind it on its own queue,
// while every worker of that queue waits too, has that work rescued by the
// queue's monitor at once, not at its next 200 ms pass. Each round uses a
// new queue (or, for the global queue, a new one after a shutdown), whose
// monitor passes first a whole period after the queue was made, so a rescue
// left to the pass would take about 200 ms every round. The bound is on the
// median of the rounds, generous on purpose: a few rounds slowed down by a
// loaded machine do not decide; completion itself holds whatever the timing.

#include <CrvHxDispatch.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <vector>

#include "QueueFixtures.h"
#include "TestSupport.h"

using namespace Corvane::Halvern::Foundation;
using CrvHxTest::DeadlineBarrier;
using CrvHxTest::finishesWithin;

namespace {

enum class Wait { FutureGet, FutureWait, GroupWait, GroupDestructor, MoveOnlyDispatchSync, ParallelFor };

// What a task does that waits for work it queued behind itself, in the way
// of `wait`; `queue` is the task's own queue (null: the Normal global
// queue). True when the awaited work ran.
bool waitBehindItself(Wait wait, const std::shared_ptr<HXTaskQueue>& queue) {
    std::atomic<int> ran{0};
    switch (wait) {
    case Wait::FutureGet:
        return (queue ? queue->addFuture([] { return 1; }) : dispatchFuture([] { return 1; }, HXQualityOfService::Normal))
                   .get() == 1;
    case Wait::FutureWait: {
        HXFuture<void> future = queue ? queue->addFuture([&ran] { ++ran; })
                                      : dispatchFuture([&ran] { ++ran; }, HXQualityOfService::Normal);
        future.wait();
        break;
    }
    case Wait::GroupWait: {
        HXTaskGroup group = queue ? HXTaskGroup(queue) : HXTaskGroup(HXQualityOfService::Normal);
        (void)group.add([&ran] { ++ran; });
        group.wait();
        break;
    }
    case Wait::GroupDestructor: {
        auto group = queue ? std::make_unique<HXTaskGroup>(queue) : std::make_unique<HXTaskGroup>(HXQualityOfService::Normal);
        (void)group->add([&ran] { ++ran; });
        group.reset();
        break;
    }
    case Wait::MoveOnlyDispatchSync:
        (void)dispatchSync([token = std::make_unique<int>(1), &ran] { ran += *token; }, HXQualityOfService::Normal);
        break;
    case Wait::ParallelFor:
        parallelFor(0, 1000, [&ran](std::size_t) { ++ran; });
        return ran.load() == 1000;
    }
    return ran.load() == 1;
}

struct Row {
    const char* file;
    int line;
    Wait wait;
    bool global; // on the global queue, every worker holding such a task; else a one-worker queue
    const char* name;
};

} // namespace

TEST(PromptWait, AWaitOnAWorkerForWorkBehindItIsRescuedWellWithinAMonitorPeriod) {
    const Row rows[] = {
        {__FILE__, __LINE__, Wait::FutureGet, false, "HXFuture::get, own queue"},
        {__FILE__, __LINE__, Wait::FutureWait, false, "HXFuture::wait, own queue"},
        {__FILE__, __LINE__, Wait::GroupWait, false, "HXTaskGroup::wait, own queue"},
        {__FILE__, __LINE__, Wait::GroupDestructor, false, "~HXTaskGroup, own queue"},
        {__FILE__, __LINE__, Wait::FutureGet, true, "HXFuture::get, global queue"},
        {__FILE__, __LINE__, Wait::GroupWait, true, "HXTaskGroup::wait, global queue"},
        {__FILE__, __LINE__, Wait::MoveOnlyDispatchSync, true, "dispatchSync of a move-only callable, global queue"},
        {__FILE__, __LINE__, Wait::ParallelFor, true, "parallelFor, global queue"},
    };
    constexpr int rounds = 7;
    constexpr double boundMilliseconds = 150;
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.file << ":" << row.line << " " << row.name);
        std::vector<double> taken;
        for (int round = 0; round < rounds; ++round) {
            dispatchSafeShutdown(); // the next dispatch makes a new global queue
            const std::shared_ptr<HXTaskQueue> queue =
                row.global ? nullptr : HXTaskQueue::createQueue(HXQualityOfService::Normal, 1);
            const int workers = row.global ? HXTaskQueue::getGlobalQueue(HXQualityOfService::Normal)->getConcurrencyCount() : 1;
            // Every worker holds a task before any of them waits, so the
            // work they queue can only run on a helper.
            DeadlineBarrier everyWorkerBusy(workers);
            std::atomic<int> completed{0};
            const std::weak_ptr<HXTaskQueue> own = queue;
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < workers; ++i) {
                auto task = [&, own, wait = row.wait] {
                    EXPECT_TRUE(everyWorkerBusy.arriveAndWait());
                    completed += waitBehindItself(wait, own.lock()) ? 1 : 0;
                };
                ASSERT_TRUE(queue ? queue->addTask(task) : dispatchAsync(task, HXQualityOfService::Normal));
            }
            ASSERT_TRUE(finishesWithin([&queue] {
                (queue ? queue.get() : HXTaskQueue::getGlobalQueue(HXQualityOfService::Normal))->waitTillFinished();
            })) << "round " << round;
            taken.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            EXPECT_EQ(completed.load(), workers) << "round " << round;
        }
        std::ostringstream all;
        for (const double each : taken) {
            all << " " << each;
        }
        std::sort(taken.begin(), taken.end());
        EXPECT_LT(taken[rounds / 2], boundMilliseconds) << "rounds took (ms):" << all.str();
    }
    dispatchSafeShutdown();
}
