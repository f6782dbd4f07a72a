/*
 * Exercises tasks and queues through the public interface, with work run by queue workers, by the
 * test's own thread and by other host threads. HostTask leaves its results in plain fields, so a
 * test may read them only after waiting for the task or after running it on the same thread.
 * RunOrder collects names under a lock to show in which order tasks ran. Gates hold a function in
 * the middle of its run, which gives a test time to look at states and reference counts that would
 * otherwise pass too quickly.
 */
#include <CrvHxDispatch.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

using namespace Corvane::Halvern::Foundation;
using CrvHxTest::finishesWithin;
using CrvHxTest::kDeadline;

namespace {

// A task written the way a host writes one: a subclass with its own data.
class HostTask : public HXTask {
public:
    explicit HostTask(int value) : value(value) {}
    int result = 0; // plain: written by main(), read after a wait
    std::thread::id ranOn;

protected:
    void main() override {
        ranOn = std::this_thread::get_id();
        result = value * 2;
    }

private:
    const int value;
};

// Appends names in the order the tasks ran.
class RunOrder {
public:
    // The returned function keeps a pointer to this object, so the RunOrder must outlive every
    // task that holds one. The name is copied into it.
    std::function<void()> recorder(std::string name) {
        return [this, name] {
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(name);
        };
    }
    // Returns a copy made under the lock, so a recorder running later cannot change what the
    // caller compares.
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> lock(mutex);
        return order;
    }

private:
    std::mutex mutex;
    std::vector<std::string> order;
};

} // namespace

TEST(TaskPublic, HostSubclassRunsOnAWorkerAndAWaiterOnAnotherThreadSeesItsWrites) {
    auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 2);
    auto task = std::make_shared<HostTask>(21);
    ASSERT_TRUE(queue->addTask(task));

    int seen = 0;
    EXPECT_TRUE(finishesWithin([&] {
        task->waitTillFinished();
        seen = task->result;
    }));
    EXPECT_EQ(seen, 42);
    EXPECT_EQ(task->getTaskState(), HXTaskState::Finished);
    EXPECT_NE(task->ranOn, std::this_thread::get_id());
    // A finished task refuses to run again, so main() cannot overwrite the result.
    EXPECT_FALSE(task->run());
}

TEST(TaskPublic, QueuedBlockStartsOnlyAfterEveryDependencyFinished) {
    auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 2);
    RunOrder order;
    CrvHxTest::Gate release;
    // Holds one of the two workers until the gate opens, leaving the other free for "second". The
    // gate opens only after "second" has finished, which fixes the expected order of the names.
    auto first = std::make_shared<HXTaskBlock>([&] {
        release.wait();
        order.recorder("first")();
    });
    auto second = std::make_shared<HXTaskBlock>(order.recorder("second"));
    auto last = std::make_shared<HXTaskBlock>(order.recorder("last"));
    ASSERT_TRUE(last->addDependency(first));
    ASSERT_TRUE(last->addDependency(second));

    // The dependent is queued first; it must still run last.
    ASSERT_TRUE(queue->addTask(last));
    ASSERT_TRUE(queue->addTask(second));
    ASSERT_TRUE(queue->addTask(first));
    ASSERT_TRUE(CrvHxTest::eventually([&] { return second->getTaskState() == HXTaskState::Finished; }));
    // One of the two dependencies is finished and the other is held, so the task must still be
    // waiting.
    EXPECT_EQ(last->getTaskState(), HXTaskState::NotStarted);
    release.open();

    EXPECT_TRUE(finishesWithin([&] { last->waitTillFinished(); }));
    EXPECT_EQ(order.get(), (std::vector<std::string>{"second", "first", "last"}));
}

TEST(TaskPublic, DestroyingOrRemovingADependencyReleasesAQueuedTask) {
    auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 1);
    for (const bool destroy : {true, false}) {
        SCOPED_TRACE(destroy ? "destroyed" : "removed");
        std::atomic<bool> dependencyRan{false};
        auto dependency = std::make_shared<HXTaskBlock>([&] { dependencyRan = true; });
        auto task = std::make_shared<HostTask>(5);
        ASSERT_TRUE(task->addDependency(dependency));
        ASSERT_TRUE(queue->addTask(task));
        EXPECT_EQ(task->getTaskState(), HXTaskState::NotStarted);

        if (destroy) {
            // Drops the test's only reference. The block goes without having run, and the wait
            // below ends only if the queued task neither keeps its dependency alive nor goes on
            // waiting for it.
            dependency.reset();
        } else {
            EXPECT_TRUE(task->removeDependency(dependency.get()));
        }
        EXPECT_TRUE(finishesWithin([&] { task->waitTillFinished(); }));
        EXPECT_EQ(task->result, 10);
        EXPECT_FALSE(dependencyRan.load());
    }
}

TEST(TaskPublic, TasksRunOnTheHostsOwnThreadFollowTheSameRules) {
    auto dependency = std::make_shared<HXTaskBlock>([] {});
    auto task = std::make_shared<HostTask>(1);
    EXPECT_FALSE(task->addDependency(nullptr));
    ASSERT_TRUE(task->addDependency(dependency));

    // With a dependency open, run() returns false at once instead of waiting, and leaves the task
    // NotStarted so that a later call can succeed.
    EXPECT_FALSE(task->run());
    EXPECT_EQ(task->getTaskState(), HXTaskState::NotStarted);
    EXPECT_TRUE(dependency->run());
    EXPECT_TRUE(task->run());
    EXPECT_EQ(task->ranOn, std::this_thread::get_id());
    EXPECT_EQ(task->result, 2);
    EXPECT_FALSE(task->run());

    // Waiting for a task that another host thread runs.
    CrvHxTest::Gate started;
    CrvHxTest::Gate release;
    auto slow = std::make_shared<HXTaskBlock>([&] {
        started.open();
        release.wait();
    });
    std::thread runner([&] { EXPECT_TRUE(slow->run()); });
    ASSERT_TRUE(started.wait());
    // The gate above has shown that the function is already running, so this waits for a task in
    // progress. The timeout below shows that the wait really blocks.
    auto waited = std::async(std::launch::async, [&] { slow->waitTillFinished(); });
    EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    release.open();
    EXPECT_EQ(waited.wait_for(kDeadline), std::future_status::ready);
    runner.join();
    EXPECT_EQ(slow->getTaskState(), HXTaskState::Finished);
}

TEST(TaskPublic, FunctionsGivenAsTemporariesAreTakenOverNotCopied) {
    // What the function captured is held once, by the library's copy, while
    // the work waits; the caller's object was moved from. It runs as a copy
    // would, and the capture goes when the work is done with.
    auto token = std::make_shared<int>(0);
    std::function<void()> work = [token] { ++*token; };
    // Two references exist before the move, token and the capture in work. A copy would make
    // three, a move leaves two.
    auto block = std::make_shared<HXTaskBlock>(std::move(work));
    EXPECT_EQ(token.use_count(), 2) << "the block must hold the only other reference";
    ASSERT_TRUE(block->run());
    EXPECT_EQ(*token, 1);
    block.reset();
    EXPECT_EQ(token.use_count(), 1);

    auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 1);
    CrvHxTest::Gate started;
    CrvHxTest::Gate release;
    // Occupies the queue's only worker, so the next function has to stay in the queue while its
    // references are counted.
    ASSERT_TRUE(queue->addTask([&started, &release] {
        started.open();
        release.wait();
    }));
    ASSERT_TRUE(started.wait());
    // Assigning gives the moved-from function object a new target, so it can be used again.
    work = [token] { ++*token; };
    ASSERT_TRUE(queue->addTask(std::move(work)));
    EXPECT_EQ(token.use_count(), 2) << "the queue must hold the only other reference while the function waits";
    release.open();
    ASSERT_TRUE(finishesWithin([&queue] { queue->waitTillFinished(); }));
    EXPECT_EQ(*token, 2);
    // The copy goes on the worker just after the queue counted it out.
    EXPECT_TRUE(CrvHxTest::eventually([&token] { return token.use_count() == 1; }));

    work = [token] { ++*token; };
    ASSERT_TRUE(dispatchAsync(std::move(work), HXQualityOfService::Normal));
    // The shutdown waits until the function has run, but its capture may be released slightly
    // later, hence the polling below.
    ASSERT_TRUE(finishesWithin([] { dispatchSafeShutdown(); }));
    EXPECT_EQ(*token, 3);
    EXPECT_TRUE(CrvHxTest::eventually([&token] { return token.use_count() == 1; }));

    // An empty function is refused by every form, as before.
    EXPECT_FALSE(queue->addTask(std::function<void()>()));
    EXPECT_FALSE(dispatchAsync(std::function<void()>(), HXQualityOfService::Normal));
}
