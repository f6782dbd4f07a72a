// Futures from dispatchFuture and HXTaskQueue::addFuture: the result of
// every kind of callable, the exception a callable threw, the refusals,
// where the callable runs and is released, a future let go of unwaited, and
// waits on a worker of the very queue that runs the awaited callable.

#include <CrvHxDispatch.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CallableDoubles.h"
#include "QueueFixtures.h"
#include "TestSupport.h"

using namespace Corvane::Halvern::Foundation;
using CrvHxTest::DeadlineBarrier;
using CrvHxTest::eventually;
using CrvHxTest::finishesWithin;
using CrvHxTest::Gate;
using CrvHxTest::MoveOnlyFunction;
using CrvHxTest::RunRecord;

namespace {

enum class Source { Dispatch, Queue };

struct SourceRow {
    const char* file;
    int line;
    Source source;
    const char* name;
};

const SourceRow sourceRows[] = {
    {__FILE__, __LINE__, Source::Dispatch, "dispatchFuture"},
    {__FILE__, __LINE__, Source::Queue, "HXTaskQueue::addFuture"},
};

// The future of `function` from `source`; a queue's goes to `queue`.
template <class Function>
auto futureOf(Source source, HXTaskQueue& queue, Function&& function) {
    return source == Source::Dispatch ? dispatchFuture(std::forward<Function>(function), HXQualityOfService::Normal)
                                      : queue.addFuture(std::forward<Function>(function));
}

class Future : public ::testing::Test {
protected:
    void SetUp() override { dispatchSafeShutdown(); }
    void TearDown() override { dispatchSafeShutdown(); }
};

// Expects `call` to throw std::future_error with `code`.
template <class Call>
void expectFutureError(Call&& call, std::future_errc code) {
    try {
        call();
        ADD_FAILURE() << "no std::future_error thrown";
    } catch (const std::future_error& error) {
        EXPECT_EQ(error.code(), std::make_error_code(code));
    }
}

} // namespace

// get() returns what the callable returned, whatever its kind: a value, a
// move-only value, a reference to something the caller owns, or nothing; a
// plain variable written by a void callable is visible after get().
TEST_F(Future, GetReturnsTheResultOfEveryKindOfCallable) {
    for (const SourceRow& row : sourceRows) {
        SCOPED_TRACE(testing::Message() << row.file << ":" << row.line << " " << row.name);
        auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 2);

        HXFuture<int> number = futureOf(row.source, *queue, [] { return 6 * 7; });
        ASSERT_TRUE(number.valid());
        EXPECT_EQ(number.get(), 42);
        EXPECT_FALSE(number.valid());

        HXFuture<std::string> text = futureOf(row.source, *queue, [] { return std::string(100, 'x'); });
        EXPECT_EQ(text.get(), std::string(100, 'x'));

        HXFuture<std::unique_ptr<int>> owned =
            futureOf(row.source, *queue, [seed = std::make_unique<int>(5)] { return std::make_unique<int>(*seed * 2); });
        const std::unique_ptr<int> got = owned.get();
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, 10);

        std::vector<int> held{1, 2, 3};
        HXFuture<std::vector<int>&> reference = futureOf(row.source, *queue, [&held]() -> std::vector<int>& {
            held.push_back(4);
            return held;
        });
        std::vector<int>& same = reference.get();
        EXPECT_EQ(&same, &held);
        EXPECT_EQ(held.size(), 4u);

        int written = 0; // plain: the wait must publish the callable's write
        HXFuture<void> nothing = futureOf(row.source, *queue, [&written] { written = 1; });
        nothing.get();
        EXPECT_EQ(written, 1);

        // wait() first, then get(): both see the same single run.
        RunRecord record;
        HXFuture<int> waited = futureOf(row.source, *queue, record.callable(9));
        waited.wait();
        EXPECT_TRUE(waited.valid());
        EXPECT_EQ(waited.get(), 9);
        EXPECT_EQ(record.runs.load(), 1);
    }
}

// The callable's exception comes out of get() as it was thrown; wait()
// does not throw it; the future is invalid after get() either way, and a
// second get() says so.
TEST_F(Future, GetRethrowsTheCallablesExceptionAndWaitDoesNot) {
    for (const SourceRow& row : sourceRows) {
        SCOPED_TRACE(testing::Message() << row.file << ":" << row.line << " " << row.name);
        auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 1);
        HXFuture<int> failing = futureOf(row.source, *queue, []() -> int { throw std::out_of_range("no such entry"); });
        EXPECT_NO_THROW(failing.wait());
        try {
            (void)failing.get();
            ADD_FAILURE() << "get() returned";
        } catch (const std::out_of_range& error) {
            EXPECT_STREQ(error.what(), "no such entry");
        }
        EXPECT_FALSE(failing.valid());
        expectFutureError([&failing] { (void)failing.get(); }, std::future_errc::no_state);

        HXFuture<void> failingVoid =
            futureOf(row.source, *queue, [token = std::make_unique<int>(1)] { throw std::logic_error("void"); });
        EXPECT_THROW(failingVoid.get(), std::logic_error);

        // The queue goes on afterwards.
        EXPECT_EQ(futureOf(row.source, *queue, [] { return 1; }).get(), 1);
    }
}

// An empty callable gives an invalid future and nothing runs; the waits of
// an invalid future throw std::future_error (no_state) instead of blocking.
TEST_F(Future, AnEmptyCallableGivesAnInvalidFuture) {
    for (const SourceRow& row : sourceRows) {
        SCOPED_TRACE(testing::Message() << row.file << ":" << row.line << " " << row.name);
        auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 1);
        const std::function<int()> emptyFunction;
        int (*nullPointer)() = nullptr;
        HXFuture<int> fromFunction = futureOf(row.source, *queue, emptyFunction);
        HXFuture<int> fromPointer = futureOf(row.source, *queue, nullPointer);
        HXFuture<void> fromMoveOnly = futureOf(row.source, *queue, MoveOnlyFunction());
        EXPECT_FALSE(fromFunction.valid());
        EXPECT_FALSE(fromPointer.valid());
        EXPECT_FALSE(fromMoveOnly.valid());
        expectFutureError([&fromFunction] { fromFunction.wait(); }, std::future_errc::no_state);
        expectFutureError([&fromPointer] { (void)fromPointer.get(); }, std::future_errc::no_state);
        HXFuture<double> made;
        EXPECT_FALSE(made.valid());
        expectFutureError([&made] { (void)made.get(); }, std::future_errc::no_state);
    }
}

// The callable runs once on a worker, and what it captured is released on
// that worker before get() returns; a future moved away keeps the result.
TEST_F(Future, TheCallableIsReleasedOnItsWorkerBeforeGetReturns) {
    for (const SourceRow& row : sourceRows) {
        SCOPED_TRACE(testing::Message() << row.file << ":" << row.line << " " << row.name);
        auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 2);
        RunRecord record;
        HXFuture<int> first = futureOf(row.source, *queue, record.callable(3));
        HXFuture<int> moved = std::move(first);
        EXPECT_FALSE(first.valid());
        ASSERT_TRUE(moved.valid());
        EXPECT_EQ(moved.get(), 3);
        EXPECT_EQ(record.live.live(), 0);
        EXPECT_EQ(record.runs.load(), 1);
        EXPECT_NE(record.ranOn.load(), std::this_thread::get_id());
        EXPECT_EQ(record.releasedOn.load(), record.ranOn.load());
    }
}

// A future let go of without a wait does not wait: its callable, held up
// meanwhile, still runs afterwards, and its result is dropped with what it
// captured.
TEST_F(Future, AFutureLetGoOfUnwaitedLeavesTheCallableToRun) {
    for (const SourceRow& row : sourceRows) {
        SCOPED_TRACE(testing::Message() << row.file << ":" << row.line << " " << row.name);
        auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 1);
        Gate started;
        Gate release;
        RunRecord record;
        auto held = [&, witness = std::make_unique<CrvHxTest::ReleaseWitness>(record.live, record.releasedOn)] {
            started.open();
            EXPECT_TRUE(release.wait());
            ++record.runs;
            return 1;
        };
        ASSERT_TRUE(finishesWithin([&] { (void)futureOf(row.source, *queue, std::move(held)); }));
        ASSERT_TRUE(started.wait());
        release.open();
        EXPECT_TRUE(eventually([&record] { return record.runs.load() == 1; }));
        EXPECT_TRUE(record.live.drained());
    }
}

// A worker that waits for a future of its own queue gets the callable run,
// also when every worker of the queue waits so: each of W tasks on a queue
// of W workers adds a callable behind itself and waits for its future (by
// get() or by wait()). The same on a global queue with dispatchFuture, once
// every one of its workers holds such a task.
TEST_F(Future, WaitsOnWorkersOfTheQueueThatRunsTheCallableComplete) {
    for (const int workers : {1, 2, 4}) {
        for (const bool byGet : {true, false}) {
            SCOPED_TRACE(testing::Message() << workers << " workers, " << (byGet ? "get()" : "wait()"));
            auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, workers);
            HXTaskQueue* self = queue.get();
            DeadlineBarrier everyWorkerBusy(workers);
            std::atomic<int> results{0};
            for (int i = 0; i < workers; ++i) {
                ASSERT_TRUE(queue->addTask([self, i, byGet, &everyWorkerBusy, &results] {
                    EXPECT_TRUE(everyWorkerBusy.arriveAndWait());
                    HXFuture<int> inner = self->addFuture([i] { return i; });
                    if (byGet) {
                        results += inner.get() == i ? 1 : 0;
                    } else {
                        inner.wait();
                        results += inner.get() == i ? 1 : 0;
                    }
                }));
            }
            ASSERT_TRUE(finishesWithin([&queue] { queue->waitTillFinished(); }));
            EXPECT_EQ(results.load(), workers);
        }
    }
    const int globalWorkers = HXTaskQueue::getGlobalQueue(HXQualityOfService::Normal)->getConcurrencyCount();
    DeadlineBarrier everyWorkerBusy(globalWorkers);
    std::atomic<int> results{0};
    for (int i = 0; i < globalWorkers; ++i) {
        ASSERT_TRUE(dispatchAsync(
            [i, &everyWorkerBusy, &results] {
                EXPECT_TRUE(everyWorkerBusy.arriveAndWait());
                results += dispatchFuture([i] { return i; }, HXQualityOfService::Normal).get() == i ? 1 : 0;
            },
            HXQualityOfService::Normal));
    }
    ASSERT_TRUE(finishesWithin([] { HXTaskQueue::getGlobalQueue(HXQualityOfService::Normal)->waitTillFinished(); }));
    EXPECT_EQ(results.load(), globalWorkers);
}
