#include <CrvHxDispatch.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "TestSupport.h"

using namespace Corvane::Halvern::Foundation;
using CrvHxTest::finishesWithin;
using CrvHxTest::Gate;

namespace {

class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override { dispatchSafeShutdown(); }
    void TearDown() override { dispatchSafeShutdown(); }
};

TEST_F(DispatchTest, SyncRunsTheFunctionOnAnotherThreadBeforeReturning) {
    const auto caller = std::this_thread::get_id();
    std::thread::id ranOn;
    bool flag = false; // plain variable: the wait must publish main()'s writes
    ASSERT_TRUE(finishesWithin([&] {
        EXPECT_TRUE(dispatchSync([&] {
            ranOn = std::this_thread::get_id();
            flag = true;
        }, HXQualityOfService::Normal));
    }));
    EXPECT_TRUE(flag);
    EXPECT_NE(ranOn, caller);
}

TEST_F(DispatchTest, SyncWithADependencyReturnsAfterBoth) {
    auto first = std::make_shared<HXTaskBlock>([] {});
    bool secondRan = false;
    auto second = std::make_shared<HXTaskBlock>([&] { secondRan = true; });
    ASSERT_TRUE(second->addDependency(first));
    std::thread releaser([&] {
        // The dependency finishes on a host thread, some time after the sync
        // dispatch has started waiting (or before: both orders must work).
        first->run();
    });
    ASSERT_TRUE(finishesWithin([&] { EXPECT_TRUE(dispatchSync(second, HXQualityOfService::Low)); }));
    releaser.join();
    EXPECT_EQ(first->getTaskState(), HXTaskState::Finished);
    EXPECT_EQ(second->getTaskState(), HXTaskState::Finished);
    EXPECT_TRUE(secondRan);
}

TEST_F(DispatchTest, TasksOfOneClassShareAQueueAndClassesDoNot) {
    HXTaskQueue* normal = HXTaskQueue::getGlobalQueue(HXQualityOfService::Normal);
    EXPECT_EQ(normal, HXTaskQueue::getGlobalQueue(HXQualityOfService::Normal));
    std::thread::id highThread;
    std::thread::id idleThread;
    ASSERT_TRUE(dispatchSync([&] { highThread = std::this_thread::get_id(); }, HXQualityOfService::High));
    ASSERT_TRUE(dispatchSync([&] { idleThread = std::this_thread::get_id(); }, HXQualityOfService::Idle));
    EXPECT_NE(highThread, idleThread);
}

TEST_F(DispatchTest, ShutdownWaitsForAllDispatchedWorkAndDispatchWorksAfterwards) {
    constexpr int count = 2000;
    std::atomic<int> ran{0};
    for (int i = 0; i < count; ++i) {
        const auto qos = static_cast<HXQualityOfService>(i % 4);
        ASSERT_TRUE(dispatchAsync([&ran] { ++ran; }, qos));
    }
    ASSERT_TRUE(finishesWithin([] { dispatchSafeShutdown(); }));
    EXPECT_EQ(ran.load(), count);

    std::atomic<bool> after{false};
    ASSERT_TRUE(dispatchAsync([&] { after = true; }, HXQualityOfService::Normal));
    ASSERT_TRUE(finishesWithin([] { dispatchSafeShutdown(); }));
    EXPECT_TRUE(after.load());
}

std::atomic<bool> helperEnded{false};

// Made only on the thread that runs the inner task. Its destructor touches
// nothing of its own object: with some toolchains (MinGW's emulated TLS) the
// object's storage may be freed before thread_local destructors run.
struct SlowThreadEnd {
    ~SlowThreadEnd() {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        helperEnded = true;
    }
};

// A helper thread the monitor starts (here: the one worker waits for a task
// whose hand-off sits behind it) must have ended, its thread's teardown
// included, when the shutdown returns: a host that exits right afterwards
// would otherwise stop it in the middle of that teardown. The helper's
// thread-local object has a slow destructor, so a shutdown that returns
// once the queue is idle, without waiting for the thread, is caught every
// time; the sleep only widens that window and decides nothing.
TEST_F(DispatchTest, ShutdownReturnsOnlyAfterMonitorHelpersHaveEnded) {
    helperEnded = false;
    auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 1);
    std::thread::id outerThread;
    std::thread::id innerThread;
    auto inner = std::make_shared<HXTaskBlock>([&] {
        innerThread = std::this_thread::get_id();
        [[maybe_unused]] thread_local SlowThreadEnd slow;
    });
    auto outer = std::make_shared<HXTaskBlock>([&] {
        outerThread = std::this_thread::get_id();
        queue->addTask(inner);
        inner->waitTillFinished();
    });
    ASSERT_TRUE(queue->addTask(outer));
    ASSERT_TRUE(finishesWithin([&] { outer->waitTillFinished(); }));
    ASSERT_NE(innerThread, outerThread) << "the inner task was not run by a helper";
    ASSERT_TRUE(finishesWithin([] { dispatchSafeShutdown(); }));
    EXPECT_TRUE(helperEnded.load());
}

std::atomic<bool> captureDestroyed{false};
std::atomic<bool> workerEnded{false};

// What a dispatched function captures; its destruction is the last thing
// the worker does for that function, after the queue has become idle.
struct SlowCapture {
    ~SlowCapture() {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        captureDestroyed = true;
    }
};

struct SlowWorkerEnd {
    ~SlowWorkerEnd() {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        workerEnded = true;
    }
};

// When the shutdown returns, no worker of a queue it waited for is still
// busy with work handed to it, the release of what a function captured
// included; and a global queue it released has been torn down, its workers
// joined (a worker's thread-local object is gone). Slow destructors make a
// shutdown that returns at the queue's idle moment fail every time.
TEST_F(DispatchTest, ShutdownReturnsAfterCapturedStateIsReleasedAndGlobalWorkersAreJoined) {
    for (const bool global : {true, false}) {
        SCOPED_TRACE(global ? "global queue" : "host queue");
        captureDestroyed = false;
        workerEnded = false;
        auto capture = std::make_shared<SlowCapture>();
        std::function<void()> function = [capture] { [[maybe_unused]] thread_local SlowWorkerEnd end; };
        std::shared_ptr<HXTaskQueue> queue;
        if (global) {
            ASSERT_TRUE(dispatchAsync(function, HXQualityOfService::Normal));
        } else {
            queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 2);
            ASSERT_TRUE(queue->addTask(function));
        }
        function = nullptr;
        capture.reset();
        ASSERT_TRUE(finishesWithin([] { dispatchSafeShutdown(); }));
        EXPECT_TRUE(captureDestroyed.load());
        if (global) {
            EXPECT_TRUE(workerEnded.load());
        }
        queue.reset();
    }
}

TEST_F(DispatchTest, ShutdownWithNothingReturnsAtOnce) {
    EXPECT_TRUE(finishesWithin([] { dispatchSafeShutdown(); }));
}

TEST_F(DispatchTest, ShutdownWaitsForHostQueuesRegisteredBeforeIt) {
    auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 2);
    Gate release;
    std::atomic<bool> done{false};
    ASSERT_TRUE(queue->addTask([&] {
        release.wait();
        done = true;
    }));
    std::atomic<bool> shutdownReturned{false};
    std::thread shutdown([&] {
        dispatchSafeShutdown();
        shutdownReturned = true;
    });
    // The shutdown cannot return while the task is held: whatever the timing,
    // when it returns the task must be done.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(shutdownReturned.load());
    release.open();
    shutdown.join();
    EXPECT_TRUE(done.load());
}

TEST_F(DispatchTest, QueuesForgottenByAShutdownAreNotWaitedForAgain) {
    auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 1);
    dispatchSafeShutdown(); // forgets `queue`
    Gate release;
    ASSERT_TRUE(queue->addTask([&] { release.wait(); }));
    EXPECT_TRUE(finishesWithin([] { dispatchSafeShutdown(); }));
    release.open();
    queue->waitTillFinished();
}

// A task that reaches the manager (making a queue, dispatching) while a
// shutdown waits for that task's own queue must not deadlock the shutdown.
TEST_F(DispatchTest, ShutdownSurvivesTasksThatDispatchWhileItWaits) {
    Gate started;
    Gate proceed;
    std::atomic<int> inner{0};
    ASSERT_TRUE(dispatchAsync([&] {
        started.open();
        proceed.wait();
        auto extra = HXTaskQueue::createQueue(HXQualityOfService::Low, 1);
        extra->addTask([&] { ++inner; });
        dispatchAsync([&] { ++inner; }, HXQualityOfService::Normal);
        HXTaskQueue::getGlobalQueue(HXQualityOfService::High);
        extra->waitTillFinished();
    }, HXQualityOfService::Normal));
    ASSERT_TRUE(started.wait());
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        proceed.open();
    });
    EXPECT_TRUE(finishesWithin([] { dispatchSafeShutdown(); }));
    opener.join();
    EXPECT_TRUE(finishesWithin([] { dispatchSafeShutdown(); }));
    EXPECT_EQ(inner.load(), 2);
}

// A host thread that keeps dispatching while a shutdown waits, one piece at a
// time: the shutdown ends in one of the moments the queue is idle between two
// pieces, and the host is not held back. For one of the four standard classes
// and for a value outside them.
TEST_F(DispatchTest, AShutdownEndsInThePausesOfAHostThreadThatKeepsDispatching) {
    for (const auto qualityOfService : {HXQualityOfService::Normal, static_cast<HXQualityOfService>(9)}) {
        SCOPED_TRACE(static_cast<int>(qualityOfService));
        // Shared with the pieces: one that went to a queue after the
        // shutdown had waited for it (and forgotten it) may run after both
        // shutdowns below have returned.
        struct Counts {
            std::atomic<long> sent{0};
            std::atomic<long> ran{0};
        };
        auto counts = std::make_shared<Counts>();
        std::atomic<bool> stop{false};
        std::thread producer([&stop, counts, qualityOfService] {
            // Until told to stop, or for at most 30 s: a shutdown that lasts
            // as long shows the fault.
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!stop.load() && std::chrono::steady_clock::now() < end) {
                if (counts->ran.load() != counts->sent.load()) {
                    continue; // the previous piece is still on its way
                }
                counts->sent.fetch_add(1);
                ASSERT_TRUE(dispatchAsync([counts] { counts->ran.fetch_add(1); }, qualityOfService));
            }
        });
        ASSERT_TRUE(CrvHxTest::eventually([&] { return counts->ran.load() > 100; }));
        const bool ended = finishesWithin([] { dispatchSafeShutdown(); }, std::chrono::seconds(10));
        stop.store(true);
        producer.join();
        EXPECT_TRUE(ended) << "the shutdown lasted as long as the host kept dispatching";
        ASSERT_TRUE(finishesWithin([] { dispatchSafeShutdown(); }));
        EXPECT_TRUE(CrvHxTest::eventually([&] { return counts->ran.load() == counts->sent.load(); }))
            << "ran " << counts->ran.load() << " of " << counts->sent.load();
    }
}

// A worker of a host queue, destroying a function's captures after running
// it, calls dispatchSafeShutdown, which waits for the dispatches under way.
// Meanwhile the host dispatches a task that is listed on that queue, and the
// move drops the queue's last reference: destroying the queue joins the
// worker. The dispatch must let go of its global queue before that, or the
// two wait for each other for ever.
TEST_F(DispatchTest, ATaskMovedOffItsLastQueueWhileThatQueuesWorkerShutsDownDoesNotDeadlock) {
    struct Shared {
        std::weak_ptr<HXTaskQueue> weakQueue;
        std::shared_ptr<HXTaskBlock> dependency = std::make_shared<HXTaskBlock>([] {});
        Gate inDestructor;
        std::atomic<bool> queueWentFirst{false};
        std::atomic<bool> shutdownReturned{false};
    };
    struct OnDestroy {
        std::shared_ptr<Shared> shared;
        ~OnDestroy() {
            shared->inDestructor.open();
            // The queue goes during the host's dispatch below.
            shared->queueWentFirst = CrvHxTest::eventually([this] { return shared->weakQueue.expired(); });
            shared->dependency->run(); // lets the moved task run, so its global queue can go idle
            dispatchSafeShutdown();
            shared->shutdownReturned = true;
        }
    };
    auto shared = std::make_shared<Shared>();
    HXTaskQueue::getGlobalQueue(HXQualityOfService::Normal); // published: the dispatch takes its use
    auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 1);
    shared->weakQueue = queue;
    auto moved = std::make_shared<HXTaskBlock>([] {});
    ASSERT_TRUE(moved->addDependency(shared->dependency));
    ASSERT_TRUE(queue->addTask(moved)); // listed, not ready: it holds the queue
    {
        auto captured = std::make_shared<OnDestroy>();
        captured->shared = shared;
        // Moved in, not copied: the function's copy is its only owner, so
        // its destructor runs on the worker. A copy kept here until the end
        // of the block was the last one whenever the worker ran the function
        // first, and the destructor then ran on this thread, which still
        // held the queue it waits to see go.
        ASSERT_TRUE(queue->addTask([captured = std::move(captured)] {}));
    }
    queue.reset(); // only the listed task holds the queue now
    ASSERT_TRUE(shared->inDestructor.wait());
    EXPECT_TRUE(finishesWithin([moved] { EXPECT_TRUE(dispatchAsync(moved, HXQualityOfService::Normal)); },
                               std::chrono::seconds(20)))
        << "the dispatch and the shutdown on the queue's worker wait for each other";
    EXPECT_TRUE(CrvHxTest::eventually([&] { return shared->shutdownReturned.load(); }));
    EXPECT_TRUE(shared->queueWentFirst.load());
    EXPECT_TRUE(CrvHxTest::eventually([&] { return moved->getTaskState() == HXTaskState::Finished; }));
}

// Two workers of two queues, each destroying what its function captured,
// call dispatchSafeShutdown at the same time. Each waits for the queues to
// be idle, which they are; neither may wait for a worker to come back to its
// mailbox (its own, or the other one, which is as busy in its shutdown).
TEST_F(DispatchTest, ShutdownsFromCaptureDestructorsOnTwoWorkersBothReturn) {
    struct Shared {
        std::atomic<int> inDestructor{0};
        std::atomic<int> returned{0};
    };
    struct OnDestroy {
        std::shared_ptr<Shared> shared;
        ~OnDestroy() {
            shared->inDestructor.fetch_add(1);
            CrvHxTest::eventually([this] { return shared->inDestructor.load() == 2; });
            dispatchSafeShutdown();
            shared->returned.fetch_add(1);
        }
    };
    auto shared = std::make_shared<Shared>();
    auto first = HXTaskQueue::createQueue(HXQualityOfService::Normal, 1);
    auto second = HXTaskQueue::createQueue(HXQualityOfService::Low, 1);
    for (const auto& queue : {first, second}) {
        auto captured = std::make_shared<OnDestroy>();
        captured->shared = shared;
        ASSERT_TRUE(queue->addTask([captured = std::move(captured)] {}));
    }
    EXPECT_TRUE(CrvHxTest::eventually([&] { return shared->returned.load() == 2; }))
        << "a shutdown on a worker waited for a worker that could not come back";
}

// The same on monitor helpers: the worker's shutdown (from what its first
// function captured) waits for the queue, so the monitor's helpers run the
// next functions, and their captured state calls dispatchSafeShutdown on the
// helpers' threads. Each waits for the queue to be idle; none may wait for
// another helper to end, which is as busy in its own shutdown.
TEST_F(DispatchTest, ShutdownsFromCaptureDestructorsOnMonitorHelpersAllReturn) {
    struct Shared {
        std::weak_ptr<HXTaskQueue> queue;
        std::atomic<int> ran{0};
        std::atomic<int> returned{0};
    };
    struct OnDestroy {
        std::shared_ptr<Shared> shared;
        ~OnDestroy() {
            if (const std::shared_ptr<HXTaskQueue> queue = shared->queue.lock()) {
                queue->addTask([shared = shared] { shared->ran.fetch_add(1); });
            }
            dispatchSafeShutdown();
            shared->returned.fetch_add(1);
        }
    };
    constexpr int functions = 3;
    auto shared = std::make_shared<Shared>();
    auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 1);
    shared->queue = queue;
    for (int i = 0; i < functions; ++i) {
        auto captured = std::make_shared<OnDestroy>();
        captured->shared = shared;
        ASSERT_TRUE(queue->addTask([captured = std::move(captured)] { captured->shared->ran.fetch_add(1); }));
    }
    EXPECT_TRUE(CrvHxTest::eventually([&] { return shared->returned.load() == functions; }))
        << "a shutdown on a monitor helper waited for another helper that could not end";
    EXPECT_TRUE(CrvHxTest::eventually([&] { return shared->ran.load() == 2 * functions; }));
}

// What a function captured waits, in its destructor on the worker, for a
// task it adds to the same queue: only a monitor helper can run that task,
// and the shutdown's "back at the mailbox" message for that worker reaches
// the helper first. The shutdown must still return only once the worker has
// come back, the destructor ended. Table: worker counts, one such function
// per worker.
TEST_F(DispatchTest, ShutdownWaitsForCaptureDestructorsThatWaitForTheirOwnQueuesTasks) {
    for (const int workers : {1, 2}) {
        SCOPED_TRACE(workers);
        struct Counts {
            std::atomic<int> started{0};
            std::atomic<int> finished{0};
        };
        struct WaitsInDestructor {
            HXTaskQueue* queue = nullptr;
            std::shared_ptr<Counts> counts;
            ~WaitsInDestructor() {
                counts->started.fetch_add(1);
                const auto task = std::make_shared<HXTaskBlock>([] {});
                if (queue->addTask(task)) {
                    task->waitTillFinished();
                }
                counts->finished.fetch_add(1);
            }
        };
        auto counts = std::make_shared<Counts>();
        const auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, workers);
        for (int i = 0; i < workers; ++i) {
            auto captured = std::make_shared<WaitsInDestructor>();
            captured->queue = queue.get();
            captured->counts = counts;
            ASSERT_TRUE(queue->addTask([captured = std::move(captured)] {}));
        }
        ASSERT_TRUE(finishesWithin([] { dispatchSafeShutdown(); }));
        EXPECT_EQ(counts->finished.load(), workers) << "the shutdown returned while a destructor still waited";
        EXPECT_TRUE(finishesWithin([&queue] { queue->waitTillFinished(); }));
    }
}

// From inside a task the shutdown cannot wait for its own queue; it must
// return, and the work already dispatched must still run.
TEST_F(DispatchTest, ShutdownFromInsideATaskReturnsAndLosesNothing) {
    std::atomic<int> ran{0};
    Gate returned;
    ASSERT_TRUE(dispatchAsync([&] {
        for (int i = 0; i < 10; ++i) {
            dispatchAsync([&] { ++ran; }, HXQualityOfService::Low);
        }
        dispatchSafeShutdown();
        returned.open();
    }, HXQualityOfService::Normal));
    EXPECT_TRUE(returned.wait());
    EXPECT_TRUE(CrvHxTest::eventually([&] { return ran.load() == 10; }));
}

// A task of a queue that an earlier shutdown forgot keeps no registered
// queue busy: its shutdown must wait for the registered ones like a host's
// does. Returning at once would leave the dispatched work to no shutdown at
// all, since the global queue it runs on is forgotten and released then.
// The work is held until the test has seen whether the shutdown returned
// early; the wait for that only limits how early a fault is seen, a correct
// shutdown passes whatever the timing.
TEST_F(DispatchTest, ShutdownFromATaskOfAForgottenQueueWaitsForTheRegisteredQueues) {
    const std::shared_ptr<HXTaskQueue> forgottenQueue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 1);
    dispatchSafeShutdown(); // forgets forgottenQueue; it stays alive, held here
    Gate started;
    Gate release;
    Gate returned;
    std::atomic<bool> workDone{false};
    std::atomic<bool> doneWhenReturned{false};
    ASSERT_TRUE(forgottenQueue->addTask([&] {
        dispatchAsync([&] {
            started.open();
            (void)release.wait();
            workDone = true;
        }, HXQualityOfService::High);
        dispatchSafeShutdown();
        doneWhenReturned = workDone.load();
        returned.open();
    }));
    ASSERT_TRUE(started.wait());
    EXPECT_FALSE(returned.wait(std::chrono::milliseconds(300))) << "the shutdown returned before the work it waits for";
    release.open();
    ASSERT_TRUE(returned.wait());
    EXPECT_TRUE(doneWhenReturned.load());
    EXPECT_TRUE(finishesWithin([&] { forgottenQueue->waitTillFinished(); }));
}

// Every worker of the global queue blocks in a dispatchSync to that same
// queue: only the monitor's helper threads can run the inner functions.
TEST_F(DispatchTest, NestedSyncOnTheSameGlobalQueueCompletesThroughTheMonitor) {
    HXTaskQueue* queue = HXTaskQueue::getGlobalQueue(HXQualityOfService::Normal);
    const int workers = queue->getConcurrencyCount();
    std::atomic<int> inner{0};
    std::atomic<int> outer{0};
    std::atomic<int> arrived{0};
    std::atomic<int> innerOnOuterThread{0};
    ASSERT_TRUE(finishesWithin([&] {
        for (int i = 0; i < workers; ++i) {
            dispatchAsync([&] {
                // All workers are inside an outer task before any inner one
                // is dispatched, so no worker is free to run it.
                ++arrived;
                EXPECT_TRUE(CrvHxTest::eventually([&] { return arrived.load() == workers; }));
                const auto self = std::this_thread::get_id();
                EXPECT_TRUE(dispatchSync([&] {
                    if (std::this_thread::get_id() == self) {
                        ++innerOnOuterThread;
                    }
                    ++inner;
                }, HXQualityOfService::Normal));
                ++outer;
            }, HXQualityOfService::Normal);
        }
        queue->waitTillFinished();
    }));
    EXPECT_EQ(inner.load(), workers);
    EXPECT_EQ(outer.load(), workers);
    EXPECT_EQ(innerOnOuterThread.load(), 0);
}

TEST_F(DispatchTest, DispatchRacingShutdownLosesNothing) {
    constexpr int dispatchers = 4;
    constexpr int perDispatcher = 2000;
    std::atomic<int> ran{0};
    std::atomic<int> accepted{0};
    std::atomic<bool> stop{false};
    std::thread shutdowns([&] {
        while (!stop.load()) {
            dispatchSafeShutdown();
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < dispatchers; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < perDispatcher; ++i) {
                const auto qos = static_cast<HXQualityOfService>((t + i) % 4);
                bool ok = (i % 50 == 0) ? dispatchSync([&] { ++ran; }, qos)
                                        : dispatchAsync([&] { ++ran; }, qos);
                if (ok) {
                    ++accepted;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    stop = true;
    shutdowns.join();
    ASSERT_TRUE(finishesWithin([] { dispatchSafeShutdown(); }));
    EXPECT_EQ(accepted.load(), dispatchers * perDispatcher);
    EXPECT_EQ(ran.load(), dispatchers * perDispatcher);
}

} // namespace
