#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BlockingRecorder.h"
#include "HXTaskQueue.h"
#include "TaskDoubles.h"
#include "TestSupport.h"
#include "foundation/HXWaitStripe.h"
#include "tasks/HXTaskInternals.h"

using namespace Corvane::Halvern::Foundation;
using namespace CrvHxTest;

namespace {


// A task whose main() signals that it has started and then blocks until
// released (or a deadline passes, so a failing test cannot hang).
struct HeldTask {
    // The task's function captures this and uses both gates, so a HeldTask has to stay in place
    // and outlive the run. The gates are declared before the task, so the task pointer is released
    // first on destruction.
    Gate entered;
    Gate release;
    std::shared_ptr<HXTask> task = makeTask([this] {
        entered.open();
        release.wait();
    });
};

// A type of its own lets the catch clause accept only the exception thrown by main(); any other
// runtime_error would escape and fail the test.
struct TaskFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// After a waiter failed to return in time: lets its thread go and keeps the
// task it is blocked on alive for good, so the failing test ends instead of
// destroying a task under a blocked waiter.
void abandonWaiter(std::thread& waiter, const std::shared_ptr<HXTask>& task) {
    // Destroying a std::thread that is still joinable calls std::terminate, which would end the
    // whole test program.
    waiter.detach();
    new std::shared_ptr<HXTask>(task); // deliberately leaked
}

} // namespace

TEST(Task, RunsMainOnceAndReportsStartedThenFinished) {
    auto task = makeTask();
    auto listener = std::make_shared<RecordingListener>();
    listen(*task, listener);
    EXPECT_EQ(task->getTaskState(), HXTaskState::NotStarted);

    EXPECT_TRUE(task->run());
    EXPECT_EQ(runsOf(task), 1);
    EXPECT_EQ(task->getTaskState(), HXTaskState::Finished);

    // The started event is expected with the state still NotStarted, so it is sent before the task
    // turns Running. The finished event is expected with the final state already in place.
    const auto events = listener->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event, TaskEvent::Started);
    EXPECT_EQ(events[0].task, task.get());
    EXPECT_EQ(events[0].state, HXTaskState::NotStarted);
    EXPECT_EQ(events[1].event, TaskEvent::Finished);
    EXPECT_EQ(events[1].task, task.get());
    EXPECT_EQ(events[1].state, HXTaskState::Finished);
}

TEST(Task, RefusedRunChangesNothingAndSendsNothing) {
    struct Row {
        const char* name;
        // Brings the task into the refused situation; returns the state the
        // task must keep. `held` is free for rows that need a running task.
        std::function<HXTaskState(std::shared_ptr<HXTask>&, HeldTask&, std::thread&)> prepare;
        // Run count once prepare is done, which the refused call must not raise. The held task
        // already counts 1, because its main() has been entered though it has not returned.
        int runsBefore;
    };
    // Never run, so it stays pending for the whole test.
    auto dependency = makeTask();
    const Row rows[] = {
        {"already finished",
         [](std::shared_ptr<HXTask>& task, HeldTask&, std::thread&) {
             EXPECT_TRUE(task->run());
             return HXTaskState::Finished;
         },
         1},
        {"dependency pending",
         [&](std::shared_ptr<HXTask>& task, HeldTask&, std::thread&) {
             EXPECT_TRUE(task->addDependency(dependency));
             return HXTaskState::NotStarted;
         },
         0},
        {"running on another thread",
         [](std::shared_ptr<HXTask>& task, HeldTask& held, std::thread& runner) {
             // Swaps the fresh task for the held one, so the checks in the loop look at the task
             // that is running.
             task = held.task;
             runner = std::thread([&held] { EXPECT_TRUE(held.task->run()); });
             // Without this wait the test's own run() could come first, be accepted and block in
             // main() instead of being refused.
             EXPECT_TRUE(held.entered.wait());
             return HXTaskState::Running;
         },
         1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HeldTask held;
        std::thread runner;
        auto task = makeTask();
        const HXTaskState kept = row.prepare(task, held, runner);
        // Attached only after prepare, so the events of a run made there are not recorded and the
        // list must stay empty.
        auto listener = std::make_shared<RecordingListener>();
        listen(*task, listener);

        EXPECT_FALSE(task->run());
        EXPECT_EQ(task->getTaskState(), kept);
        EXPECT_EQ(runsOf(task), row.runsBefore);
        EXPECT_TRUE(listener->events().empty());

        // Has to come before the join, since the runner stays inside main() until the gate opens.
        // For the other rows it has no effect.
        held.release.open();
        if (runner.joinable()) {
            runner.join();
        }
    }
}

TEST(Task, TwoThreadsRunningOneTaskAtOnceRunItOnce) {
    // A race shows up in only some rounds, so the outcomes are counted over many and checked once
    // at the end.
    constexpr int kRounds = 3000;
    int doubleRuns = 0;
    int bothRefused = 0;
    int wrongEvents = 0;
    for (int round = 0; round < kRounds; ++round) {
        auto task = makeTask();
        auto listener = std::make_shared<RecordingListener>();
        listen(*task, listener);
        // Both threads arrive here right before calling run(), so that the two calls overlap as
        // closely as possible.
        StartLine start(2);
        bool results[2] = {false, false};
        std::thread first([&] {
            start.arrive();
            results[0] = task->run();
        });
        std::thread second([&] {
            start.arrive();
            results[1] = task->run();
        });
        first.join();
        second.join();
        // Exactly one of the two calls may return true. Each thread writes its own array element
        // and the joins come before the reads, so no lock is needed.
        if (results[0] && results[1]) {
            ++doubleRuns;
        }
        if (!results[0] && !results[1]) {
            ++bothRefused;
        }
        // One run sends two events, started and finished. A second run would give four, and a
        // stray event from the refused call would give three.
        if (runsOf(task) != 1 || listener->events().size() != 2) {
            ++wrongEvents;
        }
    }
    EXPECT_EQ(doubleRuns, 0);
    EXPECT_EQ(bothRefused, 0);
    EXPECT_EQ(wrongEvents, 0);
}

TEST(Task, ThrowingMainStillFinishesTheTaskThenRethrows) {
    auto task = makeTask([] { throw TaskFailure("main failed"); });
    auto dependent = makeTask();
    ASSERT_TRUE(dependent->addDependency(task));
    auto listener = std::make_shared<RecordingListener>();
    listen(*task, listener);
    auto queueDouble = std::make_shared<RecordingQueue>();
    ASSERT_TRUE(attachWithDouble(*task, queueDouble));
    ASSERT_EQ(attachedQueue(*task), queueDouble.get());

    std::promise<void> waiterDone;
    auto recorder = std::make_shared<BlockingRecorder>(); // shared: an abandoned waiter may outlive the test
    std::thread waiter([&task, &waiterDone, recorder] {
        BlockingRecorder::Installed installed(*recorder);
        task->waitTillFinished();
        waiterDone.set_value();
    });
    ASSERT_TRUE(eventually([&] { return recorder->isBlocked(); }));

    bool caught = false;
    try {
        task->run();
    } catch (const TaskFailure& failure) {
        caught = true;
        EXPECT_STREQ(failure.what(), "main failed");
    }
    EXPECT_TRUE(caught);

    EXPECT_EQ(task->getTaskState(), HXTaskState::Finished);
    const bool woke = waiterDone.get_future().wait_for(kDeadline) == std::future_status::ready;
    EXPECT_TRUE(woke);
    if (woke) {
        waiter.join();
    } else {
        abandonWaiter(waiter, task);
    }
    const auto events = listener->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].event, TaskEvent::Finished);
    EXPECT_EQ(pendingDependencies(*dependent), 0u);
    EXPECT_TRUE(dependent->run());
    EXPECT_FALSE(attachedQueue(*task));
}

TEST(Task, RunOnAnUnownedTaskIsRefusedAndDeletesNothing) {
    std::atomic<int> destroyed{0};
    // Lives outside the inner scope, so it is still alive to hear both destructions.
    auto listener = std::make_shared<RecordingListener>();
    {
        // No shared_ptr owns this object. If run() wrapped it in a temporary owner, that owner
        // would delete an object on the stack.
        CountingTask onStack({}, &destroyed);
        listen(onStack, listener);
        EXPECT_FALSE(onStack.run());
        EXPECT_EQ(onStack.runs(), 0);
        EXPECT_EQ(onStack.getTaskState(), HXTaskState::NotStarted);
    }
    EXPECT_EQ(destroyed.load(), 1);

    auto* fromNew = new CountingTask({}, &destroyed);
    listen(*fromNew, listener);
    EXPECT_FALSE(fromNew->run());
    // Still 1, from the stack task: the refused run has not deleted the heap object, so the
    // explicit delete below is its only destruction.
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_EQ(fromNew->runs(), 0);
    EXPECT_EQ(fromNew->getTaskState(), HXTaskState::NotStarted);
    EXPECT_TRUE(fromNew->weak_from_this().expired());
    delete fromNew;
    EXPECT_EQ(destroyed.load(), 2);

    // Only the two destructions were heard; no start, no finish.
    const auto events = listener->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event, TaskEvent::Destroyed);
    EXPECT_EQ(events[1].event, TaskEvent::Destroyed);
}

// Each waiter is a host thread with a recording observer: it is reported
// blocked while the task has not finished, and back once it has.
TEST(Task, BlockedWaitersReturnOnceMainHasReturnedAndSeeItsWrites) {
    constexpr int kWaiters = 3;
    int witness = 0; // plain on purpose: the wait must order main()'s write before the reads
    Gate release;
    auto task = makeTask([&] {
        release.wait();
        witness = 42;
    });

    struct Waiter {
        std::promise<void> done;
        std::future<void> returned = done.get_future();
        int seen = -1;
        bool blockedAfterwards = true;
        BlockingRecorder recorder;
        std::thread thread;
    };
    std::vector<Waiter> waiters(kWaiters);
    for (Waiter& waiter : waiters) {
        waiter.thread = std::thread([&task, &witness, &waiter] {
            BlockingRecorder::Installed installed(waiter.recorder);
            task->waitTillFinished();
            waiter.seen = witness;
            waiter.blockedAfterwards = waiter.recorder.isBlocked();
            waiter.done.set_value();
        });
    }
    const auto allBlocked = [&waiters] {
        return std::all_of(waiters.begin(), waiters.end(), [](const Waiter& waiter) { return waiter.recorder.isBlocked(); });
    };
    ASSERT_TRUE(eventually(allBlocked)) << "a waiter of an unfinished task was not reported blocked";

    std::thread runner([&] { EXPECT_TRUE(task->run()); });
    // Still blocked while main() has not returned.
    EXPECT_EQ(waiters[0].returned.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    EXPECT_TRUE(allBlocked());
    release.open();
    runner.join();

    for (Waiter& waiter : waiters) {
        if (waiter.returned.wait_for(kDeadline) != std::future_status::ready) {
            ADD_FAILURE() << "a waiter did not return";
            abandonWaiter(waiter.thread, task);
            continue;
        }
        waiter.thread.join();
        EXPECT_EQ(waiter.seen, 42);
        EXPECT_FALSE(waiter.blockedAfterwards) << "the wait returned without reporting its end";
        EXPECT_EQ(waiter.recorder.began(), 1);
        EXPECT_EQ(waiter.recorder.ended(), 1);
    }
}

TEST(Task, WaitersOfTasksSharingAWaitStripeWakeOnlyForTheirOwnTask) {
    // Waiting goes through a table of stripes shared by address: among more
    // tasks than stripes, two share one. The end of one of them wakes its
    // stripe, and the other task's waiter must keep waiting until its own
    // task ends.
    std::vector<std::shared_ptr<HeldTask>> held;
    std::shared_ptr<HeldTask> first;
    std::shared_ptr<HeldTask> second;
    for (int i = 0; i < 200 && !second; ++i) {
        auto candidate = std::make_shared<HeldTask>();
        const HXWaitStripe* stripe = &HXWaitStripe::of(HXTaskInternals::privateOf(*candidate->task));
        for (const auto& earlier : held) {
            if (&HXWaitStripe::of(HXTaskInternals::privateOf(*earlier->task)) == stripe) {
                first = earlier;
                second = candidate;
                break;
            }
        }
        held.push_back(candidate);
    }
    ASSERT_TRUE(second) << "no two of 200 tasks share a wait stripe";

    std::promise<void> firstDone;
    std::future<void> firstReturned = firstDone.get_future();
    std::promise<void> secondDone;
    std::future<void> secondReturned = secondDone.get_future();
    BlockingRecorder firstRecorder;
    BlockingRecorder secondRecorder;
    std::thread firstWaiter([&] {
        BlockingRecorder::Installed installed(firstRecorder);
        first->task->waitTillFinished();
        firstDone.set_value();
    });
    std::thread secondWaiter([&] {
        BlockingRecorder::Installed installed(secondRecorder);
        second->task->waitTillFinished();
        secondDone.set_value();
    });
    std::thread firstRunner([&] { EXPECT_TRUE(first->task->run()); });
    std::thread secondRunner([&] { EXPECT_TRUE(second->task->run()); });
    // (Every wait below is bounded, and the held tasks end by themselves
    // after a deadline, so the joins at the end return even on a failure.)
    EXPECT_TRUE(first->entered.wait());
    EXPECT_TRUE(second->entered.wait());
    // Both waiters block (past their short watch) before either task ends.
    EXPECT_TRUE(eventually([&] { return firstRecorder.isBlocked() && secondRecorder.isBlocked(); }));

    second->release.open();
    EXPECT_EQ(secondReturned.wait_for(kDeadline), std::future_status::ready) << "the second waiter did not return";
    EXPECT_EQ(firstReturned.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "the first waiter returned although its task is still running";
    EXPECT_EQ(first->task->getTaskState(), HXTaskState::Running);

    first->release.open();
    EXPECT_EQ(firstReturned.wait_for(kDeadline), std::future_status::ready) << "the first waiter did not return";
    EXPECT_EQ(first->task->getTaskState(), HXTaskState::Finished);
    firstRunner.join();
    secondRunner.join();
    firstWaiter.join();
    secondWaiter.join();
}

// A wait that returns at once blocks nothing and reports nothing to the
// thread's observer.
TEST(Task, WaitOnAFinishedTaskReturnsAtOnceAndReportsNoBlocking) {
    auto task = makeTask();
    ASSERT_TRUE(task->run());
    BlockingRecorder recorder;
    EXPECT_TRUE(finishesWithin([&] {
        BlockingRecorder::Installed installed(recorder);
        task->waitTillFinished();
        task->waitTillFinished();
    }));
    EXPECT_EQ(recorder.began(), 0);
    EXPECT_EQ(recorder.ended(), 0);
}

TEST(Task, DestroyingATaskTellsEachLiveListenerOnceInOrder) {
    // One log shared by all three listeners records the order across them, which separate logs
    // could not show.
    auto log = std::make_shared<EventLog>();
    auto first = std::make_shared<RecordingListener>(1, log);
    auto gone = std::make_shared<RecordingListener>(2, log);
    auto second = std::make_shared<RecordingListener>(3, log);
    auto task = makeTask();
    listen(*task, first);
    listen(*task, gone);
    listen(*task, second);
    // Drops the test's only reference to the middle listener, so the task must skip an expired
    // entry and still reach the one after it.
    gone.reset();
    // Kept only for comparison with the events; it is not dereferenced after the task is gone.
    HXTask* const address = task.get();

    task.reset();
    const auto events = log->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(log->callers(), (std::vector<int>{1, 3}));
    for (const auto& event : events) {
        EXPECT_EQ(event.event, TaskEvent::Destroyed);
        EXPECT_EQ(event.task, address);
    }
}

// A double stands where the queue's private object would be: nothing runs
// the task, and the double hears what a queue would.
TEST(TaskQueueAttachment, AnnouncesOnlyATaskThatIsReadyNowAndRefusesAStartedOne) {
    struct Row {
        const char* name;
        std::function<void(const std::shared_ptr<HXTask>&)> prepare;
        bool attached;
        std::size_t announcements;
    };
    auto dependency = makeTask();
    const Row rows[] = {
        {"ready", [](const std::shared_ptr<HXTask>&) {}, true, 1},
        {"dependency pending", [&](const std::shared_ptr<HXTask>& task) { ASSERT_TRUE(task->addDependency(dependency)); }, true, 0},
        {"finished", [](const std::shared_ptr<HXTask>& task) { ASSERT_TRUE(task->run()); }, false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto task = makeTask();
        row.prepare(task);
        auto queueDouble = std::make_shared<RecordingQueue>();
        const auto& taskPrivate = HXTaskInternals::privateOf(*task);

        EXPECT_EQ(attachWithDouble(*task, queueDouble), row.attached);
        EXPECT_EQ(attachedQueue(*task), row.attached ? queueDouble.get() : nullptr);
        const auto announcements = queueDouble->announcements();
        ASSERT_EQ(announcements.size(), row.announcements);
        for (const Announcement& announcement : announcements) {
            EXPECT_EQ(announcement.task, taskPrivate);
            EXPECT_EQ(announcement.thread, std::this_thread::get_id());
        }
    }
}

TEST(TaskQueueAttachment, DetachedForAMoveTheTaskAnnouncesItselfThereNoMore) {
    auto dependency = makeTask();
    auto task = makeTask();
    ASSERT_TRUE(task->addDependency(dependency));
    auto from = std::make_shared<RecordingQueue>();
    auto to = std::make_shared<RecordingQueue>();
    ASSERT_TRUE(attachWithDouble(*task, from));
    const auto& taskPrivate = HXTaskInternals::privateOf(*task);

    // Added again to the same queue: it stays attached there.
    HXTaskStateChangingInternal* previous = nullptr;
    ASSERT_TRUE(taskPrivate->detachForMove(from.get(), previous));
    EXPECT_EQ(previous, from.get());
    EXPECT_EQ(attachedQueue(*task), from.get());

    ASSERT_TRUE(taskPrivate->detachForMove(to.get(), previous));
    EXPECT_EQ(previous, from.get());
    EXPECT_EQ(attachedQueue(*task), nullptr);
    // Its last dependency goes while it is between the two queues.
    ASSERT_TRUE(dependency->run());
    EXPECT_EQ(from->count(), 0u);
    // Attached to the next one, it is ready at once.
    ASSERT_TRUE(taskPrivate->attachToQueue(to.get()));
    EXPECT_EQ(to->count(), 1u);
    EXPECT_EQ(from->count(), 0u);
}

TEST(TaskQueueAttachment, RunningTaskIgnoresEveryAttachmentAndDetachesAtTheEnd) {
    HeldTask held;
    auto queueDouble = std::make_shared<RecordingQueue>();
    auto otherDouble = std::make_shared<RecordingQueue>();
    ASSERT_TRUE(attachWithDouble(*held.task, queueDouble));
    ASSERT_EQ(queueDouble->count(), 1u);

    std::thread runner([&] { EXPECT_TRUE(held.task->run()); });
    ASSERT_TRUE(held.entered.wait());
    const auto& taskPrivate = HXTaskInternals::privateOf(*held.task);
    EXPECT_FALSE(taskPrivate->attachToQueue(otherDouble.get()));
    HXTaskStateChangingInternal* previous = nullptr;
    EXPECT_FALSE(taskPrivate->detachForMove(otherDouble.get(), previous));
    EXPECT_EQ(attachedQueue(*held.task), queueDouble.get());

    held.release.open();
    runner.join();
    // The end of the run detaches the queue. The task was never listed
    // there, so the queue is not told it left.
    EXPECT_FALSE(attachedQueue(*held.task));
    EXPECT_EQ(queueDouble->count(), 1u);
    EXPECT_EQ(queueDouble->leftCount(), 0);
    EXPECT_EQ(otherDouble->count(), 0u);
}
