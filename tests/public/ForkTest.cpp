// A child of fork() after the parent used the library: it ends normally,
// gets fresh global queues, can make and use queues of its own, and finds
// the queues it inherited (whose threads it does not have) refusing work
// and never making it wait. Each check runs in a child of its own, which
// the parent waits for with a deadline (a hang is killed and fails the
// test, it never blocks the run) and whose exit status it checks: zero
// only if every step of the check held and exit() then finished.

#if !defined(_WIN32)

#include <CrvHxDispatch.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

// Two sanitizer builds cannot start a thread in a child of a multi-threaded
// process: the thread sanitizer ends such a child (it cannot follow threads
// started after such a fork), and the address sanitizer's allocator (of the
// toolchain used here) takes no locks of its own around fork(), so a new
// thread's first steps, which allocate there, can wait for ever for a lock
// that one of the parent's threads held at the fork (seen: every new thread
// of the child waiting in that allocator). Checks whose child starts threads
// (a new queue, a fresh global queue) are skipped in both; the others still
// run.
#if defined(__SANITIZE_THREAD__)
#  define CRVHX_TEST_TSAN 1
#elif defined(__has_feature)
#  if __has_feature(thread_sanitizer)
#    define CRVHX_TEST_TSAN 1
#  endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#  define CRVHX_TEST_ASAN 1
#elif defined(__has_feature)
#  if __has_feature(address_sanitizer)
#    define CRVHX_TEST_ASAN 1
#  endif
#endif

namespace {
std::atomic<bool> inForkedChild{false};
} // namespace

#if defined(CRVHX_TEST_ASAN)
// LeakSanitizer's check at a child's exit scans the stacks of the child's
// threads only: what the parent's other threads (absent in the child) held
// there it reports as leaked, and says so itself ("False leaks are
// possible"). A forked child skips the check; the parent keeps it.
extern "C" int __lsan_is_turned_off() { return inForkedChild.load() ? 1 : 0; }
#endif

using namespace Corvane::Halvern::Foundation;
using CrvHxTest::eventually;
using CrvHxTest::Gate;

namespace {

#if defined(CRVHX_TEST_TSAN)
constexpr bool childMayStartThreads = false;
constexpr const char* whyNoThreadsInChild =
    "the thread sanitizer ends a child of a multi-threaded process that starts a thread";
#elif defined(CRVHX_TEST_ASAN)
constexpr bool childMayStartThreads = false;
constexpr const char* whyNoThreadsInChild =
    "the address sanitizer's allocator is not fork-safe: a thread started in the child can hang in it";
#else
constexpr bool childMayStartThreads = true;
constexpr const char* whyNoThreadsInChild = "";
#endif

constexpr auto childDeadline = std::chrono::seconds(30);

// How a child ended, as the parent saw it.
struct ChildEnd {
    bool forked = false;
    bool endedInTime = false; // false: killed at the deadline
    int status = 0;           // waitpid's status
};

std::string describe(const ChildEnd& end) {
    if (!end.forked) {
        return "fork failed";
    }
    if (!end.endedInTime) {
        return "did not end within the deadline (killed)";
    }
    if (WIFEXITED(end.status)) {
        return "exited with status " + std::to_string(WEXITSTATUS(end.status));
    }
    if (WIFSIGNALED(end.status)) {
        return "ended by signal " + std::to_string(WTERMSIG(end.status));
    }
    return "ended with wait status " + std::to_string(end.status);
}

bool exitedWithZero(const ChildEnd& end) {
    return end.forked && end.endedInTime && WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0;
}

// Forks; the child runs `body` and calls exit() with what it returns (the
// library's exit-time teardown runs then, as after a return from main).
// The parent waits for the child until the deadline, then kills it.
ChildEnd runInChild(const std::function<int()>& body) {
    ChildEnd end;
    // Nothing buffered before the fork may be written twice.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        return end;
    }
    if (pid == 0) {
        inForkedChild = true;
        int status = 100;
        try {
            status = body();
        } catch (...) {
            status = 101;
        }
        // Tells a hang in exit() from one in the check.
        std::fprintf(stderr, "child: check returned %d, calling exit()\n", status);
        std::exit(status);
    }
    end.forked = true;
    const auto deadline = std::chrono::steady_clock::now() + childDeadline;
    for (;;) {
        const pid_t done = waitpid(pid, &end.status, WNOHANG);
        if (done == pid) {
            end.endedInTime = true;
            return end;
        }
        if (done < 0 || std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGKILL);
    (void)waitpid(pid, &end.status, 0);
    return end;
}

// What the parent leaves to the child: the global queue of a class and an
// own queue, both used and idle, and a second own queue that is busy at the
// fork (one task running, blocked until the parent lets it go; one listed
// behind a dependency that has not finished).
struct Inheritance {
    HXTaskQueue* global = nullptr;
    std::shared_ptr<HXTaskQueue> idle;
    std::shared_ptr<HXTaskQueue> busy;
    std::shared_ptr<Gate> release = std::make_shared<Gate>();
    std::shared_ptr<HXTaskBlock> running;
    std::shared_ptr<HXTaskBlock> dependency;
    std::shared_ptr<HXTaskBlock> listed;
};

// A child's check: 0 when every step held, else the number of the first
// step that did not.
using ChildCheck = int (*)(Inheritance&);

int endsNormally(Inheritance&) { return 0; }

int dispatchesToAFreshGlobalQueue(Inheritance& parent) {
    if (HXTaskQueue::getGlobalQueue(HXQualityOfService::Normal) == parent.global) {
        return 1;
    }
    const std::thread::id caller = std::this_thread::get_id();
    std::thread::id ranOn = caller;
    if (!dispatchSync([&ranOn] { ranOn = std::this_thread::get_id(); }, HXQualityOfService::Normal)) {
        return 2;
    }
    if (ranOn == caller) {
        return 3;
    }
    std::atomic<int> ran{0};
    for (int i = 0; i < 100; ++i) {
        if (!dispatchAsync([&ran] { ++ran; }, static_cast<HXQualityOfService>(i % 4))) {
            return 4;
        }
    }
    dispatchSafeShutdown();
    return ran.load() == 100 ? 0 : 5;
}

int runsWorkOnANewQueue(Inheritance&) {
    const auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 2);
    std::atomic<int> order{0};
    int firstAt = -1;
    int secondAt = -1;
    auto first = std::make_shared<HXTaskBlock>([&] { firstAt = order++; });
    auto second = std::make_shared<HXTaskBlock>([&] { secondAt = order++; });
    if (!second->addDependency(first)) {
        return 1;
    }
    std::atomic<int> functions{0};
    if (!queue->addTask(second) || !queue->addTask(first)) {
        return 2;
    }
    for (int i = 0; i < 50; ++i) {
        if (!queue->addTask([&functions] { ++functions; })) {
            return 3;
        }
    }
    second->waitTillFinished();
    if (firstAt < 0 || secondAt <= firstAt) {
        return 4;
    }
    queue->waitTillFinished();
    return functions.load() == 50 ? 0 : 5;
}

int newQueueMonitorRunsWhatItsOnlyWorkerWaitsFor(Inheritance&) {
    // The one worker waits for a task it added to its own queue: only the
    // queue's monitor (its helper thread) can run that task.
    const auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 1);
    std::atomic<bool> innerRan{false};
    std::atomic<bool> outerDone{false};
    if (!queue->addTask([&] {
            auto inner = std::make_shared<HXTaskBlock>([&innerRan] { innerRan = true; });
            if (queue->addTask(inner)) {
                inner->waitTillFinished();
            }
            outerDone = true;
        })) {
        return 1;
    }
    queue->waitTillFinished();
    return innerRan.load() && outerDone.load() ? 0 : 2;
}

int movesAListedTaskToANewQueue(Inheritance& parent) {
    // The task leaves the inherited queue it is listed on and runs on the
    // new one once its dependency no longer holds it back.
    const auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 1);
    if (!queue->addTask(parent.listed)) {
        return 1;
    }
    if (!parent.listed->removeDependency(parent.dependency.get())) {
        return 2;
    }
    parent.listed->waitTillFinished();
    if (parent.listed->getTaskState() != HXTaskState::Finished) {
        return 3;
    }
    queue->waitTillFinished();
    return 0;
}

int inheritedQueuesRefuseWork(Inheritance& parent) {
    HXTaskQueue* const inherited[] = {parent.idle.get(), parent.busy.get(), parent.global};
    int step = 0;
    for (HXTaskQueue* queue : inherited) {
        std::atomic<bool> ran{false};
        auto task = std::make_shared<HXTaskBlock>([&ran] { ran = true; });
        ++step;
        if (queue->addTask(task) || task->getTaskState() != HXTaskState::NotStarted) {
            return step;
        }
        const std::function<void()> function = [&ran] { ran = true; };
        ++step;
        if (queue->addTask(function)) {
            return step;
        }
        ++step;
        if (queue->addTask(std::function<void()>([&ran] { ran = true; }))) {
            return step;
        }
        ++step;
        if (ran.load()) {
            return step;
        }
    }
    return 0;
}

int waitsForInheritedWorkReturn(Inheritance& parent) {
    parent.busy->waitTillFinished();
    parent.running->waitTillFinished();
    parent.listed->waitTillFinished();
    // Returned, and nothing of it ran here.
    return parent.listed->getTaskState() == HXTaskState::NotStarted ? 0 : 1;
}

int destroysAnInheritedQueue(Inheritance& parent) {
    if (parent.idle.use_count() != 1) {
        return 1; // the check would not destroy it
    }
    parent.idle.reset();
    return 0;
}

struct ChildRow {
    const char* name;
    bool startsThreads; // the child starts threads of the library
    ChildCheck check;
};

std::ostream& operator<<(std::ostream& out, const ChildRow& row) { return out << row.name; }

const ChildRow childRows[] = {
    {"EndsNormally", false, &endsNormally},
    {"DispatchesToAFreshGlobalQueue", true, &dispatchesToAFreshGlobalQueue},
    {"RunsWorkOnANewQueue", true, &runsWorkOnANewQueue},
    {"NewQueueMonitorRunsWhatItsOnlyWorkerWaitsFor", true, &newQueueMonitorRunsWhatItsOnlyWorkerWaitsFor},
    {"MovesAListedTaskToANewQueue", true, &movesAListedTaskToANewQueue},
    {"InheritedQueuesRefuseWork", false, &inheritedQueuesRefuseWork},
    {"WaitsForInheritedWorkReturn", false, &waitsForInheritedWorkReturn},
    {"DestroysAnInheritedQueue", false, &destroysAnInheritedQueue},
};

class ForkChild : public ::testing::TestWithParam<ChildRow> {};

TEST_P(ForkChild, AfterTheParentUsedTheLibrary) {
    const ChildRow& row = GetParam();
    if (row.startsThreads && !childMayStartThreads) {
        GTEST_SKIP() << whyNoThreadsInChild;
    }
    Inheritance parent;
    // Should a step below fail before the parent lets its work go, the work
    // must still end, or the exit of this process would wait for it.
    struct LetGo {
        Inheritance& parent;
        ~LetGo() {
            parent.release->open();
            parent.dependency.reset();
        }
    } letGo{parent};
    bool ranOnGlobal = false;
    ASSERT_TRUE(dispatchSync([&ranOnGlobal] { ranOnGlobal = true; }, HXQualityOfService::Normal));
    ASSERT_TRUE(ranOnGlobal);
    parent.global = HXTaskQueue::getGlobalQueue(HXQualityOfService::Normal);
    parent.idle = HXTaskQueue::createQueue(HXQualityOfService::Normal, 2);
    std::atomic<int> ranOnIdle{0};
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(parent.idle->addTask([&ranOnIdle] { ++ranOnIdle; }));
    }
    parent.idle->waitTillFinished();
    ASSERT_EQ(ranOnIdle.load(), 10);
    // The worker that ran the last function lets go of the queue's hold of
    // itself just after the wait returns; the child must inherit the queue
    // with this test's reference as its only one.
    ASSERT_TRUE(eventually([&] { return parent.idle.use_count() == 1; }));

    parent.busy = HXTaskQueue::createQueue(HXQualityOfService::Normal, 2);
    parent.running = std::make_shared<HXTaskBlock>([release = parent.release] { (void)release->wait(); });
    parent.dependency = std::make_shared<HXTaskBlock>([] {});
    parent.listed = std::make_shared<HXTaskBlock>([] {});
    ASSERT_TRUE(parent.listed->addDependency(parent.dependency));
    ASSERT_TRUE(parent.busy->addTask(parent.running));
    ASSERT_TRUE(parent.busy->addTask(parent.listed));
    ASSERT_TRUE(eventually([&] { return parent.running->getTaskState() == HXTaskState::Running; }));

    const ChildEnd end = runInChild([&parent, &row] { return row.check(parent); });

    // The parent still has its work: the running task ends once let go of,
    // the listed one runs once its dependency goes.
    parent.release->open();
    parent.dependency.reset();
    ASSERT_TRUE(CrvHxTest::finishesWithin([&] { parent.busy->waitTillFinished(); }));
    EXPECT_EQ(parent.listed->getTaskState(), HXTaskState::Finished);
    EXPECT_TRUE(exitedWithZero(end)) << "the child " << describe(end);
    dispatchSafeShutdown();
}

INSTANTIATE_TEST_SUITE_P(Checks, ForkChild, ::testing::ValuesIn(childRows),
                         [](const ::testing::TestParamInfo<ChildRow>& info) { return std::string(info.param.name); });

// What the child of a fork does in the test below: library work that starts
// no thread (tasks made, run and waited for, refusals of inherited queues, a
// shutdown), and where threads may start, a dispatch and a queue of its own.
int useTheLibraryInAChild(HXTaskQueue* inheritedQueue) {
    std::atomic<int> ran{0};
    std::vector<std::shared_ptr<HXTaskBlock>> tasks;
    for (int i = 0; i < 500; ++i) {
        tasks.push_back(std::make_shared<HXTaskBlock>([&ran] { ++ran; }));
    }
    for (const auto& task : tasks) {
        if (!task->run()) {
            return 1;
        }
        task->waitTillFinished();
    }
    tasks.clear();
    if (ran.load() != 500) {
        return 2;
    }
    if (inheritedQueue->addTask([&ran] { ++ran; })) {
        return 3;
    }
    dispatchSafeShutdown();
    if (childMayStartThreads) {
        if (!dispatchSync([&ran] { ++ran; }, HXQualityOfService::High)) {
            return 4;
        }
        const auto queue = HXTaskQueue::createQueue(HXQualityOfService::Low, 2);
        for (int i = 0; i < 100; ++i) {
            if (!queue->addTask([&ran] { ++ran; })) {
                return 5;
            }
        }
        queue->waitTillFinished();
        if (ran.load() != 601) {
            return 6;
        }
    }
    return 0;
}

// Other threads keep using the library (dispatching, making and dropping
// queues, waiting, allocating tasks) while one thread forks, again and
// again: whatever lock of the library one of them holds at that moment, the
// child must find the library usable and end. The parent's running work is
// not the child's.
TEST(ForkWhileBusy, EveryChildUsesTheLibraryAndEnds) {
#if defined(CRVHX_TEST_ASAN)
    GTEST_SKIP() << "the address sanitizer's allocator does not take its own locks around fork(): a child of a "
                    "process whose other threads allocate can find one held for ever and hang in malloc";
#endif
    std::atomic<bool> stop{false};
    const auto inherited = HXTaskQueue::createQueue(HXQualityOfService::Normal, 2);
    std::vector<std::thread> users;
    for (int t = 0; t < 4; ++t) {
        users.emplace_back([t, &stop, &inherited] {
            std::atomic<int> sink{0};
            while (!stop.load()) {
                const auto qos = static_cast<HXQualityOfService>(t % 4);
                (void)dispatchSync([&sink] { ++sink; }, qos);
                for (int i = 0; i < 20; ++i) {
                    (void)dispatchAsync([&sink] { ++sink; }, qos);
                    (void)inherited->addTask([&sink] { ++sink; });
                }
                const auto own = HXTaskQueue::createQueue(qos, 2);
                auto before = std::make_shared<HXTaskBlock>([&sink] { ++sink; });
                auto after = std::make_shared<HXTaskBlock>([&sink] { ++sink; });
                (void)after->addDependency(before);
                (void)own->addTask(after);
                (void)own->addTask(before);
                after->waitTillFinished();
                own->waitTillFinished();
            }
            inherited->waitTillFinished();
        });
    }
    std::vector<ChildEnd> ends;
    for (int round = 0; round < 20; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // let the users get going between forks
        ends.push_back(runInChild([&inherited] { return useTheLibraryInAChild(inherited.get()); }));
        if (!exitedWithZero(ends.back())) {
            break; // one is enough, and each hang costs a whole deadline
        }
    }
    stop = true;
    for (std::thread& user : users) {
        user.join();
    }
    for (std::size_t i = 0; i < ends.size(); ++i) {
        EXPECT_TRUE(exitedWithZero(ends[i])) << "child " << i << " " << describe(ends[i]);
    }
    dispatchSafeShutdown();
}

} // namespace

#endif
