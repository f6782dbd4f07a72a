/*
 * Checks how a task built around a std::function runs, keeps and drops that function. Blocks are
 * run by calling run() directly, with no queue, and watched through a recording listener, a
 * dependent task or captured variables. Weak pointers to captured values show when the stored
 * function is destroyed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>

#include "HXTaskBlock.h"
#include "TaskDoubles.h"
#include "tasks/HXTaskInternals.h"
#include "tasks/HXTaskPrivate.h"

using namespace Corvane::Halvern::Foundation;
using namespace CrvHxTest;

TEST(TaskBlock, EmptyFunctionRunsAsATaskThatDoesNothing) {
    // Calling an empty std::function throws std::bad_function_call, so run() can return true here
    // only if that exception never gets out.
    auto block = std::make_shared<HXTaskBlock>(std::function<void()>());
    auto dependent = makeTask();
    ASSERT_TRUE(dependent->addDependency(block));
    auto listener = std::make_shared<RecordingListener>();
    listen(*block, listener);

    EXPECT_TRUE(block->run());
    EXPECT_EQ(block->getTaskState(), HXTaskState::Finished);
    const auto events = listener->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event, TaskEvent::Started);
    EXPECT_EQ(events[1].event, TaskEvent::Finished);
    EXPECT_EQ(events[0].task, block.get());
    EXPECT_EQ(pendingDependencies(*dependent), 0u);
    EXPECT_TRUE(dependent->run());
}

TEST(TaskBlock, CallsACopyOfTheFunctionMadeAtConstructionExactlyOnce) {
    int first = 0;
    int second = 0;
    std::function<void()> function = [&first] { ++first; };
    auto block = std::make_shared<HXTaskBlock>(function);
    // Reassigned after construction: a block that kept a reference to this variable would raise
    // second instead of first.
    function = [&second] { ++second; };

    EXPECT_TRUE(block->run());
    EXPECT_EQ(first, 1);
    EXPECT_FALSE(block->run());
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
}

TEST(TaskBlock, CapturesAreReleasedUncalledAndBeforeListenersHearOfTheDestruction) {
    auto captured = std::make_shared<int>(7);
    std::weak_ptr<int> capturedAlive = captured;
    bool called = false;
    auto block = std::make_shared<HXTaskBlock>([captured, &called] { called = true; });
    // The block's function now holds the only strong reference, so the weak pointer expires
    // exactly when that function is destroyed.
    captured.reset();
    ASSERT_FALSE(capturedAlive.expired());

    bool goneWhenHeard = false;
    int destroyedEvents = 0;
    auto listener = std::make_shared<RecordingListener>();
    listener->hook = [&](TaskEvent event, HXTask*) {
        if (event == TaskEvent::Destroyed) {
            ++destroyedEvents;
            // Sampled inside the event, because a check after the reset could not tell which came
            // first.
            goneWhenHeard = capturedAlive.expired();
        }
    };
    listen(*block, listener);

    block.reset();
    EXPECT_FALSE(called);
    EXPECT_TRUE(capturedAlive.expired());
    EXPECT_EQ(destroyedEvents, 1);
    EXPECT_TRUE(goneWhenHeard);
}

// What the function captured goes with the block, whether it ran or not,
// and not before.
TEST(TaskBlock, CapturesGoWithTheBlockRunOrNot) {
    for (const bool run : {false, true}) {
        SCOPED_TRACE(run ? "after a run" : "never run");
        auto captured = std::make_shared<int>(7);
        std::weak_ptr<int> capturedAlive = captured;
        int calls = 0;
        // Adding the captured 7 checks value and call count together: one run gives 7, none gives
        // 0, and a second would give 14.
        auto block = std::make_shared<HXTaskBlock>([captured, &calls] { calls += *captured; });
        captured.reset();
        if (run) {
            ASSERT_TRUE(block->run());
        }
        EXPECT_FALSE(capturedAlive.expired());
        block.reset();
        EXPECT_TRUE(capturedAlive.expired());
        EXPECT_EQ(calls, run ? 7 : 0);
    }
}

TEST(TaskBlock, ExceptionOfTheFunctionReachesTheCallerOfRun) {
    // A type local to this test, so the handler below cannot match some other logic_error.
    struct BlockFailure : std::logic_error {
        using std::logic_error::logic_error;
    };
    auto block = std::make_shared<HXTaskBlock>([] { throw BlockFailure("block failed"); });
    bool caught = false;
    try {
        block->run();
    } catch (const BlockFailure& failure) {
        caught = true;
        EXPECT_STREQ(failure.what(), "block failed");
    }
    EXPECT_TRUE(caught);
    // A throwing function still leaves the block Finished, not stuck in Running.
    EXPECT_EQ(block->getTaskState(), HXTaskState::Finished);
}
