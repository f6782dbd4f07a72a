// Callables that cannot be copied, given to addTask, dispatchAsync and
// dispatchSync: they run once on a worker, what they captured is released
// on the thread that ran them, an empty one is refused, an exception is
// dropped as for a std::function, and the std::function overloads still
// take what they took before.

#include <CrvHxDispatch.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "CallableDoubles.h"
#include "QueueFixtures.h"
#include "TestSupport.h"

using namespace Corvane::Halvern::Foundation;
using CrvHxTest::finishesWithin;
using CrvHxTest::LiveObjects;
using CrvHxTest::LiveToken;
using CrvHxTest::MoveOnlyFunction;
using CrvHxTest::RunRecord;

namespace {

enum class Entry { QueueAddTask, DispatchAsync, DispatchSync };

struct EntryRow {
    const char* file;
    int line;
    Entry entry;
    const char* name;
};

const EntryRow entryRows[] = {
    {__FILE__, __LINE__, Entry::QueueAddTask, "HXTaskQueue::addTask"},
    {__FILE__, __LINE__, Entry::DispatchAsync, "dispatchAsync"},
    {__FILE__, __LINE__, Entry::DispatchSync, "dispatchSync"},
};

// Hands `function` over through `entry`; for a queue, to `queue`.
template <class Function>
bool handOver(Entry entry, HXTaskQueue& queue, Function&& function) {
    switch (entry) {
    case Entry::QueueAddTask:
        return queue.addTask(std::forward<Function>(function));
    case Entry::DispatchAsync:
        return dispatchAsync(std::forward<Function>(function), HXQualityOfService::Normal);
    case Entry::DispatchSync:
        return dispatchSync(std::forward<Function>(function), HXQualityOfService::Normal);
    }
    return false;
}

// Waits for what `entry` handed over (dispatchSync has waited already).
void waitFor(Entry entry, HXTaskQueue& queue) {
    if (entry == Entry::QueueAddTask) {
        queue.waitTillFinished();
    } else if (entry == Entry::DispatchAsync) {
        HXTaskQueue::getGlobalQueue(HXQualityOfService::Normal)->waitTillFinished();
    }
}

class MoveOnlyCallable : public ::testing::Test {
protected:
    void SetUp() override { dispatchSafeShutdown(); }
    void TearDown() override { dispatchSafeShutdown(); }
};

} // namespace

// The main path, for a single callable and for a flood of them on queues of
// several sizes: each runs once, on a worker, and what it captured is
// released on the very thread that ran it; none is leaked. dispatchSync
// returns only once the release is over.
TEST_F(MoveOnlyCallable, RunsOnceOnAWorkerAndIsReleasedOnThatThread) {
    for (const EntryRow& row : entryRows) {
        SCOPED_TRACE(testing::Message() << row.file << ":" << row.line << " " << row.name);
        auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 2);
        RunRecord record;
        ASSERT_TRUE(handOver(row.entry, *queue, record.callable()));
        ASSERT_TRUE(finishesWithin([&] { waitFor(row.entry, *queue); }));
        if (row.entry == Entry::DispatchSync) {
            EXPECT_EQ(record.live.live(), 0) << "released only after dispatchSync returned";
        }
        ASSERT_TRUE(record.live.drained());
        EXPECT_EQ(record.runs.load(), 1);
        EXPECT_NE(record.ranOn.load(), std::this_thread::get_id());
        EXPECT_EQ(record.releasedOn.load(), record.ranOn.load());
    }
    for (const int workers : {1, 2, 4}) {
        SCOPED_TRACE(testing::Message() << "flood on " << workers << " workers");
        auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, workers);
        LiveObjects live;
        std::atomic<int> ran{0};
        constexpr int count = 5000;
        for (int i = 0; i < count; ++i) {
            ASSERT_TRUE(queue->addTask([token = std::make_unique<LiveToken>(live), &ran] { ++ran; }));
        }
        ASSERT_TRUE(finishesWithin([&queue] { queue->waitTillFinished(); }));
        EXPECT_EQ(ran.load(), count);
        EXPECT_TRUE(live.drained());
        EXPECT_EQ(live.made(), count);
    }
}

// A move-only callable may return a value (dropped, as a std::function<void()>
// drops it) and may change its own captures when called.
TEST_F(MoveOnlyCallable, AValueReturnedIsDroppedAndAMutableCallableRuns) {
    for (const EntryRow& row : entryRows) {
        SCOPED_TRACE(testing::Message() << row.file << ":" << row.line << " " << row.name);
        auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 1);
        std::atomic<int> seen{0};
        auto owned = std::make_unique<int>(41);
        ASSERT_TRUE(handOver(row.entry, *queue, [owned = std::move(owned), &seen]() mutable {
            ++*owned;
            seen = *owned;
            return std::move(owned);
        }));
        ASSERT_TRUE(finishesWithin([&] { waitFor(row.entry, *queue); }));
        EXPECT_EQ(seen.load(), 42);
    }
}

// An empty move-only callable is refused and nothing runs; one that is not
// empty, of the same type, is taken and runs.
TEST_F(MoveOnlyCallable, AnEmptyOneIsRefusedAndAFullOneOfTheSameTypeRuns) {
    for (const EntryRow& row : entryRows) {
        SCOPED_TRACE(testing::Message() << row.file << ":" << row.line << " " << row.name);
        auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 1);
        EXPECT_FALSE(handOver(row.entry, *queue, MoveOnlyFunction()));
        MoveOnlyFunction movedFrom([] {});
        MoveOnlyFunction taker = std::move(movedFrom);
        EXPECT_FALSE(handOver(row.entry, *queue, std::move(movedFrom)));
        std::atomic<int> ran{0};
        EXPECT_TRUE(handOver(row.entry, *queue, MoveOnlyFunction([&ran] { ++ran; })));
        ASSERT_TRUE(finishesWithin([&] { waitFor(row.entry, *queue); }));
        EXPECT_EQ(ran.load(), 1);
    }
}

// An exception of a move-only callable is dropped as one of a std::function
// is: the call still succeeds, what the callable captured is still
// released, and the queue goes on with the next work.
TEST_F(MoveOnlyCallable, AnExceptionIsDroppedAndTheQueueGoesOn) {
    for (const EntryRow& row : entryRows) {
        SCOPED_TRACE(testing::Message() << row.file << ":" << row.line << " " << row.name);
        auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 1);
        LiveObjects live;
        ASSERT_TRUE(handOver(row.entry, *queue, [token = std::make_unique<LiveToken>(live)] {
            throw std::runtime_error("thrown by a move-only callable");
        }));
        std::atomic<bool> after{false};
        ASSERT_TRUE(handOver(row.entry, *queue, [token = std::make_unique<LiveToken>(live), &after] { after = true; }));
        ASSERT_TRUE(finishesWithin([&] { waitFor(row.entry, *queue); }));
        EXPECT_TRUE(after.load());
        EXPECT_TRUE(live.drained());
    }
}

// Copyable callables keep going where they went before: a std::function
// passed as an lvalue is copied and stays callable, one passed as an rvalue
// runs, and a lambda that captures a copyable object runs with its copy.
TEST_F(MoveOnlyCallable, CopyableCallablesStillTakeTheStdFunctionOverloads) {
    for (const EntryRow& row : entryRows) {
        SCOPED_TRACE(testing::Message() << row.file << ":" << row.line << " " << row.name);
        auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 1);
        std::atomic<int> ran{0};
        std::function<void()> kept = [&ran] { ++ran; };
        ASSERT_TRUE(handOver(row.entry, *queue, kept));
        ASSERT_TRUE(static_cast<bool>(kept)) << "an lvalue std::function was taken over instead of copied";
        std::function<void()> given = [&ran] { ++ran; };
        ASSERT_TRUE(handOver(row.entry, *queue, std::move(given)));
        const auto shared = std::make_shared<int>(7);
        ASSERT_TRUE(handOver(row.entry, *queue, [shared, &ran] { ran += *shared == 7 ? 1 : 100; }));
        ASSERT_TRUE(finishesWithin([&] { waitFor(row.entry, *queue); }));
        EXPECT_EQ(ran.load(), 3);
        EXPECT_EQ(*shared, 7);
        kept();
        EXPECT_EQ(ran.load(), 4);
    }
}
