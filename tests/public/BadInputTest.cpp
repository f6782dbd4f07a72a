// Bad input at the interface: empty pointers and functions, values outside
// the quality-of-service classes, worker counts below one, tasks handed over
// twice or in the wrong state, and dependency cycles. Each is refused with
// false and changes nothing, or is accepted the documented way; none may
// crash, hang, run work twice or leave a queue busy.

#include <CrvHxDispatch.h>
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QueueFixtures.h"
#include "TestSupport.h"

using namespace Corvane::Halvern::Foundation;
using CrvHxTest::defaultWorkerCount;
using CrvHxTest::eventually;
using CrvHxTest::finishesWithin;
using CrvHxTest::Gate;
using CrvHxTest::ProbeTask;

namespace {

class BadInput : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(finishesWithin([] { dispatchSafeShutdown(); })); }
    void TearDown() override { EXPECT_TRUE(finishesWithin([] { dispatchSafeShutdown(); })); }
};

// Waits for a queue with the deadline; a queue that never becomes idle fails
// the test instead of hanging it.
bool becomesIdle(const std::shared_ptr<HXTaskQueue>& queue) {
    return finishesWithin([queue] { queue->waitTillFinished(); });
}

// --- empty pointers and empty functions ----------------------------------

TEST_F(BadInput, EmptyPointersAndFunctionsAreRefusedWhereverTheyAreAccepted) {
    auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 2);
    auto task = std::make_shared<ProbeTask>();
    const std::shared_ptr<HXTask> noTask;
    const std::function<void()> noFunction;
    struct Row {
        const char* file;
        int line;
        const char* call;
        std::function<bool()> refused; // runs the call; true when it returned false
    };
    const Row rows[] = {
        {__FILE__, __LINE__, "addTask(empty task)", [&] { return !queue->addTask(noTask); }},
        {__FILE__, __LINE__, "addTask(empty function)", [&] { return !queue->addTask(noFunction); }},
        {__FILE__, __LINE__, "dispatchAsync(empty task)", [&] { return !dispatchAsync(noTask, HXQualityOfService::Normal); }},
        {__FILE__, __LINE__, "dispatchAsync(empty function)", [&] { return !dispatchAsync(noFunction, HXQualityOfService::High); }},
        {__FILE__, __LINE__, "dispatchSync(empty task)", [&] { return !dispatchSync(noTask, HXQualityOfService::Low); }},
        {__FILE__, __LINE__, "dispatchSync(empty function)", [&] { return !dispatchSync(noFunction, HXQualityOfService::Idle); }},
        {__FILE__, __LINE__, "addDependency(empty task)", [&] { return !task->addDependency(noTask); }},
        {__FILE__, __LINE__, "removeDependency(nullptr)", [&] { return !task->removeDependency(nullptr); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.file << ":" << row.line << " " << row.call);
        bool refused = false;
        // A refusal returns at once: the sync dispatches must not wait for
        // anything.
        ASSERT_TRUE(finishesWithin([&] { refused = row.refused(); }));
        EXPECT_TRUE(refused);
    }
    // Nothing changed: the queue is idle, and the task has no dependency and
    // was never listed, so it runs on this thread.
    EXPECT_TRUE(becomesIdle(queue));
    EXPECT_TRUE(task->run());
    EXPECT_EQ(task->runs(), 1);
}

TEST_F(BadInput, NullRemovalLeavesARealDependencyPending) {
    auto dependency = std::make_shared<ProbeTask>();
    auto task = std::make_shared<ProbeTask>();
    ASSERT_TRUE(task->addDependency(dependency));
    EXPECT_FALSE(task->removeDependency(nullptr));
    EXPECT_FALSE(task->run()) << "the dependency must still hold the task back";
    EXPECT_TRUE(task->removeDependency(dependency.get()));
    EXPECT_TRUE(task->run());
    EXPECT_EQ(dependency->runs(), 0);
}

TEST_F(BadInput, BlockOfAnEmptyFunctionIsATaskThatDoesNothing) {
    auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 1);
    auto onHost = std::make_shared<HXTaskBlock>(std::function<void()>());
    EXPECT_TRUE(onHost->run());
    EXPECT_EQ(onHost->getTaskState(), HXTaskState::Finished);

    auto queued = std::make_shared<HXTaskBlock>(std::function<void()>());
    ASSERT_TRUE(queue->addTask(queued));
    EXPECT_TRUE(becomesIdle(queue));
    EXPECT_EQ(queued->getTaskState(), HXTaskState::Finished);

    auto dispatched = std::make_shared<HXTaskBlock>(std::function<void()>());
    bool ok = false;
    ASSERT_TRUE(finishesWithin([&] { ok = dispatchSync(dispatched, HXQualityOfService::Low); }));
    EXPECT_TRUE(ok);
    EXPECT_EQ(dispatched->getTaskState(), HXTaskState::Finished);

    // As a dependency it releases its dependent like any task.
    auto dependency = std::make_shared<HXTaskBlock>(std::function<void()>());
    auto dependent = std::make_shared<ProbeTask>();
    ASSERT_TRUE(dependent->addDependency(dependency));
    ASSERT_TRUE(queue->addTask(dependent));
    ASSERT_TRUE(queue->addTask(dependency));
    EXPECT_TRUE(becomesIdle(queue));
    EXPECT_EQ(dependent->runs(), 1);
}

// --- quality-of-service values outside the four classes ------------------

class OutOfRangeClass : public BadInput, public ::testing::WithParamInterface<std::int32_t> {};

TEST_P(OutOfRangeClass, QueuesAndDispatchOfTheValueRunWork) {
    const auto qualityOfService = static_cast<HXQualityOfService>(GetParam());
    const auto caller = std::this_thread::get_id();

    auto queue = HXTaskQueue::createQueue(qualityOfService, 2);
    ASSERT_TRUE(queue);
    EXPECT_EQ(queue->getQualityOfService(), qualityOfService);
    EXPECT_EQ(queue->getConcurrencyCount(), 2);
    auto task = std::make_shared<ProbeTask>();
    ASSERT_TRUE(queue->addTask(task));
    EXPECT_TRUE(becomesIdle(queue));
    EXPECT_EQ(task->runs(), 1);
    EXPECT_NE(task->ranOn(), caller);

    // Its own global queue: made on first use, kept until the shutdown, and
    // neither the Normal one nor that of another value.
    HXTaskQueue* global = HXTaskQueue::getGlobalQueue(qualityOfService);
    ASSERT_NE(global, nullptr);
    EXPECT_EQ(global, HXTaskQueue::getGlobalQueue(qualityOfService));
    EXPECT_EQ(global->getQualityOfService(), qualityOfService);
    EXPECT_NE(global, HXTaskQueue::getGlobalQueue(HXQualityOfService::Normal));
    const auto other = static_cast<HXQualityOfService>(GetParam() == 7 ? 8 : 7);
    EXPECT_NE(global, HXTaskQueue::getGlobalQueue(other));

    std::atomic<int> asyncRuns{0};
    std::thread::id syncThread;
    bool sync = false;
    ASSERT_TRUE(dispatchAsync([&asyncRuns] { ++asyncRuns; }, qualityOfService));
    ASSERT_TRUE(dispatchAsync(std::static_pointer_cast<HXTask>(std::make_shared<HXTaskBlock>([&asyncRuns] { ++asyncRuns; })),
                              qualityOfService));
    ASSERT_TRUE(finishesWithin([&] { sync = dispatchSync([&] { syncThread = std::this_thread::get_id(); }, qualityOfService); }));
    EXPECT_TRUE(sync);
    EXPECT_NE(syncThread, caller);
    ASSERT_TRUE(finishesWithin([] { dispatchSafeShutdown(); }));
    EXPECT_EQ(asyncRuns.load(), 2);
}

INSTANTIATE_TEST_SUITE_P(Values, OutOfRangeClass, ::testing::Values(4, 7, -1, INT32_MAX, INT32_MIN),
                         [](const ::testing::TestParamInfo<std::int32_t>& info) {
                             switch (info.param) {
                             case -1: return std::string("MinusOne");
                             case INT32_MAX: return std::string("Int32Max");
                             case INT32_MIN: return std::string("Int32Min");
                             default: return "Value" + std::to_string(info.param);
                             }
                         });

// --- worker counts below one ----------------------------------------------

TEST_F(BadInput, WorkerCountsBelowOneGiveTheDefaultAndRunWork) {
    const int counts[] = {0, -1, INT_MIN};
    for (int count : counts) {
        SCOPED_TRACE(testing::Message() << "count " << count);
        auto queue = HXTaskQueue::createQueue(HXQualityOfService::Low, count);
        ASSERT_TRUE(queue);
        EXPECT_EQ(queue->getConcurrencyCount(), defaultWorkerCount());
        std::atomic<int> ran{0};
        for (int i = 0; i < 64; ++i) {
            ASSERT_TRUE(queue->addTask([&ran] { ++ran; }));
        }
        EXPECT_TRUE(becomesIdle(queue));
        EXPECT_EQ(ran.load(), 64);
    }
}

// --- a task handed over twice -----------------------------------------------

// Added twice to one queue, ready at once or released later by a dependency:
// it runs once, and the queue still becomes idle. Repeated, since the second
// announcement races the first one's run.
TEST_F(BadInput, TaskAddedTwiceToOneQueueRunsOnceAndTheQueueBecomesIdle) {
    auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 4);
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        auto ready = std::make_shared<ProbeTask>();
        const bool first = queue->addTask(ready);
        const bool second = queue->addTask(ready);
        EXPECT_TRUE(first);
        // The second add is accepted while the task is NotStarted and refused
        // once a worker has started it; either way it must not run twice.
        (void)second;

        auto dependency = std::make_shared<ProbeTask>();
        auto held = std::make_shared<ProbeTask>();
        ASSERT_TRUE(held->addDependency(dependency));
        EXPECT_TRUE(queue->addTask(held));
        EXPECT_TRUE(queue->addTask(held)) << "a NotStarted task held back by a dependency";
        ASSERT_TRUE(dependency->run());

        ASSERT_TRUE(becomesIdle(queue));
        EXPECT_EQ(ready->runs(), 1);
        EXPECT_EQ(held->runs(), 1);
    }
}

// Added to two queues: it leaves the first at once, so the first becomes idle
// while the task is still held back, and it runs once, on the second.
TEST_F(BadInput, TaskAddedToASecondQueueLeavesTheFirstAndRunsOnceOnTheSecond) {
    auto first = HXTaskQueue::createQueue(HXQualityOfService::Normal, 2);
    auto second = HXTaskQueue::createQueue(HXQualityOfService::Low, 1);
    CrvHxTest::ThreadRecord secondWorker;
    ASSERT_TRUE(second->addTask([&secondWorker] { secondWorker.record(); }));
    ASSERT_TRUE(becomesIdle(second));
    ASSERT_EQ(secondWorker.threads().size(), 1u);
    const std::thread::id secondThread = *secondWorker.threads().begin();

    auto dependency = std::make_shared<ProbeTask>();
    auto task = std::make_shared<ProbeTask>();
    ASSERT_TRUE(task->addDependency(dependency));
    ASSERT_TRUE(first->addTask(task));
    ASSERT_TRUE(second->addTask(task));
    EXPECT_TRUE(becomesIdle(first)) << "the first queue still counts the task that moved";
    EXPECT_EQ(task->getTaskState(), HXTaskState::NotStarted);
    ASSERT_TRUE(dependency->run());
    EXPECT_TRUE(becomesIdle(second));
    EXPECT_EQ(task->runs(), 1);
    EXPECT_EQ(task->ranOn(), secondThread);
    EXPECT_TRUE(becomesIdle(first));

    // Ready when added to both: whichever queue runs it, it runs once and
    // both become idle.
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        auto ready = std::make_shared<ProbeTask>();
        EXPECT_TRUE(first->addTask(ready));
        (void)second->addTask(ready); // refused if a worker of the first already started it
        ASSERT_TRUE(becomesIdle(first));
        ASSERT_TRUE(becomesIdle(second));
        EXPECT_EQ(ready->runs(), 1);
    }
}

// --- tasks in the wrong state -------------------------------------------------

TEST_F(BadInput, RunningAndFinishedTasksAreRefusedEverywhere) {
    auto home = HXTaskQueue::createQueue(HXQualityOfService::Normal, 1);
    auto other = HXTaskQueue::createQueue(HXQualityOfService::High, 1);
    Gate started;
    Gate release;
    auto task = std::make_shared<ProbeTask>([&] {
        started.open();
        ASSERT_TRUE(release.wait());
    });
    ASSERT_TRUE(home->addTask(task));
    ASSERT_TRUE(started.wait());
    ASSERT_EQ(task->getTaskState(), HXTaskState::Running);

    struct Row {
        const char* file;
        int line;
        const char* call;
        std::function<bool()> accepted;
    };
    const Row rows[] = {
        {__FILE__, __LINE__, "addTask to another queue", [&] { return other->addTask(task); }},
        {__FILE__, __LINE__, "addTask to its own queue", [&] { return home->addTask(task); }},
        {__FILE__, __LINE__, "dispatchAsync", [&] { return dispatchAsync(task, HXQualityOfService::Normal); }},
        {__FILE__, __LINE__, "dispatchSync", [&] { return dispatchSync(task, HXQualityOfService::Low); }},
        {__FILE__, __LINE__, "run on this thread", [&] { return task->run(); }},
    };
    for (const char* state : {"Running", "Finished"}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(testing::Message() << row.file << ":" << row.line << " " << row.call << " while " << state);
            bool accepted = true;
            // Refused at once: a sync dispatch of a refused task waits for
            // nothing.
            ASSERT_TRUE(finishesWithin([&] { accepted = row.accepted(); }));
            EXPECT_FALSE(accepted);
            // The other queue took nothing, so it stays idle.
            EXPECT_TRUE(becomesIdle(other));
        }
        if (std::string(state) == "Running") {
            release.open();
            ASSERT_TRUE(becomesIdle(home));
            ASSERT_EQ(task->getTaskState(), HXTaskState::Finished);
        }
    }
    EXPECT_TRUE(becomesIdle(home));
    EXPECT_EQ(task->runs(), 1);
}

// --- dependency cycles --------------------------------------------------------

TEST_F(BadInput, TaskIsRefusedAsItsOwnDependencyAndStaysUsable) {
    auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 2);
    auto task = std::make_shared<ProbeTask>();
    auto dependent = std::make_shared<ProbeTask>();
    ASSERT_TRUE(dependent->addDependency(task));
    // Refused whether or not the task has other dependencies or dependents.
    EXPECT_FALSE(task->addDependency(task));
    EXPECT_FALSE(dependent->addDependency(dependent));
    // Nothing was recorded: there is nothing to strike out, and both start
    // as soon as what they really wait for lets them.
    EXPECT_FALSE(task->removeDependency(task.get()));
    EXPECT_FALSE(dependent->removeDependency(dependent.get()));
    ASSERT_TRUE(queue->addTask(dependent));
    ASSERT_TRUE(queue->addTask(task));
    EXPECT_TRUE(becomesIdle(queue));
    EXPECT_EQ(task->runs(), 1);
    EXPECT_EQ(dependent->runs(), 1);
}

// A cycle of three in a queue: nothing starts; removing one edge releases the
// whole chain in order.
TEST_F(BadInput, CycleInAQueueRunsInOrderOnceAnEdgeIsRemoved) {
    auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 3);
    std::vector<std::shared_ptr<ProbeTask>> tasks;
    std::atomic<int> order{0};
    std::atomic<int> position[3] = {{-1}, {-1}, {-1}};
    for (int i = 0; i < 3; ++i) {
        tasks.push_back(std::make_shared<ProbeTask>([&order, &position, i] { position[i] = order++; }));
    }
    // 1 waits for 0, 2 for 1, 0 for 2.
    ASSERT_TRUE(tasks[1]->addDependency(tasks[0]));
    ASSERT_TRUE(tasks[2]->addDependency(tasks[1]));
    ASSERT_TRUE(tasks[0]->addDependency(tasks[2]));
    for (const auto& task : tasks) {
        ASSERT_TRUE(queue->addTask(task));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (const auto& task : tasks) {
        EXPECT_EQ(task->getTaskState(), HXTaskState::NotStarted);
    }
    EXPECT_TRUE(tasks[0]->removeDependency(tasks[2].get()));
    EXPECT_TRUE(becomesIdle(queue));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(tasks[static_cast<std::size_t>(i)]->runs(), 1);
        EXPECT_EQ(position[i].load(), i);
    }
}

// A cycle of two, one of them queued and the other held only here: dropping
// the unqueued one releases the queued one.
TEST_F(BadInput, CycleIsReleasedByDestroyingOneOfItsTasks) {
    auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 1);
    auto queued = std::make_shared<ProbeTask>();
    auto held = std::make_shared<ProbeTask>();
    ASSERT_TRUE(queued->addDependency(held));
    ASSERT_TRUE(held->addDependency(queued));
    ASSERT_TRUE(queue->addTask(queued));
    std::weak_ptr<HXTask> watch = held;
    held.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(becomesIdle(queue));
    EXPECT_EQ(queued->runs(), 1);
}

} // namespace
