#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HXTaskBlock.h"
#include "HXTaskQueue.h"
#include "TaskDoubles.h"
#include "TestSupport.h"

using namespace Corvane::Halvern::Foundation;
using namespace CrvHxTest;

namespace {


// The three ways a recorded dependency is struck out. Each takes the test's
// reference to the dependency (so the "destroyed" way can drop it) and runs
// on a thread of its own, so the test can tell on which thread the dependent
// was announced.
struct StrikeOut {
    const char* name;
    std::function<void(HXTask& dependent, std::shared_ptr<HXTask>& dependency)> strike;
};

const StrikeOut kStrikeOuts[] = {
    {"dependency finishes", [](HXTask&, std::shared_ptr<HXTask>& dependency) { EXPECT_TRUE(dependency->run()); }},
    {"dependency destroyed unrun", [](HXTask&, std::shared_ptr<HXTask>& dependency) { dependency.reset(); }},
    {"dependency removed",
     [](HXTask& dependent, std::shared_ptr<HXTask>& dependency) { EXPECT_TRUE(dependent.removeDependency(dependency.get())); }},
};

// Strikes out on a new thread; returns that thread's id.
std::thread::id strikeOnAnotherThread(const StrikeOut& way, HXTask& dependent, std::shared_ptr<HXTask>& dependency) {
    std::thread::id id;
    EXPECT_TRUE(finishesWithin([&] {
        id = std::this_thread::get_id();
        way.strike(dependent, dependency);
    }));
    return id;
}

} // namespace

TEST(TaskDependency, AddAndRemoveRefuseWhatChangesNothing) {
    auto task = makeTask();
    auto dependency = makeTask();

    EXPECT_FALSE(task->addDependency(nullptr));
    EXPECT_EQ(pendingDependencies(*task), 0u);

    EXPECT_TRUE(task->addDependency(dependency));
    EXPECT_FALSE(task->addDependency(dependency));
    EXPECT_EQ(pendingDependencies(*task), 1u);
    EXPECT_EQ(dependentEntries(*dependency), 1u);

    EXPECT_TRUE(task->removeDependency(dependency.get()));
    EXPECT_FALSE(task->removeDependency(dependency.get()));
    EXPECT_EQ(pendingDependencies(*task), 0u);
    EXPECT_EQ(dependentEntries(*dependency), 0u);
    EXPECT_TRUE(task->run());
}

TEST(TaskDependency, RefusedRemovalLeavesTheOtherTasksListAlone) {
    auto task = makeTask();
    auto pending = makeTask();
    auto stranger = makeTask();
    auto other = makeTask();
    ASSERT_TRUE(task->addDependency(pending));
    // The stranger has a dependent of its own, but not this task.
    ASSERT_TRUE(other->addDependency(stranger));

    EXPECT_FALSE(task->removeDependency(nullptr));
    EXPECT_FALSE(task->removeDependency(stranger.get()));
    EXPECT_FALSE(task->removeDependency(task.get()));
    EXPECT_EQ(dependentEntries(*stranger), 1u);
    EXPECT_TRUE(isRegisteredOn(*stranger, *other));
    EXPECT_EQ(pendingDependencies(*other), 1u);
    EXPECT_EQ(pendingDependencies(*task), 1u);
    EXPECT_TRUE(isRegisteredOn(*pending, *task));
}

TEST(TaskDependency, RefusedWhileAttachedToAQueueAcceptedAfterTheRun) {
    auto task = makeTask();
    auto dependency = makeTask();
    auto queueDouble = std::make_shared<RecordingQueue>();
    ASSERT_TRUE(attachWithDouble(*task, queueDouble));

    EXPECT_FALSE(task->addDependency(dependency));
    EXPECT_EQ(pendingDependencies(*task), 0u);
    EXPECT_EQ(dependentEntries(*dependency), 0u);

    ASSERT_TRUE(task->run()); // detaches the queue
    EXPECT_TRUE(task->addDependency(dependency));
    EXPECT_EQ(pendingDependencies(*task), 1u);
    EXPECT_FALSE(task->run());
    EXPECT_EQ(runsOf(task), 1);
}

// T waits in a queue for D1 and D2. Striking out D1 announces nothing;
// striking out D2 announces T once, on the thread that struck it out, and
// leaves no trace of T in the dependencies' lists.
TEST(TaskDependency, LastStruckOutDependencyAnnouncesTheTaskOnItsThread) {
    for (const StrikeOut& way : kStrikeOuts) {
        SCOPED_TRACE(way.name);
        auto task = makeTask();
        auto first = makeTask();
        auto second = makeTask();
        ASSERT_TRUE(task->addDependency(first));
        ASSERT_TRUE(task->addDependency(second));
        auto queueDouble = std::make_shared<RecordingQueue>();
        ASSERT_TRUE(attachWithDouble(*task, queueDouble));
        EXPECT_EQ(queueDouble->count(), 0u);
        std::weak_ptr<HXTask> firstAlive = first;
        std::weak_ptr<HXTask> secondAlive = second;

        strikeOnAnotherThread(way, *task, first);
        EXPECT_EQ(queueDouble->count(), 0u);
        EXPECT_EQ(pendingDependencies(*task), 1u);
        EXPECT_FALSE(task->run());

        const std::thread::id striker = strikeOnAnotherThread(way, *task, second);
        const auto announcements = queueDouble->announcements();
        ASSERT_EQ(announcements.size(), 1u);
        EXPECT_EQ(announcements[0].task, HXTaskInternals::privateOf(*task));
        EXPECT_EQ(announcements[0].thread, striker);
        EXPECT_EQ(pendingDependencies(*task), 0u);
        for (const auto* alive : {&firstAlive, &secondAlive}) {
            if (auto dependency = alive->lock()) {
                EXPECT_FALSE(isRegisteredOn(*dependency, *task));
                EXPECT_EQ(dependentEntries(*dependency), 0u);
            }
        }
        EXPECT_TRUE(task->run());
    }
}

// Recording a dependency that has finished already is accepted, but its
// finish is over: it holds the task back until it is destroyed or removed.
TEST(TaskDependency, DependencyFinishedBeforeItWasAddedHoldsUntilDestroyedOrRemoved) {
    for (const StrikeOut& way : kStrikeOuts) {
        if (std::string(way.name) == "dependency finishes") {
            continue;
        }
        SCOPED_TRACE(way.name);
        auto task = makeTask();
        auto dependency = makeTask();
        ASSERT_TRUE(dependency->run());
        EXPECT_TRUE(task->addDependency(dependency));
        auto queueDouble = std::make_shared<RecordingQueue>();
        ASSERT_TRUE(attachWithDouble(*task, queueDouble));
        EXPECT_EQ(pendingDependencies(*task), 1u);
        EXPECT_EQ(queueDouble->count(), 0u);
        EXPECT_FALSE(task->run());

        strikeOnAnotherThread(way, *task, dependency);
        EXPECT_EQ(queueDouble->count(), 1u);
        EXPECT_TRUE(task->run());
    }
}

// Many tasks depend on one; some of them remove the dependency again. Every
// one that stays must still be registered and be released by the finish,
// whichever entries of the dependency's list the others left behind.
TEST(TaskDependency, DependentsThatStayAreReleasedWhateverOthersLeft) {
    constexpr int kDependents = 24;
    struct Row {
        const char* name;
        std::function<bool(int)> leaves;
    };
    const Row rows[] = {
        {"the last two thirds leave", [](int i) { return i >= kDependents / 3; }},
        {"the first two thirds leave", [](int i) { return i < 2 * kDependents / 3; }},
        {"every other one leaves", [](int i) { return i % 2 == 1; }},
        {"all but the middle one leave", [](int i) { return i != kDependents / 2; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto dependency = makeTask();
        std::vector<std::shared_ptr<HXTask>> dependents;
        for (int i = 0; i < kDependents; ++i) {
            dependents.push_back(makeTask());
            ASSERT_TRUE(dependents.back()->addDependency(dependency));
        }
        std::vector<std::shared_ptr<HXTask>> staying;
        for (int i = 0; i < kDependents; ++i) {
            if (row.leaves(i)) {
                ASSERT_TRUE(dependents[static_cast<std::size_t>(i)]->removeDependency(dependency.get()));
            } else {
                staying.push_back(dependents[static_cast<std::size_t>(i)]);
            }
        }
        int unregistered = 0;
        for (const auto& task : staying) {
            unregistered += isRegisteredOn(*dependency, *task) ? 0 : 1;
        }
        EXPECT_EQ(unregistered, 0);

        ASSERT_TRUE(dependency->run());
        int stillHeld = 0;
        for (const auto& task : staying) {
            stillHeld += pendingDependencies(*task) == 0 ? 0 : 1;
        }
        EXPECT_EQ(stillHeld, 0) << "of " << staying.size() << " staying dependents";
    }
}

TEST(TaskDependency, TemporaryOnlyOwnerIsStruckOutByTheEndOfTheStatement) {
    auto task = makeTask();
    EXPECT_TRUE(task->addDependency(makeTask()));
    EXPECT_EQ(pendingDependencies(*task), 0u);
    EXPECT_TRUE(task->addDependency(std::make_shared<HXTaskBlock>([] {})));
    EXPECT_EQ(pendingDependencies(*task), 0u);
    EXPECT_TRUE(task->run());
}

TEST(TaskDependency, TaskWithoutAQueueIsAnnouncedOnlyWhenAttached) {
    auto task = makeTask();
    auto dependency = makeTask();
    ASSERT_TRUE(task->addDependency(dependency));
    // Not attached to anything while its dependency finishes.
    auto queueDouble = std::make_shared<RecordingQueue>();

    ASSERT_TRUE(dependency->run());
    EXPECT_EQ(pendingDependencies(*task), 0u);
    EXPECT_EQ(queueDouble->count(), 0u);

    ASSERT_TRUE(attachWithDouble(*task, queueDouble));
    EXPECT_EQ(queueDouble->count(), 1u);
}

// One thread runs D while another records it as a dependency of T. The
// dependency's finish is held back until T has put D into its pending set
// (so D surely had not finished when the add began) and then races the rest
// of the add: the registration on D and D's taskFinished broadcast. Either
// order must release T.
TEST(TaskDependency, DependencyFinishingDuringTheAddAlwaysReleasesTheTask) {
    constexpr int kRounds = 3000;
    int refusedAdds = 0;
    int held = 0;
    for (int round = 0; round < kRounds; ++round) {
        auto task = makeTask();
        HXTask& dependent = *task;
        auto dependency = makeTask([&dependent] {
            const auto end = std::chrono::steady_clock::now() + kDeadline;
            while (pendingDependencies(dependent) == 0 && std::chrono::steady_clock::now() < end) {
                std::this_thread::yield();
            }
        });
        StartLine start(2);
        bool added = false;
        std::thread runner([&] {
            start.arrive();
            dependency->run();
        });
        std::thread adder([&] {
            start.arrive();
            added = task->addDependency(dependency);
        });
        runner.join();
        adder.join();
        if (!added) {
            ++refusedAdds;
        } else if (pendingDependencies(*task) != 0 || !task->run()) {
            ++held;
        }
    }
    EXPECT_EQ(refusedAdds, 0);
    EXPECT_EQ(held, 0);
}

TEST(TaskDependency, TwoTaskCycleIsBrokenByRemovalOrDestruction) {
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "one destroyed" : "one dependency removed");
        auto a = makeTask();
        auto b = makeTask();
        ASSERT_TRUE(finishesWithin([&] {
            EXPECT_TRUE(a->addDependency(b));
            EXPECT_TRUE(b->addDependency(a));
            EXPECT_FALSE(a->run());
            EXPECT_FALSE(b->run());
            if (destroy) {
                a.reset();
            } else {
                EXPECT_TRUE(a->removeDependency(b.get()));
                EXPECT_TRUE(a->run()); // its finish releases b
            }
            EXPECT_EQ(pendingDependencies(*b), 0u);
            EXPECT_TRUE(b->run());
        }));
    }
}

// A few dependencies are kept inline and more move to a table: around
// that edge, duplicates are still refused, each dependency is struck out
// exactly once whichever way and in whichever order, and the task is held
// until the very last one is gone.
TEST(TaskDependency, EveryCountOfDependenciesHoldsTheTaskUntilTheLastIsGone) {
    for (std::size_t count : {1u, 2u, 3u, 4u, 5u, 6u, 9u, 40u}) {
        SCOPED_TRACE(count);
        auto task = makeTask();
        std::vector<std::shared_ptr<HXTask>> dependencies;
        for (std::size_t i = 0; i < count; ++i) {
            dependencies.push_back(makeTask());
            ASSERT_TRUE(task->addDependency(dependencies.back()));
        }
        for (const auto& dependency : dependencies) {
            EXPECT_FALSE(task->addDependency(dependency));
        }
        ASSERT_EQ(pendingDependencies(*task), count);

        // Odd positions first, from the back, then the even ones: each of
        // the three ways in turn.
        std::vector<std::size_t> order;
        for (std::size_t i = count; i-- > 0;) {
            if (i % 2 == 1) {
                order.push_back(i);
            }
        }
        for (std::size_t i = 0; i < count; i += 2) {
            order.push_back(i);
        }
        for (std::size_t step = 0; step < order.size(); ++step) {
            EXPECT_FALSE(task->run());
            std::shared_ptr<HXTask>& dependency = dependencies[order[step]];
            kStrikeOuts[step % 3].strike(*task, dependency);
            // (A destroyed one cannot be passed: removeDependency needs the
            // dependency alive.)
            if (dependency) {
                EXPECT_FALSE(task->removeDependency(dependency.get())) << "struck out twice";
            }
            EXPECT_EQ(pendingDependencies(*task), count - step - 1);
        }
        EXPECT_TRUE(task->run());
    }
}
