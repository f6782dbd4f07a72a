#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "HXTaskBlock.h"
#include "HXTaskQueue.h"
#include "TestSupport.h"
#include "foundation/HXLibraryThread.h"
#include "queues/HXTaskQueuePrivate.h"

using namespace Corvane::Halvern::Foundation;
using namespace CrvHxTest;

namespace {

// What the thread's publisher does in these tests: makes the awaited work
// runnable (as the real one wakes a worker for it), and counts its calls.
struct Publication {
    std::shared_ptr<HXTask> awaited;
    std::shared_ptr<HXTask> holdingBack; // the dependency that keeps `awaited` from running
    std::atomic<int> calls{0};
};

void publish(void* context) {
    auto& publication = *static_cast<Publication*>(context);
    publication.calls.fetch_add(1);
    publication.awaited->removeDependency(publication.holdingBack.get());
}

// An announcement kept for a thread is reached by nobody else until that
// thread is back at its mailbox. If the thread blocks in a wait of the
// library first (a destructor run by the hand-off's last reference to its
// task, waiting for the very task the end released), the wait publishes the
// announcement before it blocks, once. The test stands in for the hand-off:
// it marks an announcement kept, with a publisher that makes the awaited
// task runnable, and then waits.
TEST(LibraryThread, AKeptAnnouncementIsPublishedBeforeTheThreadBlocksInAWait) {
    struct Case {
        const char* wait;
        std::function<void(HXTaskQueue&, HXTask&)> run;
    };
    const Case cases[] = {
        {"a task's wait", [](HXTaskQueue&, HXTask& awaited) { awaited.waitTillFinished(); }},
        {"a queue's wait", [](HXTaskQueue& queue, HXTask&) { queue.waitTillFinished(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wait);
        auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 1);
        Publication publication;
        publication.awaited = std::make_shared<HXTaskBlock>([] {});
        publication.holdingBack = std::make_shared<HXTaskBlock>([] {}); // never run
        ASSERT_TRUE(publication.awaited->addDependency(publication.holdingBack));
        ASSERT_TRUE(queue->addTask(publication.awaited));

        bool keptAfterwards = true;
        const bool returned = finishesWithin(
            [&] {
                const int marker = 0;
                HXLibraryThread::Scope handOff(&marker);
                HXLibraryThread::EndingScope ending(&marker);
                ASSERT_TRUE(HXLibraryThread::takeEndingAnnouncement(&publish, &publication));
                c.run(*queue, *publication.awaited);
                // A second wait finds nothing kept any more.
                c.run(*queue, *publication.awaited);
                keptAfterwards = HXLibraryThread::takeKeptAnnouncement();
            },
            std::chrono::seconds(10));
        ASSERT_TRUE(returned) << "the wait blocked without publishing what was kept for its thread";
        EXPECT_EQ(publication.calls.load(), 1);
        EXPECT_FALSE(keptAfterwards) << "the publication left the announcement marked as kept";
        EXPECT_EQ(publication.awaited->getTaskState(), HXTaskState::Finished);
    }
}

// Without a kept announcement a wait publishes nothing; taking the mark
// clears it without publishing.
TEST(LibraryThread, NothingIsPublishedWithoutAKeptAnnouncement) {
    Publication publication;
    publication.awaited = std::make_shared<HXTaskBlock>([] {});
    publication.holdingBack = std::make_shared<HXTaskBlock>([] {});
    ASSERT_TRUE(publication.awaited->addDependency(publication.holdingBack));
    HXLibraryThread::publishKeptBeforeBlocking();
    {
        const int marker = 0;
        HXLibraryThread::Scope handOff(&marker);
        HXLibraryThread::EndingScope ending(&marker);
        ASSERT_TRUE(HXLibraryThread::takeEndingAnnouncement(&publish, &publication));
        // Only the first announcement of an ending is kept.
        EXPECT_FALSE(HXLibraryThread::takeEndingAnnouncement(&publish, &publication));
        EXPECT_TRUE(HXLibraryThread::hasKeptAnnouncement());
        EXPECT_TRUE(HXLibraryThread::takeKeptAnnouncement());
        EXPECT_FALSE(HXLibraryThread::hasKeptAnnouncement());
    }
    HXLibraryThread::publishKeptBeforeBlocking();
    EXPECT_EQ(publication.calls.load(), 0);
}

// A kept announcement whose thread is held up by host code that waits in a
// way the library cannot see (here a plain condition variable, in what
// stands for a destructor run by the end of a hand-off) is published by the
// queue's monitor once it has stayed kept for a whole period, and another
// worker runs it. The test keeps the announcement as the end of a task does:
// on a worker of the queue, inside a hand-off's marks, it strikes out the
// last dependency of a task listed in that queue, then waits for that task.
TEST(LibraryThread, AnAnnouncementKeptForAThreadHeldUpOutsideTheLibraryIsReleasedByTheMonitor) {
    auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 2);
    Gate released;
    auto awaited = std::make_shared<HXTaskBlock>([&released] { released.open(); });
    auto holdingBack = std::make_shared<HXTaskBlock>([] {}); // never run
    ASSERT_TRUE(awaited->addDependency(holdingBack));
    ASSERT_TRUE(queue->addTask(awaited));
    // Both workers asleep first (the test holds either way; only the fault
    // needs the other worker asleep to show).
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::atomic<bool> kept{false};
    std::atomic<bool> ranElsewhere{false};
    Gate done;
    ASSERT_TRUE(queue->addTask([&] {
        {
            const int marker = 0;
            HXLibraryThread::Scope handOff(&marker);
            HXLibraryThread::EndingScope ending(&marker);
            EXPECT_TRUE(awaited->removeDependency(holdingBack.get()));
            kept.store(HXLibraryThread::hasKeptAnnouncement());
            // Held up outside the library, waiting for the kept work.
            ranElsewhere.store(released.wait(std::chrono::seconds(10)));
            (void)HXLibraryThread::takeKeptAnnouncement();
        }
        done.open();
    }));
    ASSERT_TRUE(done.wait(std::chrono::seconds(20)));
    EXPECT_TRUE(kept.load()) << "the announcement was not kept for the thread: the test shows nothing";
    EXPECT_TRUE(ranElsewhere.load()) << "the kept announcement stayed hidden while its thread was held up";
    ASSERT_TRUE(finishesWithin([&] { queue->waitTillFinished(); }, std::chrono::seconds(10)));
    EXPECT_EQ(awaited->getTaskState(), HXTaskState::Finished);
}

} // namespace
