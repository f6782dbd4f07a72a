// HXTaskGroup: a wait for the group's work alone, its first exception, its
// refusals, reuse after a wait, work that adds to its own group, several
// threads at once, the destructor's wait, and waits inside tasks of the
// group's own queue.

#include <CrvHxDispatch.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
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
using CrvHxTest::LiveObjects;
using CrvHxTest::LiveToken;
using CrvHxTest::MoveOnlyFunction;
using CrvHxTest::ProbeTask;

namespace {

enum class Target { OwnQueue, GlobalQueue };

struct TargetRow {
    const char* file;
    int line;
    Target target;
    const char* name;
};

const TargetRow targetRows[] = {
    {__FILE__, __LINE__, Target::OwnQueue, "group of a queue"},
    {__FILE__, __LINE__, Target::GlobalQueue, "group of a class"},
};

// A queue of its own for a row, or the global queue of the Normal class.
struct Setting {
    explicit Setting(Target target, int workers = 3)
        : queue(target == Target::OwnQueue ? HXTaskQueue::createQueue(HXQualityOfService::Normal, workers) : nullptr),
          group(target == Target::OwnQueue ? std::make_unique<HXTaskGroup>(queue)
                                           : std::make_unique<HXTaskGroup>(HXQualityOfService::Normal)) {}

    // Adds work to the group's queue outside the group.
    bool addOutside(std::function<void()> function) {
        return queue ? queue->addTask(std::move(function)) : dispatchAsync(std::move(function), HXQualityOfService::Normal);
    }
    void waitForTheQueue() {
        if (queue) {
            queue->waitTillFinished();
        } else {
            HXTaskQueue::getGlobalQueue(HXQualityOfService::Normal)->waitTillFinished();
        }
    }

    std::shared_ptr<HXTaskQueue> queue;
    std::unique_ptr<HXTaskGroup> group;
};

class TaskGroup : public ::testing::Test {
protected:
    void SetUp() override { dispatchSafeShutdown(); }
    void TearDown() override { dispatchSafeShutdown(); }
};

} // namespace

// wait() returns once the group's callables and tasks have all run, once
// each, with their writes visible, while other work of the same queue is
// still held up: it waits for nothing but the group.
TEST_F(TaskGroup, WaitReturnsOnceTheGroupsWorkRanAndWaitsForNothingElse) {
    for (const TargetRow& row : targetRows) {
        SCOPED_TRACE(testing::Message() << row.file << ":" << row.line << " " << row.name);
        Setting setting(row.target);
        Gate release;
        Gate holding;
        ASSERT_TRUE(setting.addOutside([&] {
            holding.open();
            EXPECT_TRUE(release.wait());
        }));
        ASSERT_TRUE(holding.wait());

        constexpr int callables = 200;
        std::vector<int> written(callables, 0); // plain: the wait must publish every write
        for (int i = 0; i < callables; ++i) {
            ASSERT_TRUE(setting.group->add([&written, i] { written[static_cast<std::size_t>(i)] += 1; }));
        }
        std::vector<std::shared_ptr<ProbeTask>> tasks;
        for (int i = 0; i < 5; ++i) {
            tasks.push_back(std::make_shared<ProbeTask>());
            ASSERT_TRUE(setting.group->add(tasks.back()));
        }
        ASSERT_TRUE(finishesWithin([&] { setting.group->wait(); }));
        EXPECT_FALSE(release.isOpen());
        for (int i = 0; i < callables; ++i) {
            EXPECT_EQ(written[static_cast<std::size_t>(i)], 1) << "callable " << i;
        }
        for (const auto& task : tasks) {
            EXPECT_EQ(task->runs(), 1);
            EXPECT_EQ(task->getTaskState(), HXTaskState::Finished);
        }
        release.open();
        ASSERT_TRUE(finishesWithin([&] { setting.waitForTheQueue(); }));
    }
}

// The first exception a callable threw comes out of wait(), once: the
// others of the same stretch are dropped (their callables still ran), the
// next wait() throws nothing, and the group works on and reports the next
// exception at the wait after it. On one worker the order is the order of
// adding, so "first" is known.
TEST_F(TaskGroup, WaitRethrowsTheFirstExceptionOnceAndTheGroupGoesOn) {
    auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 1);
    HXTaskGroup group(queue);
    std::atomic<int> ran{0};
    ASSERT_TRUE(group.add([&ran] {
        ++ran;
        throw std::runtime_error("first");
    }));
    ASSERT_TRUE(group.add([&ran] {
        ++ran;
        throw std::logic_error("second");
    }));
    ASSERT_TRUE(group.add([&ran] { ++ran; }));
    try {
        group.wait();
        ADD_FAILURE() << "wait() did not throw";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "first");
    }
    EXPECT_EQ(ran.load(), 3);
    EXPECT_NO_THROW(group.wait());

    ASSERT_TRUE(group.add([] {}));
    EXPECT_NO_THROW(group.wait());
    ASSERT_TRUE(group.add([token = std::make_unique<int>(3)] { throw std::out_of_range("third"); }));
    EXPECT_THROW(group.wait(), std::out_of_range);
    EXPECT_NO_THROW(group.wait());

    // An exception of a task's main() is its queue's to drop, as always.
    auto throwing = std::make_shared<ProbeTask>([] { throw std::runtime_error("from a task"); });
    ASSERT_TRUE(group.add(throwing));
    EXPECT_NO_THROW(group.wait());
    EXPECT_EQ(throwing->runs(), 1);
}

// What cannot run is refused, changes nothing and leaves nothing to wait
// for: empty pointers and callables of every kind, tasks that run or have
// finished, and anything given to a group without a queue.
TEST_F(TaskGroup, RefusalsChangeNothingAndLeaveNothingToWaitFor) {
    for (const TargetRow& row : targetRows) {
        SCOPED_TRACE(testing::Message() << row.file << ":" << row.line << " " << row.name);
        Setting setting(row.target);
        HXTaskGroup& group = *setting.group;
        EXPECT_FALSE(group.add(std::shared_ptr<HXTask>()));
        EXPECT_FALSE(group.add(std::function<void()>()));
        void (*nullPointer)() = nullptr;
        EXPECT_FALSE(group.add(nullPointer));
        EXPECT_FALSE(group.add(MoveOnlyFunction()));

        auto finished = std::make_shared<ProbeTask>();
        ASSERT_TRUE(finished->run());
        EXPECT_FALSE(group.add(finished));

        Gate inMain;
        Gate release;
        auto running = std::make_shared<ProbeTask>([&] {
            inMain.open();
            EXPECT_TRUE(release.wait());
        });
        std::thread host([&running] { running->run(); });
        ASSERT_TRUE(inMain.wait());
        EXPECT_FALSE(group.add(running));
        EXPECT_TRUE(finishesWithin([&group] { group.wait(); })) << "a refused task is still waited for";
        release.open();
        host.join();
        EXPECT_EQ(running->runs(), 1);
        EXPECT_EQ(finished->runs(), 1);
    }
    HXTaskGroup noQueue{std::shared_ptr<HXTaskQueue>()};
    EXPECT_FALSE(noQueue.add([] {}));
    EXPECT_FALSE(noQueue.add(std::make_shared<ProbeTask>()));
    EXPECT_TRUE(finishesWithin([&noQueue] { noQueue.wait(); }));
}

// A callable may add more work to its own group, however deep: wait()
// returns only once the whole tree has run. The callables, move-only ones
// included, are released before wait() returns.
TEST_F(TaskGroup, WorkThatAddsToItsOwnGroupIsWaitedForAndReleased) {
    for (const TargetRow& row : targetRows) {
        SCOPED_TRACE(testing::Message() << row.file << ":" << row.line << " " << row.name);
        Setting setting(row.target);
        HXTaskGroup& group = *setting.group;
        LiveObjects live;
        std::atomic<int> ran{0};
        constexpr int depth = 8; // a binary tree of 2^9 - 1 calls
        std::function<void(int)> grow = [&](int level) {
            ++ran;
            if (level < depth) {
                for (int child = 0; child < 2; ++child) {
                    EXPECT_TRUE(group.add([&grow, level, token = std::make_unique<LiveToken>(live)] { grow(level + 1); }));
                }
            }
        };
        ASSERT_TRUE(group.add([&grow] { grow(0); }));
        ASSERT_TRUE(finishesWithin([&group] { group.wait(); }));
        EXPECT_EQ(ran.load(), (1 << (depth + 1)) - 1);
        EXPECT_EQ(live.live(), 0) << "a callable was released only after wait() returned";
        EXPECT_EQ(live.made(), (1 << (depth + 1)) - 2);
    }
}

// A task of the group that waits for a dependency is waited for until it
// has run, whenever its dependency finishes.
TEST_F(TaskGroup, ATaskHeldBackByADependencyIsWaitedForUntilItRan) {
    auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 2);
    HXTaskGroup group(queue);
    auto dependency = std::make_shared<ProbeTask>();
    auto dependent = std::make_shared<ProbeTask>();
    ASSERT_TRUE(dependent->addDependency(dependency));
    ASSERT_TRUE(group.add(dependent));
    std::atomic<bool> waitReturned{false};
    std::thread waiter([&] {
        group.wait();
        waitReturned = true;
    });
    // Whatever the timing, the wait cannot return before the dependent ran.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(waitReturned.load());
    std::thread releaser([&dependency] { dependency->run(); });
    releaser.join();
    ASSERT_TRUE(eventually([&waitReturned] { return waitReturned.load(); }));
    waiter.join();
    EXPECT_EQ(dependent->runs(), 1);
}

// Several host threads add to one group at once, each waits for the group
// now and then, and a last wait after all of them sees every piece run once.
TEST_F(TaskGroup, SeveralThreadsAddAndWaitAtOnce) {
    for (const TargetRow& row : targetRows) {
        SCOPED_TRACE(testing::Message() << row.file << ":" << row.line << " " << row.name);
        Setting setting(row.target, 4);
        HXTaskGroup& group = *setting.group;
        constexpr int threads = 4;
        constexpr int perThread = 2000;
        std::atomic<int> ran{0};
        std::vector<std::thread> adders;
        for (int t = 0; t < threads; ++t) {
            adders.emplace_back([&group, &ran, t] {
                for (int i = 0; i < perThread; ++i) {
                    if ((i + t) % 3 == 0) {
                        EXPECT_TRUE(group.add(std::make_shared<ProbeTask>([&ran] { ++ran; })));
                    } else {
                        EXPECT_TRUE(group.add([&ran] { ++ran; }));
                    }
                    if (i % 500 == 499) {
                        group.wait();
                    }
                }
            });
        }
        for (std::thread& adder : adders) {
            adder.join();
        }
        ASSERT_TRUE(finishesWithin([&group] { group.wait(); }));
        EXPECT_EQ(ran.load(), threads * perThread);
    }
}

// Destroying a group with work pending waits for that work, and an
// exception kept for a wait that never came is dropped, not thrown.
TEST_F(TaskGroup, TheDestructorWaitsForPendingWorkWithoutThrowing) {
    auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 2);
    Gate release;
    std::atomic<bool> slowDone{false};
    auto group = std::make_unique<HXTaskGroup>(queue);
    ASSERT_TRUE(group->add([] { throw std::runtime_error("never waited for"); }));
    ASSERT_TRUE(group->add([&] {
        EXPECT_TRUE(release.wait());
        slowDone = true;
    }));
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        group.reset();
        destroyed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(destroyed.load());
    release.open();
    destroyer.join();
    EXPECT_TRUE(slowDone.load());
}

// A task of the group's own queue that waits for the group gets the group's
// work run, also when every worker of the queue waits so: each of W tasks
// on W workers adds work behind itself to a group of its own and waits.
TEST_F(TaskGroup, WaitsInsideTasksOfTheGroupsQueueComplete) {
    for (const int workers : {1, 2, 4}) {
        SCOPED_TRACE(testing::Message() << workers << " workers");
        auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, workers);
        const std::weak_ptr<HXTaskQueue> weak = queue;
        DeadlineBarrier everyWorkerBusy(workers);
        std::atomic<int> ran{0};
        for (int i = 0; i < workers; ++i) {
            ASSERT_TRUE(queue->addTask([weak, &everyWorkerBusy, &ran] {
                EXPECT_TRUE(everyWorkerBusy.arriveAndWait());
                HXTaskGroup group(weak.lock());
                for (int j = 0; j < 3; ++j) {
                    EXPECT_TRUE(group.add([&ran] { ++ran; }));
                }
                group.wait();
            }));
        }
        ASSERT_TRUE(finishesWithin([&queue] { queue->waitTillFinished(); }));
        EXPECT_EQ(ran.load(), 3 * workers);
    }
}
