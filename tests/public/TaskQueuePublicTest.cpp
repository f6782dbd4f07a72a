// HXTaskQueue as a host sees it, through the shared library: worker counts,
// refusals, where and how many tasks run at once, what a wait waits for,
// dependencies, destruction in every place it can happen, and exceptions.

#include <CrvHxDispatch.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "QueueFixtures.h"
#include "TestSupport.h"

using namespace Corvane::Halvern::Foundation;
using CrvHxTest::ConcurrencyTracker;
using CrvHxTest::DeadlineBarrier;
using CrvHxTest::defaultWorkerCount;
using CrvHxTest::eventually;
using CrvHxTest::finishesWithin;
using CrvHxTest::Gate;
using CrvHxTest::LiveObjects;
using CrvHxTest::LiveToken;
using CrvHxTest::ProbeTask;
using CrvHxTest::ThreadRecord;

namespace {

// A short stretch of busy work, so tasks overlap when they can.
void spinFor(std::chrono::microseconds length) {
    const auto end = std::chrono::steady_clock::now() + length;
    while (std::chrono::steady_clock::now() < end) {
    }
}

// A wait on another thread that can be looked at without blocking.
class BackgroundWait {
public:
    explicit BackgroundWait(HXTaskQueue& queue)
        : thread([this, &queue] {
              queue.waitTillFinished();
              returned.open();
          }) {}
    ~BackgroundWait() {
        if (thread.joinable()) {
            if (returned.wait()) {
                thread.join();
            } else {
                thread.detach(); // the test has failed already
            }
        }
    }
    BackgroundWait(const BackgroundWait&) = delete;
    BackgroundWait& operator=(const BackgroundWait&) = delete;

    bool hasReturned() { return returned.isOpen(); }
    bool waitForReturn() { return returned.wait(); }

private:
    Gate returned;
    std::thread thread;
};

} // namespace

TEST(TaskQueue, CreateQueueWorkerCount) {
    struct Row {
        const char* file;
        int line;
        int requested;
        int expected;
    };
    const Row rows[] = {
        {__FILE__, __LINE__, 0, defaultWorkerCount()},
        {__FILE__, __LINE__, -1, defaultWorkerCount()},
        {__FILE__, __LINE__, -1000, defaultWorkerCount()},
        {__FILE__, __LINE__, 1, 1},
        {__FILE__, __LINE__, 3, 3},
        {__FILE__, __LINE__, 8, 8},
    };
    ASSERT_GE(defaultWorkerCount(), 1);
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.file << ":" << row.line << " count " << row.requested);
        auto queue = HXTaskQueue::createQueue(HXQualityOfService::Low, row.requested);
        ASSERT_TRUE(queue);
        EXPECT_EQ(queue->getConcurrencyCount(), row.expected);
        EXPECT_EQ(queue->getQualityOfService(), HXQualityOfService::Low);
    }
    // A value outside the four classes is kept as given.
    auto odd = HXTaskQueue::createQueue(static_cast<HXQualityOfService>(7), 1);
    EXPECT_EQ(odd->getQualityOfService(), static_cast<HXQualityOfService>(7));
}

TEST(TaskQueue, AddTaskRefusesWhatItCannotRunAndChangesNothing) {
    enum class Input { EmptyPointer, EmptyFunction, RunningTask, FinishedTask };
    struct Row {
        const char* file;
        int line;
        Input input;
        const char* name;
    };
    const Row rows[] = {
        {__FILE__, __LINE__, Input::EmptyPointer, "empty task pointer"},
        {__FILE__, __LINE__, Input::EmptyFunction, "empty function"},
        {__FILE__, __LINE__, Input::RunningTask, "task running on a host thread"},
        {__FILE__, __LINE__, Input::FinishedTask, "finished task"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.file << ":" << row.line << " " << row.name);
        auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 2);
        Gate inMain;
        Gate release;
        auto task = std::make_shared<ProbeTask>([&inMain, &release] {
            inMain.open();
            EXPECT_TRUE(release.wait());
        });
        std::thread host;
        HXTaskState stateBefore = HXTaskState::NotStarted;
        bool refused = false;
        switch (row.input) {
        case Input::EmptyPointer:
            refused = !queue->addTask(std::shared_ptr<HXTask>());
            break;
        case Input::EmptyFunction:
            refused = !queue->addTask(std::function<void()>());
            break;
        case Input::RunningTask:
            host = std::thread([&task] { EXPECT_TRUE(task->run()); });
            ASSERT_TRUE(inMain.wait());
            stateBefore = task->getTaskState();
            ASSERT_EQ(stateBefore, HXTaskState::Running);
            refused = !queue->addTask(task);
            break;
        case Input::FinishedTask:
            release.open();
            ASSERT_TRUE(task->run());
            stateBefore = task->getTaskState();
            ASSERT_EQ(stateBefore, HXTaskState::Finished);
            refused = !queue->addTask(task);
            break;
        }
        EXPECT_TRUE(refused);
        // Still idle: a wait returns at once, also while the refused task
        // is still running elsewhere.
        EXPECT_TRUE(finishesWithin([&queue] { queue->waitTillFinished(); }, std::chrono::seconds(10)));
        if (row.input == Input::RunningTask || row.input == Input::FinishedTask) {
            EXPECT_EQ(task->getTaskState(), stateBefore);
        }
        release.open();
        if (host.joinable()) {
            host.join();
        }
        EXPECT_TRUE(finishesWithin([&queue] { queue->waitTillFinished(); }, std::chrono::seconds(10)));
        // Whatever was refused never ran on the queue.
        const int expectedRuns = (row.input == Input::RunningTask || row.input == Input::FinishedTask) ? 1 : 0;
        EXPECT_EQ(task->runs(), expectedRuns);
    }
}

TEST(TaskQueue, WaitOnANewQueueReturnsAtOnce) {
    auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 1);
    EXPECT_TRUE(finishesWithin([&queue] { queue->waitTillFinished(); }, std::chrono::seconds(10)));
}

// Parameterised over the worker count; every case ends by checking that
// nothing the work held is left over once the queue has been waited for.
class QueueWithWorkers : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        workers = GetParam() > 0 ? GetParam() : defaultWorkerCount();
        queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, GetParam());
        ASSERT_EQ(queue->getConcurrencyCount(), workers);
    }
    void TearDown() override {
        if (queue) {
            EXPECT_TRUE(finishesWithin([this] { queue->waitTillFinished(); }));
        }
        EXPECT_TRUE(live.drained()) << live.live() << " of " << live.made() << " counted objects still alive";
        EXPECT_TRUE(finishesWithin([this] { queue.reset(); }));
    }

    int workers = 0;
    std::shared_ptr<HXTaskQueue> queue;
    LiveObjects live;
};

TEST_P(QueueWithWorkers, TasksRunOnWorkersNeverMoreAtOnceThanWorkers) {
    ConcurrencyTracker tracker;
    ThreadRecord threads;
    std::atomic<int> ran{0};
    constexpr int tasks = 1000;
    for (int i = 0; i < tasks; ++i) {
        auto body = [&tracker, &threads, &ran] {
            ConcurrencyTracker::Scope inside(tracker);
            threads.record();
            spinFor(std::chrono::microseconds(20));
            ++ran;
        };
        if (i % 2 == 0) {
            ASSERT_TRUE(queue->addTask(std::make_shared<ProbeTask>(body, &live)));
        } else {
            ASSERT_TRUE(queue->addTask([body, token = std::make_shared<LiveToken>(live)] { body(); }));
        }
    }
    ASSERT_TRUE(finishesWithin([this] { queue->waitTillFinished(); }));
    EXPECT_EQ(ran.load(), tasks);
    EXPECT_GE(tracker.peak(), 1);
    EXPECT_LE(tracker.peak(), workers);
    const std::set<std::thread::id> seen = threads.threads();
    EXPECT_LE(static_cast<int>(seen.size()), workers);
    EXPECT_EQ(seen.count(std::this_thread::get_id()), 0u) << "a task ran on the thread that added it";
}

TEST_P(QueueWithWorkers, AllWorkersRunLongTasksAtTheSameTime) {
    // No task can leave the barrier until one task per worker is inside it,
    // so this completes only if all workers run at once.
    DeadlineBarrier barrier(workers);
    ConcurrencyTracker tracker;
    std::atomic<int> passed{0};
    for (int i = 0; i < workers; ++i) {
        ASSERT_TRUE(queue->addTask(std::make_shared<ProbeTask>(
            [&] {
                ConcurrencyTracker::Scope inside(tracker);
                if (barrier.arriveAndWait()) {
                    ++passed;
                }
            },
            &live)));
    }
    // More than the workers can take: they wait their turn.
    for (int i = 0; i < workers; ++i) {
        ASSERT_TRUE(queue->addTask([&tracker] {
            ConcurrencyTracker::Scope inside(tracker);
            spinFor(std::chrono::microseconds(200));
        }));
    }
    ASSERT_TRUE(finishesWithin([this] { queue->waitTillFinished(); }));
    EXPECT_EQ(passed.load(), workers) << barrier.arrivals() << " of " << workers << " were ever inside together";
    EXPECT_EQ(tracker.peak(), workers);
}

TEST_P(QueueWithWorkers, EveryWorkerJoinsABurstWhateverTheWorkersWereDoingBefore) {
    // A burst of one long piece of work per worker, each held until all are
    // running: it completes only if every worker is woken for it, whether
    // the workers were still watching for work from the last burst, had
    // just gone to sleep, or had slept for a while. A submitter that finds
    // a worker awake wakes nobody; the wake-ups must then be passed on by
    // the workers taking the work, or the burst waits for ever.
    for (int round = 0; round < 150; ++round) {
        switch (round % 3) {
        case 0:
            break; // right after the last burst: workers still on their way
        case 1:
            spinFor(std::chrono::microseconds(30)); // some still watching
            break;
        default:
            std::this_thread::sleep_for(std::chrono::milliseconds(2)); // asleep
            break;
        }
        DeadlineBarrier barrier(workers);
        std::atomic<int> passed{0};
        const auto body = [&barrier, &passed] {
            if (barrier.arriveAndWait()) {
                ++passed;
            }
        };
        for (int i = 0; i < workers; ++i) {
            if (round % 2 == 0) {
                ASSERT_TRUE(queue->addTask(body));
            } else {
                ASSERT_TRUE(queue->addTask(std::make_shared<HXTaskBlock>(body)));
            }
        }
        ASSERT_TRUE(finishesWithin([this] { queue->waitTillFinished(); }));
        ASSERT_EQ(passed.load(), workers) << "round " << round << ": " << barrier.arrivals() << " of " << workers
                                          << " workers ever ran the burst together";
    }
}

TEST_P(QueueWithWorkers, WaitCoversTasksAddedByTasksWhileItWaits) {
    // A chain in which each task adds the next before it ends: the queue is
    // never idle in between, so one wait covers the whole chain. The counter
    // is a plain int: the chain orders the increments, and the wait must
    // make the last one visible here.
    constexpr int length = 300;
    int steps = 0;
    HXTaskQueue* self = queue.get();
    std::function<void(int)> step = [&steps, &step, self, this](int n) {
        ++steps;
        if (n + 1 < length) {
            ASSERT_TRUE(self->addTask(std::make_shared<ProbeTask>([&step, n] { step(n + 1); }, &live)));
        }
    };
    ASSERT_TRUE(queue->addTask(std::make_shared<ProbeTask>([&step] { step(0); }, &live)));
    ASSERT_TRUE(finishesWithin([this] { queue->waitTillFinished(); }));
    EXPECT_EQ(steps, length);
}

TEST_P(QueueWithWorkers, ChainsOfDependentTasksRunInOrderWhileOtherWorkKeepsArriving) {
    // Each link's end releases the next one, which the releasing worker
    // keeps for itself while the other workers watch for the functions a
    // second thread keeps adding: every link must still run, once and in
    // its chain's order, whoever takes it.
    constexpr int chains = 4;
    constexpr int length = 500;
    std::vector<int> reached(chains, 0); // each written only by its own chain's links, in order
    std::atomic<int> outOfOrder{0};
    std::vector<std::shared_ptr<HXTask>> links;
    links.reserve(static_cast<std::size_t>(chains) * length);
    for (int chain = 0; chain < chains; ++chain) {
        for (int n = 0; n < length; ++n) {
            auto link = std::make_shared<HXTaskBlock>([&reached, &outOfOrder, chain, n] {
                if (reached[static_cast<std::size_t>(chain)] != n) {
                    outOfOrder.fetch_add(1);
                }
                reached[static_cast<std::size_t>(chain)] = n + 1;
            });
            if (n > 0) {
                ASSERT_TRUE(link->addDependency(links.back()));
            }
            links.push_back(link);
        }
    }
    std::atomic<bool> stop{false};
    std::atomic<int> functionsRan{0};
    int functionsAdded = 0;
    std::thread feeder([&] {
        while (!stop.load()) {
            // A few dozen functions ahead of the workers at most: a feeder
            // that outran them would only bury the links under a backlog
            // that grows for ever (on one slow worker, say).
            if (functionsAdded - functionsRan.load() < 32) {
                queue->addTask([&functionsRan] { functionsRan.fetch_add(1); });
                ++functionsAdded;
            }
            std::this_thread::yield();
        }
    });
    for (const auto& link : links) {
        ASSERT_TRUE(queue->addTask(link));
    }
    const bool chainsDone = finishesWithin([&links, chains] {
        for (int chain = 0; chain < chains; ++chain) {
            links[static_cast<std::size_t>(chain + 1) * length - 1]->waitTillFinished();
        }
    });
    stop.store(true);
    feeder.join();
    ASSERT_TRUE(chainsDone);
    ASSERT_TRUE(finishesWithin([this] { queue->waitTillFinished(); }));
    EXPECT_EQ(outOfOrder.load(), 0);
    for (int chain = 0; chain < chains; ++chain) {
        EXPECT_EQ(reached[static_cast<std::size_t>(chain)], length) << "chain " << chain;
    }
    EXPECT_EQ(functionsRan.load(), functionsAdded);
}

TEST_P(QueueWithWorkers, FloodThenDropTheQueueEveryTaskRuns) {
    constexpr int tasks = 5000;
    std::atomic<int> ran{0};
    std::weak_ptr<HXTaskQueue> watched = queue;
    for (int i = 0; i < tasks; ++i) {
        ASSERT_TRUE(queue->addTask([&ran, token = std::make_shared<LiveToken>(live)] { ++ran; }));
    }
    // Dropped with most tasks still listed: they keep the queue alive until
    // they have run, and the last reference goes wherever the last one ends.
    queue.reset();
    EXPECT_TRUE(eventually([&ran] { return ran.load() == tasks; })) << ran.load() << " of " << tasks << " ran";
    EXPECT_TRUE(eventually([&watched] { return watched.expired(); })) << "the dropped queue was never destroyed";
}

// A queue holds itself for the functions it was given only while some are
// in flight: the hold comes and goes with each busy stretch. Every stretch
// here ends (the queue goes idle, so the hold is let go) and a new one starts
// at once, racing the worker that ends the last; the host then drops the
// queue with the newest function still in flight, which must still run, and
// the queue must still be destroyed afterwards.
TEST_P(QueueWithWorkers, DroppedJustAfterGoingIdleAndBusyAgainTheQueueRunsItsLastFunction) {
    constexpr int rounds = 200;
    std::atomic<int> ran{0};
    int added = 0;
    for (int round = 0; round < rounds; ++round) {
        auto own = HXTaskQueue::createQueue(HXQualityOfService::Normal, GetParam());
        std::weak_ptr<HXTaskQueue> watched = own;
        for (int stretch = 0; stretch < 5; ++stretch) {
            const int before = ran.load();
            ASSERT_TRUE(own->addTask([&ran, token = std::make_shared<LiveToken>(live)] { ++ran; }));
            ++added;
            // Half the stretches wait for the function (the queue goes idle
            // and lets go of itself); the others run into the next at once.
            if ((round + stretch) % 2 == 0) {
                ASSERT_TRUE(eventually([&ran, before] { return ran.load() > before; }));
            }
        }
        // The last one is held until the host has let go: the drop must not
        // wait for it (a queue without a hold of its own would be destroyed
        // right there, draining its workers on the host's thread).
        auto release = std::make_shared<Gate>();
        ASSERT_TRUE(own->addTask([&ran, release, token = std::make_shared<LiveToken>(live)] {
            EXPECT_TRUE(release->wait());
            ++ran;
        }));
        ++added;
        auto box = std::make_shared<std::shared_ptr<HXTaskQueue>>(std::move(own));
        ASSERT_TRUE(finishesWithin([box] { box->reset(); }, std::chrono::seconds(10))) << "round " << round;
        EXPECT_FALSE(watched.expired()) << "round " << round;
        release->open();
        ASSERT_TRUE(eventually([&ran, added] { return ran.load() == added; }))
            << "round " << round << ": " << ran.load() << " of " << added << " ran";
        ASSERT_TRUE(eventually([&watched] { return watched.expired(); })) << "round " << round << ": never destroyed";
    }
}

INSTANTIATE_TEST_SUITE_P(WorkerCounts, QueueWithWorkers, ::testing::Values(1, 2, 4, 0),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param > 0 ? std::to_string(info.param) + "Workers" : std::string("HardwareWorkers");
                         });

TEST(TaskQueue, WaiterKeepsWaitingForATaskAddedBeforeTheLastOneEnded) {
    auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 2);
    HXTaskQueue* self = queue.get();
    Gate secondRunning;
    Gate releaseSecond;
    int writtenBySecond = 0; // plain: the wait must make it visible
    ASSERT_TRUE(queue->addTask([&, self] {
        EXPECT_TRUE(self->addTask([&] {
            secondRunning.open();
            EXPECT_TRUE(releaseSecond.wait());
            writtenBySecond = 42;
        }));
    }));
    BackgroundWait waiter(*queue);
    ASSERT_TRUE(secondRunning.wait());
    // The first task has ended, the second runs: the queue is busy.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(waiter.hasReturned()) << "the wait returned while a task still ran";
    releaseSecond.open();
    ASSERT_TRUE(waiter.waitForReturn());
    EXPECT_EQ(writtenBySecond, 42);
}

TEST(TaskQueue, OneReadyTaskOnFourWorkersRunsExactlyOnce) {
    auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 4);
    for (int round = 0; round < 200; ++round) {
        auto task = std::make_shared<ProbeTask>();
        ASSERT_TRUE(queue->addTask(task));
        ASSERT_TRUE(finishesWithin([&queue] { queue->waitTillFinished(); }));
        ASSERT_EQ(task->runs(), 1) << "round " << round;
    }
    // The messages that found nothing must not have been counted: a queue
    // that counted them would now think a running task leaves it idle.
    Gate running;
    Gate release;
    int written = 0;
    ASSERT_TRUE(queue->addTask([&] {
        running.open();
        EXPECT_TRUE(release.wait());
        written = 1;
    }));
    ASSERT_TRUE(running.wait());
    BackgroundWait waiter(*queue);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(waiter.hasReturned()) << "the wait returned while a task still ran";
    release.open();
    ASSERT_TRUE(waiter.waitForReturn());
    EXPECT_EQ(written, 1);
}

TEST(TaskQueue, TaskWithAPendingDependencyKeepsTheQueueBusyWithoutRunning) {
    auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 2);
    auto dependency = std::make_shared<ProbeTask>();
    auto dependent = std::make_shared<ProbeTask>();
    ASSERT_TRUE(dependent->addDependency(dependency));
    ASSERT_TRUE(queue->addTask(dependent));
    BackgroundWait waiter(*queue);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(waiter.hasReturned());
    EXPECT_EQ(dependent->runs(), 0);
    EXPECT_EQ(dependent->getTaskState(), HXTaskState::NotStarted);

    // The dependency runs here, on the host; the dependent then runs on the
    // queue, not here.
    ASSERT_TRUE(dependency->run());
    ASSERT_TRUE(waiter.waitForReturn());
    EXPECT_EQ(dependent->runs(), 1);
    EXPECT_NE(dependent->ranOn(), std::this_thread::get_id());
    EXPECT_NE(dependent->ranOn(), std::thread::id());
}

// A listed task whose dependency is still pending holds its queue: dropping
// the host's reference destroys nothing and runs nothing; once the
// dependency goes, the task runs and then everything is released.
TEST(TaskQueue, NeverReadyTaskKeepsItsDroppedQueueAliveUntilItCanRun) {
    LiveObjects live;
    std::atomic<int> ran{0};
    auto dependency = std::make_shared<ProbeTask>();
    auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 2);
    std::weak_ptr<HXTaskQueue> watched = queue;
    for (int i = 0; i < 20; ++i) {
        auto task = std::make_shared<ProbeTask>([&ran] { ++ran; }, &live);
        ASSERT_TRUE(task->addDependency(dependency));
        ASSERT_TRUE(queue->addTask(task));
    }
    queue.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(watched.expired());
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(live.live(), 20);

    dependency.reset(); // destroyed unrun: that releases the dependents too
    EXPECT_TRUE(eventually([&ran] { return ran.load() == 20; })) << ran.load() << " ran";
    EXPECT_TRUE(live.drained()) << live.live() << " tasks still alive";
    EXPECT_TRUE(eventually([&watched] { return watched.expired(); }));
}

// The last reference to a queue goes while one of its own tasks runs, so the
// queue is destroyed on its own worker's thread at the end of that task.
TEST(TaskQueue, LastReferenceDroppedWhileItsOwnTaskRuns) {
    enum class Dropper { Host, TheTaskItself };
    struct Row {
        const char* file;
        int line;
        Dropper who;
        int workers;
        const char* name;
    };
    const Row rows[] = {
        {__FILE__, __LINE__, Dropper::Host, 1, "host drops it, one worker"},
        {__FILE__, __LINE__, Dropper::Host, 4, "host drops it, four workers"},
        {__FILE__, __LINE__, Dropper::TheTaskItself, 1, "the task drops the host's last reference, one worker"},
        {__FILE__, __LINE__, Dropper::TheTaskItself, 3, "the task drops the host's last reference, three workers"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.file << ":" << row.line << " " << row.name);
        auto holder = std::make_shared<std::shared_ptr<HXTaskQueue>>(HXTaskQueue::createQueue(HXQualityOfService::Normal, row.workers));
        std::weak_ptr<HXTaskQueue> watched = *holder;
        Gate running;
        Gate release;
        Gate finished;
        std::atomic<int> others{0};
        const bool taskDrops = row.who == Dropper::TheTaskItself;
        ASSERT_TRUE((*holder)->addTask([&running, &release, &finished, holder, taskDrops] {
            running.open();
            EXPECT_TRUE(release.wait());
            if (taskDrops) {
                holder->reset();
            }
            finished.open();
        }));
        // Queued work behind it on the other workers still runs.
        for (int i = 0; i < 50; ++i) {
            ASSERT_TRUE((*holder)->addTask([&others] { ++others; }));
        }
        ASSERT_TRUE(running.wait());
        if (!taskDrops) {
            holder->reset();
        }
        std::weak_ptr<std::shared_ptr<HXTaskQueue>> box = holder;
        holder.reset(); // the task's copy of the box is now its only one
        EXPECT_FALSE(watched.expired());
        release.open();
        ASSERT_TRUE(finished.wait());
        EXPECT_TRUE(eventually([&watched] { return watched.expired(); })) << "the queue was never destroyed";
        EXPECT_TRUE(eventually([&others] { return others.load() == 50; })) << others.load() << " of 50 ran";
        EXPECT_TRUE(eventually([&box] { return box.expired(); }));
    }
    // Later queues work as before.
    auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 2);
    std::atomic<int> ran{0};
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(queue->addTask([&ran] { ++ran; }));
    }
    ASSERT_TRUE(finishesWithin([&queue] { queue->waitTillFinished(); }));
    EXPECT_EQ(ran.load(), 100);
}

TEST(TaskQueue, ExceptionFromATaskIsContainedAndTheWorkerGoesOn) {
    auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 1);
    auto throwing = std::make_shared<ProbeTask>([] { throw std::runtime_error("escapes main()"); });
    ThreadRecord threads;
    std::atomic<int> after{0};
    ASSERT_TRUE(queue->addTask(throwing));
    ASSERT_TRUE(queue->addTask([] { throw 7; }));
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(queue->addTask([&threads, &after] {
            threads.record();
            ++after;
        }));
    }
    ASSERT_TRUE(finishesWithin([&queue] { queue->waitTillFinished(); }));
    EXPECT_EQ(throwing->getTaskState(), HXTaskState::Finished);
    EXPECT_EQ(throwing->runs(), 1);
    EXPECT_EQ(after.load(), 10);
    // The one worker ran the throwing task and everything after it.
    EXPECT_EQ(threads.threads(), std::set<std::thread::id>{throwing->ranOn()});

    // Waiting for the throwing task itself returns too.
    EXPECT_TRUE(finishesWithin([&throwing] { throwing->waitTillFinished(); }, std::chrono::seconds(10)));
}

// An exception the library drops is over for the program too: each drop
// leaves the program's std::uncaught_exceptions() at zero on that worker,
// so a scope guard keyed on the count (commit unless unwinding) works in
// every later task. On Windows that holds only while the DLL and the
// program share one C++ runtime: with a copy each, the throw is counted in
// the program's copy and the library's catch takes it off its own.
TEST(TaskQueue, ADroppedExceptionLeavesNoUncaughtExceptionBehind) {
    auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 1);
    struct Thrower {
        const char* what;
        std::function<bool()> add;
    };
    const std::vector<Thrower> throwers = {
        {"a task object's main()",
         [&queue] {
             return queue->addTask(std::make_shared<ProbeTask>([] { throw std::runtime_error("from main()"); }));
         }},
        {"a task block's function",
         [&queue] { return queue->addTask(std::make_shared<HXTaskBlock>([] { throw 7; })); }},
        {"a function added to the queue", [&queue] { return queue->addTask([] { throw std::string("text"); }); }},
        {"a function thrown from nested frames",
         [&queue] {
             return queue->addTask([] {
                 const auto inner = [] { throw std::logic_error("inner"); };
                 try {
                     inner();
                 } catch (const std::logic_error&) {
                     throw; // rethrown, then dropped by the library
                 }
             });
         }},
    };
    // Several rounds: each drop used to raise the count by one for good.
    for (int round = 0; round < 3; ++round) {
        for (const Thrower& thrower : throwers) {
            ASSERT_TRUE(thrower.add()) << thrower.what;
            std::atomic<int> seen{-1};
            ASSERT_TRUE(queue->addTask([&seen] { seen = std::uncaught_exceptions(); }));
            ASSERT_TRUE(finishesWithin([&queue] { queue->waitTillFinished(); }));
            EXPECT_EQ(seen.load(), 0) << "after a drop from " << thrower.what << " (round " << round << ")";
        }
    }
}

// A task that runs another task inline (run() from its main()) and then
// waits for a task that the inline one released on the same queue: the
// released task must reach another worker even when every other worker is
// asleep. Only the end of the task a worker's hand-off runs is followed by
// that worker going back to its mailbox; an inline run's end is not.
TEST(TaskQueue, TaskReleasedByAnInlineRunReachesASleepingWorker) {
    for (int round = 0; round < 3; ++round) {
        auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 2);
        std::atomic<bool> releasedRan{false};
        auto inner = std::make_shared<HXTaskBlock>([] {});
        auto released = std::make_shared<HXTaskBlock>([&releasedRan] { releasedRan = true; });
        ASSERT_TRUE(released->addDependency(inner));
        ASSERT_TRUE(queue->addTask(released));
        auto outer = std::make_shared<HXTaskBlock>([inner, released] {
            EXPECT_TRUE(inner->run());
            released->waitTillFinished();
        });
        // Gives both workers time to fall asleep (the test holds either way;
        // only the fault needs the other worker asleep to show).
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(queue->addTask(outer));
        ASSERT_TRUE(finishesWithin([&] { outer->waitTillFinished(); }, std::chrono::seconds(10)))
            << "the task released inside an inline run never ran (round " << round << ")";
        EXPECT_TRUE(releasedRan.load());
        queue->waitTillFinished();
    }
}

// One worker stays inside a long task while the other runs a long stream of
// tasks: the busy worker's mailbox holds its turn for every one of them. When
// it gets back it passes them all, and what it lets go of is released without
// a recursion as deep as the backlog (which would overflow the stack).
TEST(TaskQueue, AWorkerFarBehindCatchesUpWithoutExhaustingItsStack) {
    auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 2);
    Gate release;
    std::atomic<bool> blockerStarted{false};
    ASSERT_TRUE(queue->addTask([&] {
        blockerStarted = true;
        release.wait();
    }));
    ASSERT_TRUE(eventually([&] { return blockerStarted.load(); }));
    constexpr int kTasks = 400000;
    std::atomic<int> ran{0};
    for (int i = 0; i < kTasks; ++i) {
        ASSERT_TRUE(queue->addTask([&ran] { ran.fetch_add(1, std::memory_order_relaxed); }));
    }
    ASSERT_TRUE(eventually([&] { return ran.load() == kTasks; }));
    release.open();
    ASSERT_TRUE(finishesWithin([&] { queue->waitTillFinished(); }));
    // The worker that was behind is usable again.
    std::atomic<int> after{0};
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(queue->addTask([&after] { after.fetch_add(1); }));
    }
    ASSERT_TRUE(finishesWithin([&] { queue->waitTillFinished(); }));
    EXPECT_EQ(after.load(), 4);
}

// Functions and task objects added to one queue are one stream: on a single
// worker they run in the order they were added, whichever kind each is, and
// a wait covers both kinds. The first function holds the worker until
// everything is added, so the whole stream is pending at once.
TEST(TaskQueue, FunctionsAndTasksRunInTheOrderTheyWereAdded) {
    auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 1);
    Gate release;
    std::vector<int> ran; // written on the one worker only; the wait makes it visible
    ASSERT_TRUE(queue->addTask([&release] { EXPECT_TRUE(release.wait()); }));
    constexpr int count = 200;
    std::vector<std::shared_ptr<ProbeTask>> tasks;
    for (int i = 0; i < count; ++i) {
        if (i % 3 == 1) {
            tasks.push_back(std::make_shared<ProbeTask>([&ran, i] { ran.push_back(i); }));
            ASSERT_TRUE(queue->addTask(tasks.back()));
        } else {
            ASSERT_TRUE(queue->addTask([&ran, i] { ran.push_back(i); }));
        }
    }
    release.open();
    ASSERT_TRUE(finishesWithin([&queue] { queue->waitTillFinished(); }));
    std::vector<int> expected(count);
    for (int i = 0; i < count; ++i) {
        expected[static_cast<std::size_t>(i)] = i;
    }
    EXPECT_EQ(ran, expected);
    for (const auto& task : tasks) {
        EXPECT_EQ(task->getTaskState(), HXTaskState::Finished);
    }
}

// A task's end releases a task that its own worker is left to take, with no
// other worker woken. If the queue then drops the finished task's last
// reference and the task's destruction (here, what its function captured)
// waits for the released task, that worker is blocked before it gets back to
// its mailbox: another worker must have been woken, or, with every other
// worker asleep, the released task would never run.
TEST(TaskQueue, ADestructorWaitingForTheTaskItsEndReleasedDoesNotHang) {
    struct WaitsWhenDestroyed {
        std::shared_ptr<HXTask> awaited;
        ~WaitsWhenDestroyed() { awaited->waitTillFinished(); }
    };
    for (int round = 0; round < 3; ++round) {
        auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 2);
        std::atomic<bool> releasedRan{false};
        auto released = std::make_shared<HXTaskBlock>([&releasedRan] { releasedRan = true; });
        Gate mayEnd;
        auto guard = std::make_shared<WaitsWhenDestroyed>();
        guard->awaited = released;
        auto first = std::make_shared<HXTaskBlock>([guard, &mayEnd] { EXPECT_TRUE(mayEnd.wait()); });
        guard.reset();
        ASSERT_TRUE(released->addDependency(first));
        ASSERT_TRUE(queue->addTask(released));
        // Gives both workers time to fall asleep (the test holds either way;
        // only the fault needs the other worker asleep to show).
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(queue->addTask(first));
        // The queue's reference becomes the last one while the task runs.
        first.reset();
        mayEnd.open();
        ASSERT_TRUE(finishesWithin([&] { released->waitTillFinished(); }, std::chrono::seconds(10)))
            << "the released task never ran (round " << round << ")";
        EXPECT_TRUE(releasedRan.load());
        ASSERT_TRUE(finishesWithin([&] { queue->waitTillFinished(); }, std::chrono::seconds(10)));
    }
}

// A listed task whose last dependency goes away while a host thread runs it
// itself: the thread that strikes the dependency out announces the task to
// its queue, and the run's end may clear the task's listeners before that
// announcement reads them. The run must take the finished task off its
// queue, or nothing ever does and the queue stays busy for ever. The race is
// narrow; each round gives it a chance, with the dependency struck out by
// its end and by a removal in turn.
TEST(TaskQueue, ATaskTheHostRunsAsItsLastDependencyGoesLeavesItsQueue) {
    auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 2);
    const auto budget = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (int round = 0; round < 20000 && std::chrono::steady_clock::now() < budget; ++round) {
        std::atomic<int> runs{0};
        auto dependency = std::make_shared<ProbeTask>();
        auto task = std::make_shared<ProbeTask>([&runs] { runs.fetch_add(1); });
        ASSERT_TRUE(task->addDependency(dependency));
        ASSERT_TRUE(queue->addTask(task));
        // The host thread tries to run the task from before the dependency
        // goes until someone (the host or the queue's worker) has started it.
        std::atomic<bool> trying{false};
        std::thread host([&] {
            trying.store(true);
            while (task->getTaskState() == HXTaskState::NotStarted) {
                (void)task->run();
            }
        });
        while (!trying.load()) {
            std::this_thread::yield();
        }
        if (round % 2 == 0) {
            (void)dependency->run();
        } else {
            EXPECT_TRUE(task->removeDependency(dependency.get()));
        }
        host.join();
        ASSERT_TRUE(finishesWithin([&] { queue->waitTillFinished(); }, std::chrono::seconds(10)))
            << "round " << round << ": the finished task kept its queue busy";
        EXPECT_EQ(runs.load(), 1) << "round " << round;
        EXPECT_EQ(task->getTaskState(), HXTaskState::Finished);
    }
}
