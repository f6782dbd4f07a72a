// HXWorker: one thread, a first-in first-out mailbox, and runOne() for a
// thread that steps in. These tests drive a worker directly, without a queue.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "QueueFixtures.h"
#include "TestSupport.h"
#include "workers/HXWorker.h"

#if defined(_WIN32)
#include <windows.h>
#endif

using namespace Corvane::Halvern::Foundation;
using CrvHxTest::finishesWithin;
using CrvHxTest::Gate;

namespace {

// An event log that functions append to from whichever thread runs them.
class EventLog {
public:
    void add(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
        threads.push_back(std::this_thread::get_id());
    }
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    std::vector<std::thread::id> threadsSnapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return threads;
    }

private:
    std::mutex mutex;
    std::vector<std::string> events;      // guarded by mutex
    std::vector<std::thread::id> threads; // guarded by mutex, one per event
};

// Posts a function that blocks the worker's thread until `release` opens,
// and waits until it has started, so whatever is posted next stays queued.
void occupy(HXWorker& worker, Gate& started, Gate& release) {
    worker.post([&started, &release] {
        started.open();
        EXPECT_TRUE(release.wait());
    });
    ASSERT_TRUE(started.wait());
}

} // namespace

TEST(Worker, RunsFunctionsInPostedOrderOnItsOwnThread) {
    auto worker = std::make_shared<HXWorker>(HXQualityOfService::Normal);
    const std::thread::id workerThread = worker->threadId();
    EXPECT_NE(workerThread, std::thread::id());
    EXPECT_NE(workerThread, std::this_thread::get_id());

    // A plain vector with no lock: the functions run one after the other on
    // one thread, and the destructor's join orders them before the reads.
    std::vector<int> order;
    std::vector<std::thread::id> ranOn;
    constexpr int count = 500;
    for (int i = 0; i < count; ++i) {
        worker->post([&order, &ranOn, i] {
            order.push_back(i);
            ranOn.push_back(std::this_thread::get_id());
        });
    }
    ASSERT_TRUE(finishesWithin([&worker] { worker.reset(); }));

    ASSERT_EQ(order.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
        EXPECT_EQ(ranOn[static_cast<std::size_t>(i)], workerThread) << "function " << i;
    }
}

TEST(Worker, DestructorRunsEverythingQueuedBeforeItReturns) {
    auto worker = std::make_shared<HXWorker>(HXQualityOfService::Normal);
    Gate started;
    Gate release;
    occupy(*worker, started, release);

    std::vector<std::string> ran; // read only after the destructor's join
    for (const char* name : {"A", "B", "C"}) {
        worker->post([&ran, name] {
            // Long enough that a destructor which did not wait would return
            // before C.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ran.emplace_back(name);
        });
    }
    // Let the blocker go only once the destructor is (very likely) under way;
    // the assertion below holds whatever the timing.
    std::thread releaser([&release] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        release.open();
    });
    ASSERT_TRUE(finishesWithin([&worker] { worker.reset(); }));
    releaser.join();
    EXPECT_EQ(ran, (std::vector<std::string>{"A", "B", "C"}));
}

TEST(Worker, FunctionPostedToItsOwnWorkerRunsAfterThePosterReturned) {
    auto worker = std::make_shared<HXWorker>(HXQualityOfService::Normal);
    HXWorker* self = worker.get();
    EventLog log;
    Gate done;
    worker->post([self, &log, &done] {
        log.add("A begins");
        self->post([&log, &done] {
            log.add("B");
            done.open();
        });
        // Gives a worker that wrongly ran B at once (or elsewhere) the
        // chance to show it; the order below holds whatever the timing.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        log.add("A ends");
    });
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"A begins", "A ends", "B"}));
    for (const std::thread::id& id : log.threadsSnapshot()) {
        EXPECT_EQ(id, worker->threadId());
    }
    ASSERT_TRUE(finishesWithin([&worker] { worker.reset(); }));
}

TEST(Worker, RunOneOnAnEmptyMailboxReturnsAtOnceAndRunsNothing) {
    auto worker = std::make_shared<HXWorker>(HXQualityOfService::Normal);
    // Idle worker, empty mailbox.
    EXPECT_TRUE(finishesWithin([&worker] { worker->runOne(); }, std::chrono::seconds(10)));

    // Busy worker, empty mailbox: still nothing to take.
    Gate started;
    Gate release;
    occupy(*worker, started, release);
    EXPECT_TRUE(finishesWithin([&worker] { worker->runOne(); }, std::chrono::seconds(10)));
    EXPECT_FALSE(release.isOpen());
    release.open();
    ASSERT_TRUE(finishesWithin([&worker] { worker.reset(); }));
}

TEST(Worker, RunOneTakesTheOldestMessageAndTheWorkerNeverRunsIt) {
    auto worker = std::make_shared<HXWorker>(HXQualityOfService::Normal);
    Gate started;
    Gate release;
    occupy(*worker, started, release);

    std::atomic<int> runsOfA{0};
    std::atomic<int> runsOfB{0};
    std::thread::id aThread;
    std::thread::id bThread;
    Gate bDone;
    worker->post([&] {
        ++runsOfA;
        aThread = std::this_thread::get_id();
    });
    worker->post([&] {
        ++runsOfB;
        bThread = std::this_thread::get_id();
        bDone.open();
    });

    std::thread stepIn([&worker] { worker->runOne(); });
    const std::thread::id stepInThread = stepIn.get_id();
    stepIn.join();
    EXPECT_EQ(runsOfA.load(), 1);
    EXPECT_EQ(aThread, stepInThread);
    EXPECT_EQ(runsOfB.load(), 0) << "runOne ran more than one message";

    release.open();
    ASSERT_TRUE(bDone.wait());
    ASSERT_TRUE(finishesWithin([&worker] { worker.reset(); }));
    EXPECT_EQ(runsOfA.load(), 1) << "the worker ran A although runOne had taken it";
    EXPECT_EQ(runsOfB.load(), 1);
    EXPECT_NE(bThread, stepInThread);
    EXPECT_NE(bThread, std::thread::id());
}

TEST(Worker, ExceptionFromRunOneReachesItsCaller) {
    auto worker = std::make_shared<HXWorker>(HXQualityOfService::Normal);
    Gate started;
    Gate release;
    occupy(*worker, started, release);
    worker->post([] { throw std::runtime_error("from a function run by runOne"); });
    worker->post(std::function<void()>());
    EXPECT_THROW(worker->runOne(), std::runtime_error);
    // An empty function is posted as it is; calling it is what fails.
    EXPECT_THROW(worker->runOne(), std::bad_function_call);
    release.open();
    ASSERT_TRUE(finishesWithin([&worker] { worker.reset(); }));
}

// runOne() racing the destructor: the destructor appends Stop behind what is
// queued and joins; a racer calling runOne() meanwhile may take the queued
// functions but must leave the Stop, or the worker's thread (and so the
// destructor) would wait for ever. The racer's calls all happen before the
// worker's current function returns (that function waits for the racer), so
// the worker object is still there for every call.
TEST(Worker, RunOneRacingTheDestructorNeverTakesTheStop) {
    std::mt19937 random(20240611u);
    constexpr int rounds = 300;
    for (int round = 0; round < rounds; ++round) {
        auto worker = std::make_shared<HXWorker>(HXQualityOfService::Normal);
        HXWorker* raw = worker.get();
        std::atomic<bool> destroying{false};
        std::atomic<int> runs{0};
        Gate racerDone;
        Gate started;

        worker->post([&started, &racerDone] {
            started.open();
            EXPECT_TRUE(racerDone.wait());
        });
        ASSERT_TRUE(started.wait());
        const int queued = 1 + static_cast<int>(random() % 3);
        for (int i = 0; i < queued; ++i) {
            worker->post([&runs] { ++runs; });
        }
        const auto extraSpin = std::chrono::microseconds(random() % 2000);

        std::thread racer([raw, &destroying, &racerDone, extraSpin] {
            // Keep stepping in until well after the destructor has appended
            // its Stop.
            while (!destroying.load()) {
                raw->runOne();
            }
            const auto end = std::chrono::steady_clock::now() + extraSpin + std::chrono::microseconds(200);
            while (std::chrono::steady_clock::now() < end) {
                raw->runOne();
            }
            racerDone.open();
        });
        const bool finished = finishesWithin([&worker, &destroying] {
            destroying.store(true);
            worker.reset();
        });
        if (!finished) {
            // Leave the racer's thread to the process' end; the test failed.
            racer.detach();
            FAIL() << "the destructor hung in round " << round << ": runOne took the Stop";
        }
        racer.join();
        ASSERT_EQ(runs.load(), queued) << "round " << round;
    }
}

namespace {
// Records where and when the function copy holding it is destroyed.
struct ReleaseProbe {
    ReleaseProbe(std::atomic<int>& sequence, std::atomic<int>& releasedAt, std::thread::id& releasedOn)
        : sequence(sequence), releasedAt(releasedAt), releasedOn(releasedOn) {}
    ~ReleaseProbe() {
        releasedOn = std::this_thread::get_id();
        releasedAt = ++sequence;
    }
    std::atomic<int>& sequence;
    std::atomic<int>& releasedAt;
    std::thread::id& releasedOn;
};
} // namespace

TEST(Worker, FunctionCopyIsReleasedOnItsThreadRightAfterTheCall) {
    auto worker = std::make_shared<HXWorker>(HXQualityOfService::Normal);
    Gate started;
    Gate release;
    occupy(*worker, started, release);

    std::atomic<int> sequence{0};
    std::atomic<int> releasedAt{0};
    std::atomic<int> calledAt{0};
    std::atomic<int> nextStartedAt{0};
    std::thread::id releasedOn;
    Gate nextDone;
    {
        auto probe = std::make_shared<ReleaseProbe>(sequence, releasedAt, releasedOn);
        std::function<void()> function = [probe, &sequence, &calledAt] { calledAt = ++sequence; };
        probe.reset();
        worker->post(function);
        // Only the message's copy holds the probe from here on.
    }
    worker->post([&sequence, &nextStartedAt, &nextDone] {
        nextStartedAt = ++sequence;
        nextDone.open();
    });
    EXPECT_EQ(releasedAt.load(), 0) << "released before it ran";
    release.open();
    ASSERT_TRUE(nextDone.wait());

    EXPECT_EQ(calledAt.load(), 1);
    EXPECT_EQ(releasedAt.load(), 2) << "the copy must go right after the call";
    EXPECT_EQ(nextStartedAt.load(), 3) << "the copy must go before the next message";
    EXPECT_EQ(releasedOn, worker->threadId());
    ASSERT_TRUE(finishesWithin([&worker] { worker.reset(); }));
}

TEST(Worker, FunctionCopyRunByRunOneIsReleasedOnTheCallingThread) {
    auto worker = std::make_shared<HXWorker>(HXQualityOfService::Normal);
    Gate started;
    Gate release;
    occupy(*worker, started, release);

    std::atomic<int> sequence{0};
    std::atomic<int> releasedAt{0};
    std::atomic<int> calledAt{0};
    std::thread::id releasedOn;
    {
        auto probe = std::make_shared<ReleaseProbe>(sequence, releasedAt, releasedOn);
        std::function<void()> function = [probe, &sequence, &calledAt] { calledAt = ++sequence; };
        probe.reset();
        worker->post(function);
    }
    worker->runOne();
    // runOne has returned: the copy is gone, on this thread.
    EXPECT_EQ(calledAt.load(), 1);
    EXPECT_EQ(releasedAt.load(), 2);
    EXPECT_EQ(releasedOn, std::this_thread::get_id());
    release.open();
    ASSERT_TRUE(finishesWithin([&worker] { worker.reset(); }));
}

TEST(Worker, ExceptionEscapingAPostedFunctionDoesNotStopTheWorker) {
    auto worker = std::make_shared<HXWorker>(HXQualityOfService::Normal);
    std::atomic<int> after{0};
    Gate done;
    worker->post([] { throw std::runtime_error("escapes a posted function"); });
    worker->post([] { throw 42; });
    worker->post(std::function<void()>());
    worker->post([&after] { ++after; });
    worker->post([&after, &done] {
        ++after;
        done.open();
    });
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(after.load(), 2);
    ASSERT_TRUE(finishesWithin([&worker] { worker.reset(); }));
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

TEST(Worker, DestroyedInsideItsOwnFunctionItsThreadEndsByItself) {
    auto holder = std::make_shared<std::shared_ptr<HXWorker>>(std::make_shared<HXWorker>(HXQualityOfService::Normal));
    auto threadEnd = std::make_shared<ThreadEndWitness>();
    auto destructorReturned = std::make_shared<Gate>();
    auto queuedBehind = std::make_shared<std::atomic<int>>(0);
    HXWorker& worker = **holder;

    Gate go;
    worker.post([holder, threadEnd, destructorReturned, &go] {
        threadEnd->armOnThisThread();
        EXPECT_TRUE(go.wait());
        // The last reference to the worker goes on the worker's own thread.
        holder->reset();
        destructorReturned->open();
    });
    // Posted before the destruction: runs before the thread ends.
    worker.post([queuedBehind] { ++*queuedBehind; });
    go.open();

    EXPECT_TRUE(destructorReturned->wait()) << "the destructor hung on its own thread";
    EXPECT_TRUE(threadEnd->waitForEnd()) << "the worker's thread did not end by itself";
    EXPECT_EQ(queuedBehind->load(), 1);
}

namespace {
// An announcement whose work is a function, for tests of the group log.
class FunctionAnnouncement final : public HXAnnouncement {
public:
    explicit FunctionAnnouncement(std::function<void()> body) : body(std::move(body)) {}

protected:
    void claim() override { body(); }

private:
    std::function<void()> body;
};
} // namespace

// A group's announcements reach every worker in its mailbox order and run
// once; a post to one worker keeps its place among them. A helper's runOne()
// on a blocked worker passes what another worker has already taken (those
// turns would do nothing) and runs the oldest announcement nobody took.
TEST(WorkerGroup, AnnouncementsRunOnceAndRunOnePassesTheTakenOnes) {
    auto group = std::make_shared<HXWorker::Group>();
    auto first = std::make_shared<HXWorker>(HXQualityOfService::Normal, group);
    auto second = std::make_shared<HXWorker>(HXQualityOfService::Normal, group);
    Gate releaseBoth;
    std::atomic<int> blocked{0};
    std::mutex mutex;
    std::thread::id tookFirstEntry;
    group->announce(std::make_shared<FunctionAnnouncement>([&] {
        {
            std::lock_guard<std::mutex> lock(mutex);
            tookFirstEntry = std::this_thread::get_id();
        }
        blocked.fetch_add(1);
        releaseBoth.wait();
    }));
    group->announce(std::make_shared<FunctionAnnouncement>([&] {
        blocked.fetch_add(1);
        releaseBoth.wait();
    }));
    // announce() wakes nobody (the queue decides whom to wake): both are
    // woken here, in case they sleep already.
    first->wakeIfSleeping();
    second->wakeIfSleeping();
    ASSERT_TRUE(CrvHxTest::eventually([&] { return blocked.load() == 2; }));

    // Both workers are inside an announcement now. The one that took the
    // first has the second, taken by the other, ahead of the new one.
    std::atomic<int> runs{0};
    std::thread::id ranOn;
    group->announce(std::make_shared<FunctionAnnouncement>([&] {
        runs.fetch_add(1);
        ranOn = std::this_thread::get_id();
    }));
    std::thread::id firstTaker;
    {
        std::lock_guard<std::mutex> lock(mutex);
        firstTaker = tookFirstEntry;
    }
    HXWorker& behind = first->threadId() == firstTaker ? *first : *second;
    std::thread::id helper;
    ASSERT_TRUE(finishesWithin([&] {
        helper = std::this_thread::get_id();
        behind.runOne();
    }));
    EXPECT_EQ(runs.load(), 1) << "runOne stopped at a turn another worker had taken";
    EXPECT_EQ(ranOn, helper);
    // Nothing more to do for either worker; once released they pass the
    // taken turns and the announcement never runs twice.
    releaseBoth.open();
    std::atomic<bool> posted{false};
    first->post([&posted] { posted = true; });
    ASSERT_TRUE(CrvHxTest::eventually([&] { return posted.load(); }));
    ASSERT_TRUE(finishesWithin([&] {
        first.reset();
        second.reset();
    }));
    EXPECT_EQ(runs.load(), 1);
}

// Announcements link themselves into the log after the log's lock, so
// several threads appending at once leave short gaps that readers must wait
// out, and a post must not be numbered ahead of an entry still unlinked.
// Four threads announce while this one announces and posts in turns to one
// worker: every announcement runs exactly once, every post runs, and an
// announcement that returned before a post was made runs before that post
// on the worker that was posted to, whenever that worker took it.
TEST(WorkerGroup, AnnouncementsFromManyThreadsAndPostsAmongThemAllRunOnce) {
    constexpr int announcers = 4;
    constexpr int perAnnouncer = 5000;
    constexpr int rounds = 1000;
    auto group = std::make_shared<HXWorker::Group>();
    std::vector<std::shared_ptr<HXWorker>> workers;
    for (int i = 0; i < 3; ++i) {
        workers.push_back(std::make_shared<HXWorker>(HXQualityOfService::Normal, group));
    }
    // announce() wakes nobody: every append is followed by a wake-up call.
    const auto wakeAll = [&workers] {
        for (const auto& worker : workers) {
            worker->wakeIfSleeping();
        }
    };
    std::atomic<int> ran{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < announcers; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < perAnnouncer; ++i) {
                group->announce(std::make_shared<FunctionAnnouncement>([&ran] { ran.fetch_add(1); }));
                wakeAll();
            }
        });
    }
    const std::thread::id target = workers[0]->threadId();
    std::vector<std::atomic<bool>> postRan(rounds);
    std::atomic<int> postsRan{0};
    std::atomic<int> outOfOrder{0};
    for (int i = 0; i < rounds; ++i) {
        group->announce(std::make_shared<FunctionAnnouncement>([&, i, target] {
            if (std::this_thread::get_id() == target && postRan[static_cast<std::size_t>(i)].load()) {
                outOfOrder.fetch_add(1);
            }
            ran.fetch_add(1);
        }));
        workers[0]->post([&, i] {
            postRan[static_cast<std::size_t>(i)].store(true);
            postsRan.fetch_add(1);
        });
        wakeAll();
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    constexpr int announced = announcers * perAnnouncer + rounds;
    ASSERT_TRUE(CrvHxTest::eventually([&] { return ran.load() == announced && postsRan.load() == rounds; }))
        << ran.load() << " of " << announced << " announcements and " << postsRan.load() << " of " << rounds
        << " posts ran";
    EXPECT_EQ(outOfOrder.load(), 0);
    // Each worker's Stop is numbered after everything announced: the
    // destructors wait for all of it and return.
    EXPECT_TRUE(finishesWithin([&workers] { workers.clear(); }));
    EXPECT_EQ(ran.load(), announced) << "an announcement ran twice";
}
