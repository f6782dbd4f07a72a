// HXLibraryThread: what the library knows about the calling thread (its
// hand-off scopes, the ending of a task whose first release may become the
// worker's continuation, and the observer that hears when it blocks), and
// the queue-level effects of a continuation kept for a worker.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "BlockingRecorder.h"
#include "HXTaskBlock.h"
#include "HXTaskQueue.h"
#include "TestSupport.h"
#include "foundation/HXLibraryThread.h"
#include "queues/HXTaskQueuePrivate.h"

using namespace Corvane::Halvern::Foundation;
using namespace CrvHxTest;

namespace {

std::vector<std::thread::id> workerThreads(const std::shared_ptr<HXTaskQueue>& queue) {
    const std::shared_ptr<HXWorkerPool>& pool = HXTaskQueueInternals::privateOf(*queue)->workerPool();
    std::vector<std::thread::id> ids;
    for (int i = 0; i < pool->size(); ++i) {
        ids.push_back(pool->threadId(static_cast<std::size_t>(i)));
    }
    return ids;
}

} // namespace

TEST(LibraryThread, HandOffScopesNestOnTheCallingThreadOnly) {
    const int firstTask = 0;
    const int firstQueue = 0;
    const int innerTask = 0;
    EXPECT_FALSE(HXLibraryThread::isRunningTask());
    EXPECT_EQ(HXLibraryThread::innermostScope(), nullptr);
    {
        HXLibraryThread::Scope outer(&firstTask, &firstQueue);
        EXPECT_TRUE(HXLibraryThread::isRunningTask());
        EXPECT_EQ(HXLibraryThread::innermostScope(), &outer);
        EXPECT_EQ(outer.task(), &firstTask);
        EXPECT_EQ(outer.queue(), &firstQueue);
        EXPECT_EQ(outer.outer(), nullptr);
        {
            HXLibraryThread::Scope inner(&innerTask);
            EXPECT_EQ(HXLibraryThread::innermostScope(), &inner);
            EXPECT_EQ(inner.outer(), &outer);
            EXPECT_EQ(inner.queue(), nullptr);
            bool elsewhere = true;
            std::thread other([&elsewhere] { elsewhere = HXLibraryThread::isRunningTask(); });
            other.join();
            EXPECT_FALSE(elsewhere) << "another thread saw this thread's hand-off";
        }
        EXPECT_EQ(HXLibraryThread::innermostScope(), &outer);
    }
    EXPECT_FALSE(HXLibraryThread::isRunningTask());
    EXPECT_EQ(HXLibraryThread::innermostScope(), nullptr);
}

// takeContinuation() is true once per ending, and only when the ending is
// that of the task the innermost hand-off runs (a task run from inside
// another task's main() is followed by more of that task, which may wait for
// what it released). An inner ending does not use up the outer one's.
TEST(LibraryThread, AContinuationMayBeTakenOnceAndOnlyAtTheEndOfTheHandOffsOwnTask) {
    const int task = 0;
    const int other = 0;
    struct Row {
        const char* name;
        std::function<std::vector<bool>()> takes;
        std::vector<bool> expected;
    };
    const Row rows[] = {
        {"no hand-off", [&] {
             HXLibraryThread::EndingScope ending(&task);
             return std::vector<bool>{HXLibraryThread::takeContinuation()};
         }, {false}},
        {"outside any ending", [&] {
             HXLibraryThread::Scope handOff(&task);
             return std::vector<bool>{HXLibraryThread::takeContinuation()};
         }, {false}},
        {"the hand-off's own task, taken twice", [&] {
             HXLibraryThread::Scope handOff(&task);
             HXLibraryThread::EndingScope ending(&task);
             const bool first = HXLibraryThread::takeContinuation();
             return std::vector<bool>{first, HXLibraryThread::takeContinuation()};
         }, {true, false}},
        {"another task than the hand-off's", [&] {
             HXLibraryThread::Scope handOff(&task);
             HXLibraryThread::EndingScope ending(&other);
             return std::vector<bool>{HXLibraryThread::takeContinuation()};
         }, {false}},
        {"no task named", [&] {
             HXLibraryThread::Scope handOff(&task);
             HXLibraryThread::EndingScope ending(nullptr);
             return std::vector<bool>{HXLibraryThread::takeContinuation()};
         }, {false}},
        {"the outer hand-off's task, inside an inner hand-off", [&] {
             HXLibraryThread::Scope handOff(&task);
             HXLibraryThread::Scope inner(&other);
             HXLibraryThread::EndingScope ending(&task);
             return std::vector<bool>{HXLibraryThread::takeContinuation()};
         }, {false}},
        {"an inner ending inside the own ending, then the own", [&] {
             HXLibraryThread::Scope handOff(&task);
             HXLibraryThread::EndingScope ending(&task);
             bool inner = true;
             {
                 HXLibraryThread::EndingScope innerEnding(&other);
                 inner = HXLibraryThread::takeContinuation();
             }
             return std::vector<bool>{inner, HXLibraryThread::takeContinuation()};
         }, {false, true}},
        {"after the ending is over", [&] {
             HXLibraryThread::Scope handOff(&task);
             { HXLibraryThread::EndingScope ending(&task); }
             return std::vector<bool>{HXLibraryThread::takeContinuation()};
         }, {false}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.takes(), row.expected) << row.name;
    }
}

// Blocked tells the calling thread's observer on both ends, nested or not;
// another thread's waits and a thread without an observer tell it nothing.
TEST(LibraryThread, BlockedTellsTheCallingThreadsObserverOnBothEnds) {
    BlockingRecorder recorder;
    int beganInside = -1;
    int endedInside = -1;
    int beganNested = -1;
    int afterOtherThread = -1;
    int afterUninstalled = -1;
    ASSERT_TRUE(finishesWithin([&] {
        {
            BlockingRecorder::Installed installed(recorder);
            {
                HXLibraryThread::Blocked blocked;
                beganInside = recorder.began();
                endedInside = recorder.ended();
                {
                    HXLibraryThread::Blocked nested;
                    beganNested = recorder.began();
                }
            }
            std::thread other([] { HXLibraryThread::Blocked elsewhere; });
            other.join();
            afterOtherThread = recorder.began();
        }
        { HXLibraryThread::Blocked unobserved; }
        afterUninstalled = recorder.began();
    }));
    EXPECT_EQ(beganInside, 1);
    EXPECT_EQ(endedInside, 0);
    EXPECT_EQ(beganNested, 2);
    EXPECT_EQ(afterOtherThread, 2);
    EXPECT_EQ(afterUninstalled, 2);
    EXPECT_EQ(recorder.ended(), 2);
}

// A continuation kept for the only worker of a queue, which then waits in
// the library for that very task (as a destructor run by the end of a
// hand-off may): the wait publishes it before it blocks, and a helper runs
// it. The test stands in for the end of a hand-off: on the worker, inside a
// hand-off's marks, it strikes out the last dependency of a task listed in
// the same queue, then waits for that task, twice (the second wait finds it
// finished).
TEST(LibraryThread, AContinuationKeptForAWorkerThatThenWaitsForItStillRuns) {
    auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 1);
    const std::thread::id worker = workerThreads(queue)[0];
    std::thread::id ranOn; // read after the queue's wait, which orders the write before
    auto awaited = std::make_shared<HXTaskBlock>([&ranOn] { ranOn = std::this_thread::get_id(); });
    auto holdingBack = std::make_shared<HXTaskBlock>([] {}); // never run
    ASSERT_TRUE(awaited->addDependency(holdingBack));
    ASSERT_TRUE(queue->addTask(awaited));
    std::atomic<bool> kept{false};
    ASSERT_TRUE(queue->addTask([&] {
        const int marker = 0;
        HXLibraryThread::Scope handOff(&marker);
        HXLibraryThread::EndingScope ending(&marker);
        EXPECT_TRUE(awaited->removeDependency(holdingBack.get()));
        // Used up by the offer only when the task became the continuation.
        kept.store(!HXLibraryThread::takeContinuation());
        awaited->waitTillFinished();
        awaited->waitTillFinished();
    }));
    ASSERT_TRUE(finishesWithin([&queue] { queue->waitTillFinished(); }))
        << "the wait blocked without publishing the continuation kept for its thread";
    EXPECT_TRUE(kept.load()) << "the task was not kept as the worker's continuation: the test shows nothing";
    EXPECT_EQ(awaited->getTaskState(), HXTaskState::Finished);
    EXPECT_NE(ranOn, std::thread::id());
    EXPECT_NE(ranOn, worker) << "the blocked worker cannot have run it";
}

// A continuation kept for a worker that is held up by host code waiting in a
// way the library cannot see (here a plain condition variable, in what
// stands for a destructor run by the end of a hand-off) is published by the
// queue's monitor, and another worker runs it.
TEST(LibraryThread, AContinuationKeptForAWorkerHeldUpOutsideTheLibraryIsReleasedByTheMonitor) {
    auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 2);
    Gate released;
    auto awaited = std::make_shared<HXTaskBlock>([&released] { released.open(); });
    auto holdingBack = std::make_shared<HXTaskBlock>([] {}); // never run
    ASSERT_TRUE(awaited->addDependency(holdingBack));
    ASSERT_TRUE(queue->addTask(awaited));
    std::atomic<bool> kept{false};
    std::atomic<bool> ranElsewhere{false};
    Gate done;
    ASSERT_TRUE(queue->addTask([&] {
        {
            const int marker = 0;
            HXLibraryThread::Scope handOff(&marker);
            HXLibraryThread::EndingScope ending(&marker);
            EXPECT_TRUE(awaited->removeDependency(holdingBack.get()));
            kept.store(!HXLibraryThread::takeContinuation());
            // Held up outside the library, waiting for the kept work.
            ranElsewhere.store(released.wait(std::chrono::seconds(10)));
        }
        done.open();
    }));
    ASSERT_TRUE(done.wait(std::chrono::seconds(20)));
    EXPECT_TRUE(kept.load()) << "the task was not kept as the worker's continuation: the test shows nothing";
    EXPECT_TRUE(ranElsewhere.load()) << "the kept continuation stayed hidden while its worker was held up";
    ASSERT_TRUE(finishesWithin([&] { queue->waitTillFinished(); }, std::chrono::seconds(10)));
    EXPECT_EQ(awaited->getTaskState(), HXTaskState::Finished);
}
