// HXWorkerPool: the threads of one queue taking items from one ready queue,
// driven directly, without a queue and without a monitor (a test stands in
// for the monitor where one is needed: it calls publishStuckContinuations()
// and starts the helper threads itself).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PoolItems.h"
#include "TestSupport.h"
#include "foundation/HXLibraryThread.h"
#include "workers/HXWorkerPool.h"

#if defined(_WIN32)
#include <windows.h>
#endif

using namespace Corvane::Halvern::Foundation;
using CrvHxTest::eventually;
using CrvHxTest::finishesWithin;
using CrvHxTest::FunctionItem;
using CrvHxTest::Gate;
using CrvHxTest::ItemRecord;

namespace {

// A pool must be stopped by its owner before it goes; this stops it when the
// test leaves, however it leaves (every blocking item in these tests gives up
// at a deadline, so the stop returns even after a failure).
struct StartedPool {
    explicit StartedPool(int workers) : pool(HXWorkerPool::start(HXQualityOfService::Normal, workers)) {}
    ~StartedPool() {
        if (pool && !stopped) {
            pool->stop();
        }
    }
    void stop() {
        stopped = true;
        pool->stop();
    }
    HXWorkerPool* operator->() const { return pool.get(); }
    std::vector<std::thread::id> threads() const {
        std::vector<std::thread::id> ids;
        for (int i = 0; i < pool->size(); ++i) {
            ids.push_back(pool->threadId(static_cast<std::size_t>(i)));
        }
        return ids;
    }
    std::shared_ptr<HXWorkerPool> pool;
    bool stopped = false;
};

bool isOneOf(std::thread::id id, const std::vector<std::thread::id>& ids) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Pushes an item that keeps a thread of the pool until `release` opens, and
// returns once a thread has taken it. `inWait`: the item blocks inside a wait
// of the library (HXLibraryThread::Blocked), as a task waiting for a task
// does; otherwise it is busy outside the library, as host code is.
void occupy(HXWorkerPool& pool, Gate& release, bool inWait, std::shared_ptr<ItemRecord> record = nullptr) {
    auto started = std::make_shared<Gate>();
    pool.push(FunctionItem::make(
        [started, &release, inWait] {
            started->open();
            if (inWait) {
                HXLibraryThread::Blocked blocked;
                EXPECT_TRUE(release.wait());
            } else {
                EXPECT_TRUE(release.wait());
            }
        },
        std::move(record)));
    ASSERT_TRUE(started->wait());
}

// Runs `body` as the end of a hand-off of its own task would: inside a
// hand-off's scope and the ending of that same task, where the first task
// released may become the worker's continuation.
void asEndOfOwnHandOff(const std::function<void()>& body) {
    const int task = 0;
    HXLibraryThread::Scope handOff(&task);
    HXLibraryThread::EndingScope ending(&task);
    body();
}

} // namespace

TEST(WorkerPool, OneWorkerPerformsItemsInPushOrderOnItsOwnThread) {
    StartedPool pool(1);
    const std::thread::id worker = pool->threadId(0);
    EXPECT_NE(worker, std::thread::id());
    EXPECT_NE(worker, std::this_thread::get_id());

    // Plain vectors with no lock: the items run one after the other on one
    // thread, and stop()'s join orders them before the reads.
    std::vector<int> order;
    std::vector<std::thread::id> ranOn;
    constexpr int count = 500;
    std::vector<std::shared_ptr<ItemRecord>> records;
    for (int i = 0; i < count; ++i) {
        records.push_back(std::make_shared<ItemRecord>());
        pool->push(FunctionItem::make(
            [&order, &ranOn, i] {
                order.push_back(i);
                ranOn.push_back(std::this_thread::get_id());
            },
            records.back()));
    }
    ASSERT_TRUE(finishesWithin([&pool] { pool.stop(); }));

    ASSERT_EQ(order.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
        EXPECT_EQ(ranOn[static_cast<std::size_t>(i)], worker) << "item " << i;
        EXPECT_EQ(records[static_cast<std::size_t>(i)]->runs(), 1) << "item " << i;
    }
}

// Several threads push at once into pools of several sizes: every item is
// performed exactly once, run (the pool was never stopped meanwhile), on a
// thread of the pool.
TEST(WorkerPool, EveryItemPushedFromManyThreadsIsPerformedExactlyOnce) {
    for (const int workers : {1, 2, 4}) {
        SCOPED_TRACE(testing::Message() << workers << " workers");
        StartedPool pool(workers);
        const std::vector<std::thread::id> threads = pool.threads();
        constexpr int pushers = 4;
        constexpr int perPusher = 5000;
        std::vector<std::atomic<int>> runs(pushers * perPusher);
        std::atomic<int> offPool{0};
        std::atomic<int> performed{0};
        std::vector<std::thread> pushing;
        for (int p = 0; p < pushers; ++p) {
            pushing.emplace_back([&, p] {
                for (int i = 0; i < perPusher; ++i) {
                    const std::size_t index = static_cast<std::size_t>(p * perPusher + i);
                    pool->push(FunctionItem::make([&, index] {
                        runs[index].fetch_add(1);
                        if (!isOneOf(std::this_thread::get_id(), threads)) {
                            offPool.fetch_add(1);
                        }
                        performed.fetch_add(1);
                    }));
                }
            });
        }
        for (std::thread& thread : pushing) {
            thread.join();
        }
        ASSERT_TRUE(eventually([&performed] { return performed.load() == pushers * perPusher; }))
            << performed.load() << " of " << pushers * perPusher << " performed";
        ASSERT_TRUE(finishesWithin([&pool] { pool.stop(); }));
        int wrong = 0;
        for (const std::atomic<int>& each : runs) {
            wrong += each.load() != 1 ? 1 : 0;
        }
        EXPECT_EQ(wrong, 0) << "items not run exactly once";
        EXPECT_EQ(offPool.load(), 0);
    }
}

// Everything pushed before stop() runs (not dropped), and stop() returns only
// after it has run and the workers are joined: the plain writes of the items
// are visible without a lock once it has returned.
TEST(WorkerPool, ItemsPushedBeforeStopAllRunAndStopJoinsTheWorkers) {
    for (const int workers : {1, 3}) {
        SCOPED_TRACE(testing::Message() << workers << " workers");
        StartedPool pool(workers);
        Gate release;
        for (int i = 0; i < workers; ++i) {
            occupy(*pool.pool, release, false);
        }
        std::mutex ranMutex;
        std::vector<std::string> ran; // guarded by ranMutex while the items run
        std::vector<std::shared_ptr<ItemRecord>> records;
        for (const char* name : {"A", "B", "C", "D", "E"}) {
            records.push_back(std::make_shared<ItemRecord>());
            pool->push(FunctionItem::make(
                [&ran, &ranMutex, name] {
                    // Long enough that a stop() which did not wait would
                    // return before the last one.
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    std::lock_guard<std::mutex> lock(ranMutex);
                    ran.emplace_back(name);
                },
                records.back()));
        }
        // The blockers go only once stop() is (very likely) under way; the
        // assertions hold whatever the timing.
        std::thread releaser([&release] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            release.open();
        });
        ASSERT_TRUE(finishesWithin([&pool] { pool.stop(); }));
        releaser.join();
        std::vector<std::string> expected{"A", "B", "C", "D", "E"};
        if (workers > 1) {
            std::sort(ran.begin(), ran.end()); // several workers: any order
        }
        EXPECT_EQ(ran, expected);
        for (const auto& record : records) {
            EXPECT_EQ(record->runs(), 1);
            EXPECT_EQ(record->drops(), 0);
        }
    }
}

namespace {
#if defined(_WIN32)
// The calling thread's own handle, to wait for its end. (A thread_local with
// a destructor is no witness here: with MinGW's static runtime, such a
// destructor on a detached thread can crash at thread exit once the process
// has thrown an exception, with or without this library.)
class ThreadEndWitness {
public:
    ~ThreadEndWitness() {
        if (handle != nullptr) {
            CloseHandle(handle);
        }
    }
    void armOnThisThread() {
        std::lock_guard<std::mutex> lock(mutex);
        (void)DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &handle, SYNCHRONIZE,
                              FALSE, 0);
    }
    bool waitForEnd() {
        HANDLE thread = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex);
            thread = handle;
        }
        return thread != nullptr &&
               WaitForSingleObject(thread, static_cast<DWORD>(CrvHxTest::kDeadline.count() * 1000)) == WAIT_OBJECT_0;
    }

private:
    std::mutex mutex;
    HANDLE handle = nullptr; // guarded by mutex
};
#else
// Opens its gate when the thread that owns this thread_local ends.
struct ThreadEndGate {
    std::shared_ptr<Gate> gate;
    ~ThreadEndGate() {
        if (gate) {
            gate->open();
        }
    }
};
thread_local ThreadEndGate threadEndGate;

class ThreadEndWitness {
public:
    void armOnThisThread() { threadEndGate.gate = ended; }
    bool waitForEnd() { return ended->wait(); }

private:
    std::shared_ptr<Gate> ended = std::make_shared<Gate>();
};
#endif
} // namespace

// The owner stops the pool and lets go of it inside one of the pool's own
// items, on a worker's thread: stop() cannot join that thread, so it returns
// and the thread ends by itself after the item. Items pushed before are each
// performed once: run by another worker while stop() joins it, or, taken
// after stop() returned, dropped unrun (the only outcome with one worker).
TEST(WorkerPool, StoppedInsideItsOwnItemItsThreadEndsByItselfAndDropsWhatItTakesAfterwards) {
    for (const int workers : {1, 3}) {
        SCOPED_TRACE(testing::Message() << workers << " workers");
        auto holder = std::make_shared<std::shared_ptr<HXWorkerPool>>(HXWorkerPool::start(HXQualityOfService::Normal, workers));
        HXWorkerPool& pool = **holder;
        auto threadEnd = std::make_shared<ThreadEndWitness>();
        auto stopReturned = std::make_shared<Gate>();
        auto go = std::make_shared<Gate>();
        auto stopper = std::make_shared<ItemRecord>();
        pool.push(FunctionItem::make(
            [holder, threadEnd, stopReturned, go] {
                threadEnd->armOnThisThread();
                EXPECT_TRUE(go->wait());
                // The owner's stop and last reference, on the worker's own thread.
                (*holder)->stop();
                holder->reset();
                stopReturned->open();
            },
            stopper));
        std::vector<std::shared_ptr<ItemRecord>> queued;
        for (int i = 0; i < 5; ++i) {
            queued.push_back(std::make_shared<ItemRecord>());
            pool.push(FunctionItem::make(queued.back()));
        }
        go->open();

        EXPECT_TRUE(stopReturned->wait()) << "stop() hung on the pool's own thread";
        EXPECT_TRUE(threadEnd->waitForEnd()) << "the worker's thread did not end by itself";
        const std::thread::id stopperThread = stopper->performedOn();
        for (const auto& record : queued) {
            ASSERT_TRUE(record->waitPerformed());
            EXPECT_EQ(record->runs() + record->drops(), 1);
            if (workers == 1) {
                EXPECT_EQ(record->drops(), 1) << "an item taken after stop() returned was run";
                EXPECT_EQ(record->performedOn(), stopperThread);
            } else if (record->drops() == 1) {
                // Dropped only by the thread that went on after stop().
                EXPECT_EQ(record->performedOn(), stopperThread);
            }
        }
    }
}

// settle() returns only once each worker has come back from the item it was
// in when the call began (an idle pool settles at once).
TEST(WorkerPool, SettleReturnsOnlyOnceEveryWorkerLeftTheItemItWasIn) {
    StartedPool pool(2);
    ASSERT_TRUE(finishesWithin([&pool] { pool->settle(); })) << "an idle pool did not settle";

    Gate first;
    Gate second;
    occupy(*pool.pool, first, false);
    occupy(*pool.pool, second, false);
    auto settled = std::async(std::launch::async, [&pool] { pool->settle(); });
    EXPECT_EQ(settled.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "settle() returned while both workers were in their items";
    first.open();
    EXPECT_EQ(settled.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "settle() returned while a worker was still in its item";
    second.open();
    EXPECT_EQ(settled.wait_for(CrvHxTest::kDeadline), std::future_status::ready);
}

// A helper (runAsHelper on a thread the monitor, here the test, starts) runs
// ready items only while no other thread of the pool is free: when every
// worker is blocked in a wait of the library. needsRescue() says when that is
// the case with work ready. A worker busy outside the library is not blocked:
// the item waits for it.
TEST(WorkerPool, AHelperRunsReadyItemsOnlyWhileEveryWorkerIsBlockedInAWait) {
    struct Row {
        const char* name;
        bool secondInWait;
    };
    const Row rows[] = {
        {"both workers blocked in a wait", true},
        {"one blocked in a wait, one busy outside the library", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StartedPool pool(2);
        const std::vector<std::thread::id> workers = pool.threads();
        Gate release;
        occupy(*pool.pool, release, true);
        occupy(*pool.pool, release, row.secondInWait);
        EXPECT_FALSE(pool->needsRescue()) << "nothing is ready";

        auto item = std::make_shared<ItemRecord>();
        pool->push(FunctionItem::make(item));
        if (row.secondInWait) {
            EXPECT_TRUE(eventually([&pool] { return pool->needsRescue(); }));
        } else {
            EXPECT_FALSE(pool->needsRescue());
        }
        std::thread::id helper;
        ASSERT_TRUE(finishesWithin([&pool, &helper] {
            helper = std::this_thread::get_id();
            pool->runAsHelper();
        }));
        if (row.secondInWait) {
            EXPECT_EQ(item->runs(), 1);
            EXPECT_EQ(item->performedOn(), helper);
            EXPECT_FALSE(pool->needsRescue());
        } else {
            EXPECT_FALSE(item->isPerformed()) << "a helper ran an item while a worker was not blocked";
            release.open();
            ASSERT_TRUE(item->waitPerformed());
            EXPECT_EQ(item->runs(), 1);
            EXPECT_TRUE(isOneOf(item->performedOn(), workers));
        }
        release.open();
    }
}

// A helper leaves as soon as another thread of the pool is free: what is
// still ready then is the freed worker's.
TEST(WorkerPool, AHelperLeavesTheRestToAWorkerThatCameFree) {
    StartedPool pool(1);
    Gate release;
    Gate workerBack;
    pool->push(FunctionItem::make([&release, &workerBack] {
        {
            HXLibraryThread::Blocked blocked;
            EXPECT_TRUE(release.wait());
        }
        workerBack.open();
    }));
    auto first = std::make_shared<ItemRecord>();
    auto second = std::make_shared<ItemRecord>();
    pool->push(FunctionItem::make(
        [&release, &workerBack] {
            // Frees the worker and waits until it is out of its wait.
            release.open();
            EXPECT_TRUE(workerBack.wait());
        },
        first));
    pool->push(FunctionItem::make(second));
    ASSERT_TRUE(eventually([&pool] { return pool->needsRescue(); }));
    std::thread::id helper;
    ASSERT_TRUE(finishesWithin([&pool, &helper] {
        helper = std::this_thread::get_id();
        pool->runAsHelper();
    }));
    EXPECT_EQ(first->performedOn(), helper);
    ASSERT_TRUE(second->waitPerformed());
    EXPECT_EQ(second->runs(), 1);
    EXPECT_EQ(second->performedOn(), pool->threadId(0)) << "the helper went on although the worker was free";
}

// offerContinuation() takes an item only on a worker of the pool, at the end
// of the hand-off of the worker's own task, once per ending, with its slot
// free and nothing ready. Each refused item is pushed as usual, and every
// item runs once, on the worker.
TEST(WorkerPool, OfferContinuationTakesAnItemOnlyAtTheEndOfAWorkersOwnHandOffWithNothingReady) {
    // What a row can do: make a recorded item, or offer one (a refused one
    // is pushed at once).
    struct Tools {
        std::function<FunctionItem*()> make;
        std::function<bool()> offer;
    };
    struct Row {
        const char* name;
        bool onWorker;
        std::function<void(HXWorkerPool&, Tools&, std::vector<bool>&)> offers;
        std::vector<bool> expected;
    };
    const int otherTask = 0;
    const Row rows[] = {
        {"not a worker's thread", false,
         [](HXWorkerPool&, Tools& tools, std::vector<bool>& taken) {
             asEndOfOwnHandOff([&] { taken.push_back(tools.offer()); });
         },
         {false}},
        {"a worker outside any ending", true,
         [](HXWorkerPool&, Tools& tools, std::vector<bool>& taken) { taken.push_back(tools.offer()); },
         {false}},
        {"a worker ending another task than its hand-off's", true,
         [&otherTask](HXWorkerPool&, Tools& tools, std::vector<bool>& taken) {
             const int task = 0;
             HXLibraryThread::Scope handOff(&task);
             HXLibraryThread::EndingScope ending(&otherTask);
             taken.push_back(tools.offer());
         },
         {false}},
        {"a worker with an item ready", true,
         [](HXWorkerPool& pool, Tools& tools, std::vector<bool>& taken) {
             pool.push(tools.make()); // the only worker is here: it stays ready
             asEndOfOwnHandOff([&] { taken.push_back(tools.offer()); });
         },
         {false}},
        {"a second offer in one ending", true,
         [](HXWorkerPool&, Tools& tools, std::vector<bool>& taken) {
             asEndOfOwnHandOff([&] {
                 taken.push_back(tools.offer());
                 taken.push_back(tools.offer());
             });
         },
         {true, false}},
        {"an offer in a later ending, the slot taken", true,
         [](HXWorkerPool&, Tools& tools, std::vector<bool>& taken) {
             asEndOfOwnHandOff([&] { taken.push_back(tools.offer()); });
             asEndOfOwnHandOff([&] { taken.push_back(tools.offer()); });
         },
         {true, false}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StartedPool pool(1);
        std::mutex mutex;
        std::vector<std::shared_ptr<ItemRecord>> records; // guarded by mutex
        Tools tools;
        tools.make = [&mutex, &records] {
            std::lock_guard<std::mutex> lock(mutex);
            records.push_back(std::make_shared<ItemRecord>());
            return FunctionItem::make(records.back());
        };
        tools.offer = [&pool, &tools] {
            FunctionItem* const item = tools.make();
            const bool taken = pool->offerContinuation(item);
            if (!taken) {
                pool->push(item);
            }
            return taken;
        };
        std::vector<bool> taken;
        if (row.onWorker) {
            auto done = std::make_shared<ItemRecord>();
            pool->push(FunctionItem::make([&] { row.offers(*pool.pool, tools, taken); }, done));
            ASSERT_TRUE(done->waitPerformed());
        } else {
            row.offers(*pool.pool, tools, taken);
        }
        EXPECT_EQ(taken, row.expected);
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& record : records) {
            ASSERT_TRUE(record->waitPerformed());
            EXPECT_EQ(record->runs(), 1);
            EXPECT_EQ(record->performedOn(), pool->threadId(0));
        }
    }
}

// A continuation is the worker's next item: it runs on that worker right
// after the item that offered it, before what was pushed after the offer.
TEST(WorkerPool, AContinuationRunsNextOnItsWorkerBeforeWhatWasPushedAfterIt) {
    StartedPool pool(1);
    std::mutex mutex;
    std::vector<std::string> order; // guarded by mutex
    const auto log = [&mutex, &order](const char* name) {
        return [&mutex, &order, name] {
            std::lock_guard<std::mutex> lock(mutex);
            order.emplace_back(name);
        };
    };
    auto continuation = std::make_shared<ItemRecord>();
    auto later = std::make_shared<ItemRecord>();
    bool taken = false;
    auto offering = std::make_shared<ItemRecord>();
    pool->push(FunctionItem::make(
        [&] {
            asEndOfOwnHandOff([&] {
                taken = pool->offerContinuation(FunctionItem::make(log("continuation"), continuation));
            });
            pool->push(FunctionItem::make(log("pushed after"), later));
            log("offering item")();
        },
        offering));
    ASSERT_TRUE(later->waitPerformed());
    ASSERT_TRUE(continuation->waitPerformed());
    ASSERT_TRUE(taken);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(order, (std::vector<std::string>{"offering item", "continuation", "pushed after"}));
    EXPECT_EQ(continuation->performedOn(), pool->threadId(0));
}

// A worker about to block in a wait of the library publishes its
// continuation first: here the only worker keeps one and then waits for it,
// so only a helper can run it, and a helper finds it only if it was
// published (needsRescue() sees ready work).
TEST(WorkerPool, AContinuationOfAWorkerThatBlocksInAWaitIsPublishedForAHelper) {
    StartedPool pool(1);
    auto continuation = std::make_shared<ItemRecord>();
    std::atomic<bool> taken{false};
    std::atomic<bool> sawItRun{false};
    auto waiting = std::make_shared<ItemRecord>();
    pool->push(FunctionItem::make(
        [&pool, &taken, &sawItRun, continuation] {
            asEndOfOwnHandOff([&] { taken = pool->offerContinuation(FunctionItem::make(continuation)); });
            HXLibraryThread::Blocked blocked;
            sawItRun = continuation->waitPerformed(std::chrono::seconds(20));
        },
        waiting));
    ASSERT_TRUE(eventually([&pool] { return pool->needsRescue(); }, std::chrono::seconds(10)))
        << "the continuation was not published when its worker blocked (taken: " << taken.load() << ")";
    std::thread::id helper;
    ASSERT_TRUE(finishesWithin([&pool, &helper] {
        helper = std::this_thread::get_id();
        pool->runAsHelper();
    }));
    ASSERT_TRUE(waiting->waitPerformed());
    EXPECT_TRUE(taken.load());
    EXPECT_TRUE(sawItRun.load());
    EXPECT_EQ(continuation->runs(), 1);
    EXPECT_EQ(continuation->performedOn(), helper);
}

// A continuation whose worker is held up outside the library (nothing tells
// the pool) is published by the monitor's pass once it has seen it there
// twice in a row; another worker then runs it.
TEST(WorkerPool, TheMonitorsPassPublishesAContinuationSeenTwiceInItsSlot) {
    StartedPool pool(2);
    auto continuation = std::make_shared<ItemRecord>();
    Gate offered;
    std::atomic<bool> taken{false};
    std::thread::id heldUp;
    auto holding = std::make_shared<ItemRecord>();
    pool->push(FunctionItem::make(
        [&] {
            heldUp = std::this_thread::get_id();
            asEndOfOwnHandOff([&] { taken = pool->offerContinuation(FunctionItem::make(continuation)); });
            offered.open();
            // Held up outside the library until its continuation has run.
            EXPECT_TRUE(continuation->waitPerformed());
        },
        holding));
    ASSERT_TRUE(offered.wait());
    ASSERT_TRUE(taken.load());
    pool->publishStuckContinuations();
    EXPECT_FALSE(continuation->waitPerformed(std::chrono::milliseconds(50)))
        << "published at its first sight: a continuation about to be taken would be moved for nothing";
    pool->publishStuckContinuations();
    ASSERT_TRUE(continuation->waitPerformed()) << "the continuation seen twice was not published";
    ASSERT_TRUE(holding->waitPerformed());
    EXPECT_EQ(continuation->runs(), 1);
    EXPECT_NE(continuation->performedOn(), heldUp);
    EXPECT_TRUE(isOneOf(continuation->performedOn(), pool.threads()));
}
