// parallelFor: every index once, for empty, one-element and long ranges
// with and without a grain, on every class; the calling thread and every
// worker of the global queue taking part; the first exception, with no call
// left running afterwards; nested loops; and loops inside tasks of the
// same global queue while every worker is busy with one.

#include <CrvHxDispatch.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "QueueFixtures.h"
#include "TestSupport.h"

using namespace Corvane::Halvern::Foundation;
using CrvHxTest::DeadlineBarrier;
using CrvHxTest::finishesWithin;
using CrvHxTest::ThreadRecord;

namespace {

int globalWorkers(HXQualityOfService qualityOfService) {
    return HXTaskQueue::getGlobalQueue(qualityOfService)->getConcurrencyCount();
}

class ParallelFor : public ::testing::Test {
protected:
    void SetUp() override { dispatchSafeShutdown(); }
    void TearDown() override { dispatchSafeShutdown(); }
};

} // namespace

// Each index of the range is passed to exactly one call, and nothing
// outside it: the counts are plain integers, so an index run twice (or a
// write not published by the return) also shows to the thread sanitizer.
// A range of at most `grain` indices runs on the calling thread alone.
TEST_F(ParallelFor, EveryIndexOfTheRangeIsCalledExactlyOnce) {
    constexpr std::size_t noGrain = ~std::size_t{0};
    struct Row {
        const char* file;
        int line;
        std::size_t first;
        std::size_t last;
        std::size_t grain; // noGrain: the overload without one
        HXQualityOfService qualityOfService;
    };
    const Row rows[] = {
        {__FILE__, __LINE__, 0, 0, noGrain, HXQualityOfService::Normal},
        {__FILE__, __LINE__, 5, 5, 3, HXQualityOfService::Normal},
        {__FILE__, __LINE__, 9, 3, noGrain, HXQualityOfService::Normal},
        {__FILE__, __LINE__, 7, 8, noGrain, HXQualityOfService::Normal},
        {__FILE__, __LINE__, 7, 8, 0, HXQualityOfService::High},
        {__FILE__, __LINE__, 0, 2, noGrain, HXQualityOfService::Normal},
        {__FILE__, __LINE__, 0, 1000, 5000, HXQualityOfService::Low},
        {__FILE__, __LINE__, 0, 1000, noGrain, HXQualityOfService::Idle},
        {__FILE__, __LINE__, 3, 100003, noGrain, HXQualityOfService::Normal},
        {__FILE__, __LINE__, 3, 100003, 1, HXQualityOfService::High},
        {__FILE__, __LINE__, 0, 100000, 64, HXQualityOfService::Normal},
        {__FILE__, __LINE__, 0, 1000, 999, HXQualityOfService::Normal},
        {__FILE__, __LINE__, 0, std::size_t{1} << 20, noGrain, HXQualityOfService::Normal},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.file << ":" << row.line << " [" << row.first << ", " << row.last
                                        << ") grain " << (row.grain == noGrain ? std::string("none")
                                                                               : std::to_string(row.grain)));
        const std::size_t size = row.last > row.first ? row.last - row.first : 0;
        std::vector<int> calls(size, 0);
        std::atomic<int> outside{0};
        ThreadRecord threads;
        auto body = [&](std::size_t i) {
            if (i < row.first || i >= row.last) {
                ++outside;
                return;
            }
            ++calls[i - row.first];
            if ((i - row.first) % 1024 == 0) {
                threads.record();
            }
        };
        ASSERT_TRUE(finishesWithin([&] {
            if (row.grain == noGrain) {
                parallelFor(row.first, row.last, body, row.qualityOfService);
            } else {
                parallelFor(row.first, row.last, row.grain, body, row.qualityOfService);
            }
        }));
        EXPECT_EQ(outside.load(), 0);
        std::size_t wrong = 0;
        for (const int count : calls) {
            wrong += count == 1 ? 0 : 1;
        }
        EXPECT_EQ(wrong, 0u) << "indices not called exactly once";
        const std::size_t grain = row.grain == noGrain || row.grain == 0 ? 1 : row.grain;
        if (size != 0 && size <= grain) {
            // finishesWithin ran the loop on a thread of its own: that one
            // is the only one seen.
            EXPECT_EQ(threads.threads().size(), 1u);
        }
    }
}

// The calling thread and every worker of the class's global queue take
// part: a range of exactly one index per thread, each call waiting until
// all of them are inside, completes only if that many threads run it at
// once, the caller among them.
TEST_F(ParallelFor, TheCallingThreadAndEveryWorkerOfTheGlobalQueueTakePart) {
    for (const HXQualityOfService qualityOfService : {HXQualityOfService::Normal, HXQualityOfService::High}) {
        SCOPED_TRACE(testing::Message() << "class " << static_cast<int>(qualityOfService));
        const auto threads = static_cast<std::size_t>(globalWorkers(qualityOfService) + 1);
        DeadlineBarrier allInside(static_cast<int>(threads));
        ThreadRecord record;
        std::atomic<int> passed{0};
        std::thread::id caller;
        ASSERT_TRUE(finishesWithin([&] {
            caller = std::this_thread::get_id();
            parallelFor(0, threads, [&](std::size_t) {
                record.record();
                passed += allInside.arriveAndWait() ? 1 : 0;
            }, qualityOfService);
        }));
        EXPECT_EQ(passed.load(), static_cast<int>(threads));
        EXPECT_EQ(record.threads().size(), threads);
        EXPECT_TRUE(record.contains(caller));
    }
}

// A loop called from a host thread while every worker of the global queue
// is blocked in a wait of the library: the queue's monitor rescue runs a
// helper of the loop, so two calls that each wait for the other (one on the
// caller, one elsewhere) both pass.
TEST_F(ParallelFor, AHostsLoopGetsAHelperWhileEveryWorkerWaitsInTheLibrary) {
    const int workers = globalWorkers(HXQualityOfService::Normal);
    auto release = std::make_shared<CrvHxTest::ProbeTask>();
    DeadlineBarrier everyWorkerBusy(workers);
    for (int w = 0; w < workers; ++w) {
        ASSERT_TRUE(dispatchAsync(
            [release, &everyWorkerBusy] {
                EXPECT_TRUE(everyWorkerBusy.arriveAndWait());
                release->waitTillFinished();
            },
            HXQualityOfService::Normal));
    }
    DeadlineBarrier both(2);
    std::atomic<int> passed{0};
    ASSERT_TRUE(finishesWithin([&] {
        parallelFor(0, 2, [&](std::size_t) { passed += both.arriveAndWait() ? 1 : 0; });
    }));
    EXPECT_EQ(passed.load(), 2);
    ASSERT_TRUE(release->run());
    ASSERT_TRUE(finishesWithin([] { HXTaskQueue::getGlobalQueue(HXQualityOfService::Normal)->waitTillFinished(); }));
}

// A throwing call: the first exception thrown reaches the caller, no index
// is called twice, and no call is still running (nor starts) once
// parallelFor has returned: calls already running are waited for.
TEST_F(ParallelFor, TheFirstExceptionIsRethrownAfterEveryRunningCallReturned) {
    struct Row {
        const char* file;
        int line;
        std::size_t size;
        std::size_t throwEvery; // the indices that throw: multiples of this
        std::size_t grain;
    };
    const Row rows[] = {
        {__FILE__, __LINE__, 1, 1, 1},        // one element, on the caller
        {__FILE__, __LINE__, 100000, 1, 1},   // every index throws
        {__FILE__, __LINE__, 100000, 99999, 1}, // the first index and one near the end
        {__FILE__, __LINE__, 100000, 50000, 64},
        {__FILE__, __LINE__, 4000, 1000, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.file << ":" << row.line << " size " << row.size << ", every "
                                        << row.throwEvery << " throws");
        std::vector<std::atomic<int>> calls(row.size);
        std::atomic<int> running{0};
        std::atomic<bool> returned{false};
        std::atomic<int> afterReturn{0};
        std::string caught;
        ASSERT_TRUE(finishesWithin([&] {
            try {
                parallelFor(0, row.size, row.grain, [&](std::size_t i) {
                    if (returned.load()) {
                        ++afterReturn;
                    }
                    ++running;
                    ++calls[i];
                    // A little work, so other calls overlap a throwing one.
                    volatile std::size_t spin = 0;
                    for (std::size_t k = 0; k < 200; ++k) {
                        spin = spin + k;
                    }
                    --running;
                    if (i % row.throwEvery == 0) {
                        throw std::runtime_error("index " + std::to_string(i));
                    }
                });
                ADD_FAILURE() << "nothing was thrown";
            } catch (const std::runtime_error& error) {
                caught = error.what();
            }
            EXPECT_EQ(running.load(), 0) << "a call was still running when parallelFor returned";
            returned = true;
        }));
        // The exception is one that a call threw.
        ASSERT_EQ(caught.rfind("index ", 0), 0u) << caught;
        const std::size_t thrownAt = std::stoul(caught.substr(6));
        EXPECT_EQ(thrownAt % row.throwEvery, 0u);
        EXPECT_EQ(calls[thrownAt].load(), 1);
        for (std::size_t i = 0; i < row.size; ++i) {
            ASSERT_LE(calls[i].load(), 1) << "index " << i << " was called twice";
        }
        // Give a stray helper the chance to show itself, then look again.
        HXTaskQueue::getGlobalQueue(HXQualityOfService::Normal)->waitTillFinished();
        EXPECT_EQ(afterReturn.load(), 0) << "a call started after parallelFor had returned";
    }
}

// The body is called where it is, never copied or moved: one that can be
// neither still runs, and keeps what its calls counted.
TEST_F(ParallelFor, TheBodyIsUsedInPlace) {
    struct Counting {
        Counting() = default;
        Counting(const Counting&) = delete;
        Counting& operator=(const Counting&) = delete;
        void operator()(std::size_t) const { ++calls; }
        mutable std::atomic<std::size_t> calls{0};
    };
    const Counting body;
    ASSERT_TRUE(finishesWithin([&body] { parallelFor(0, 50000, body); }));
    EXPECT_EQ(body.calls.load(), 50000u);
}

// A loop inside a call of another loop, on the same class: every pair of
// indices once.
TEST_F(ParallelFor, NestedLoopsCallEveryPairOnce) {
    constexpr std::size_t outer = 16;
    constexpr std::size_t inner = 5000;
    std::vector<std::atomic<int>> calls(outer * inner);
    ASSERT_TRUE(finishesWithin([&] {
        parallelFor(0, outer, [&](std::size_t i) {
            parallelFor(0, inner, [&](std::size_t j) { ++calls[i * inner + j]; });
        });
    }));
    std::size_t wrong = 0;
    for (const auto& count : calls) {
        wrong += count.load() == 1 ? 0 : 1;
    }
    EXPECT_EQ(wrong, 0u);
}

// Loops called inside tasks of the same class's global queue while every
// worker of it is busy in such a loop (no worker is free to help any of
// them): each completes, every index of each once.
TEST_F(ParallelFor, LoopsInsideTasksOfTheGlobalQueueCompleteWithEveryWorkerBusy) {
    const int workers = globalWorkers(HXQualityOfService::Normal);
    constexpr std::size_t size = 20000;
    DeadlineBarrier everyWorkerBusy(workers);
    std::vector<std::vector<int>> calls(static_cast<std::size_t>(workers), std::vector<int>(size, 0));
    std::atomic<int> loopsDone{0};
    for (int w = 0; w < workers; ++w) {
        std::vector<int>& mine = calls[static_cast<std::size_t>(w)];
        ASSERT_TRUE(dispatchAsync(
            [&mine, &everyWorkerBusy, &loopsDone] {
                EXPECT_TRUE(everyWorkerBusy.arriveAndWait());
                parallelFor(0, size, [&mine](std::size_t i) { ++mine[i]; });
                ++loopsDone;
            },
            HXQualityOfService::Normal));
    }
    ASSERT_TRUE(finishesWithin([] { HXTaskQueue::getGlobalQueue(HXQualityOfService::Normal)->waitTillFinished(); }));
    EXPECT_EQ(loopsDone.load(), workers);
    for (int w = 0; w < workers; ++w) {
        std::size_t wrong = 0;
        for (const int count : calls[static_cast<std::size_t>(w)]) {
            wrong += count == 1 ? 0 : 1;
        }
        EXPECT_EQ(wrong, 0u) << "loop of task " << w;
    }
}
