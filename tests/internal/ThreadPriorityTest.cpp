// The operating-system priority of worker threads, read back from inside the
// work they run, for every quality-of-service class and for a value outside
// the four classes.
//
// Linux: High = base nice - 2, Normal = base, Low = base + 2 (all
// SCHED_OTHER), Idle = SCHED_IDLE, anything else = Normal; base is the
// process's nice value. Windows: relative thread priorities +1, 0, -1, -15
// (THREAD_PRIORITY_IDLE), and 0 for anything else.

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "PoolItems.h"
#include "QueueFixtures.h"
#include "TestSupport.h"
#include "workers/HXWorkerPool.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <vector>
#endif

using namespace Corvane::Halvern::Foundation;
using CrvHxTest::finishesWithin;

namespace {

// What the calling thread's scheduling looks like to the operating system.
struct Observed {
#if defined(_WIN32)
    int priority = 0x7fffffff; // GetThreadPriority
#else
    int policy = -1;        // sched_getscheduler for this thread
    int pthreadPolicy = -1; // pthread_getschedparam, must agree
    int nice = 0x7fff;      // getpriority for this thread
#endif
    bool observed = false;
};

#if !defined(_WIN32)
// Another thread of this process, seen from outside.
Observed observeThread(long thread) {
    Observed result;
    result.policy = sched_getscheduler(static_cast<pid_t>(thread));
    result.pthreadPolicy = result.policy;
    errno = 0;
    result.nice = getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
    result.observed = result.policy >= 0;
    return result;
}
#endif

Observed observeCurrentThread() {
    Observed result;
#if defined(_WIN32)
    result.priority = GetThreadPriority(GetCurrentThread());
#else
    // On Linux, pid 0 and PRIO_PROCESS with a thread id both mean the one
    // thread, not the whole process.
    result.policy = sched_getscheduler(0);
    sched_param param{};
    (void)pthread_getschedparam(pthread_self(), &result.pthreadPolicy, &param);
    errno = 0;
    result.nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
#endif
    result.observed = true;
    return result;
}

// What the first item a pool of one worker of the class performs sees of
// its thread. The item is pushed the moment the pool exists: a priority set
// from outside after the thread started could come too late for it.
Observed observeFirstItem(HXQualityOfService qualityOfService) {
    Observed seen;
    auto pool = HXWorkerPool::start(qualityOfService, 1);
    auto done = std::make_shared<CrvHxTest::ItemRecord>();
    pool->push(CrvHxTest::FunctionItem::make([&seen] { seen = observeCurrentThread(); }, done));
    EXPECT_TRUE(done->waitPerformed());
    EXPECT_TRUE(finishesWithin([&pool] { pool->stop(); }));
    return seen;
}

// Runs one observation as the first task of a fresh queue of the class and
// returns what the task saw.
Observed observeInQueue(HXQualityOfService qualityOfService, int workers = 1) {
    Observed seen;
    auto queue = HXTaskQueue::createQueue(qualityOfService, workers);
    EXPECT_TRUE(queue->addTask([&seen] { seen = observeCurrentThread(); }));
    EXPECT_TRUE(finishesWithin([&queue] { queue->waitTillFinished(); }));
    return seen;
}

std::string nameOf(HXQualityOfService qualityOfService) {
    switch (qualityOfService) {
    case HXQualityOfService::High:
        return "High";
    case HXQualityOfService::Normal:
        return "Normal";
    case HXQualityOfService::Low:
        return "Low";
    case HXQualityOfService::Idle:
        return "Idle";
    }
    return "value " + std::to_string(static_cast<int>(qualityOfService));
}

const HXQualityOfService outOfRange = static_cast<HXQualityOfService>(7);

#if !defined(_WIN32)

int clampNice(int value) { return value < -20 ? -20 : (value > 19 ? 19 : value); }

int baseNice() {
    errno = 0;
    const int value = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    return errno == 0 ? value : 0;
}

// Whether this process may raise a thread's priority by two steps, found out
// by doing it on a scratch thread (which starts at the creator's nice value),
// plus the facts that explain the answer.
struct RaisePermission {
    bool allowed = false;
    std::string facts;
};

RaisePermission mayRaisePriority() {
    RaisePermission result;
    const int base = baseNice();
    const int target = clampNice(base - 2);
    std::thread probe([&result, target] {
        const auto self = static_cast<id_t>(syscall(SYS_gettid));
        errno = 0;
        const int before = getpriority(PRIO_PROCESS, self);
        if (target >= before) {
            result.allowed = true; // nothing to raise
            return;
        }
        result.allowed = setpriority(PRIO_PROCESS, self, target) == 0;
    });
    probe.join();
    rlimit limit{};
    (void)getrlimit(RLIMIT_NICE, &limit);
    std::ostringstream facts;
    facts << "euid " << geteuid() << ", RLIMIT_NICE soft limit "
          << (limit.rlim_cur == RLIM_INFINITY ? std::string("unlimited") : std::to_string(limit.rlim_cur))
          << " (lowest nice allowed without privilege: "
          << (limit.rlim_cur == RLIM_INFINITY ? -20 : 20 - static_cast<long>(limit.rlim_cur)) << "), base nice " << base;
    result.facts = facts.str();
    return result;
}

struct Expected {
    int policy;
    bool checkNice; // SCHED_IDLE ignores the nice value
    int nice;
};

// The mapping for a class, given the base and whether a raise is allowed.
Expected expectedFor(HXQualityOfService qualityOfService, int base, bool raiseAllowed) {
    switch (qualityOfService) {
    case HXQualityOfService::High:
        return {SCHED_OTHER, true, raiseAllowed ? clampNice(base - 2) : base};
    case HXQualityOfService::Low:
        return {SCHED_OTHER, true, clampNice(base + 2)};
    case HXQualityOfService::Idle:
        return {SCHED_IDLE, false, 0};
    default:
        return {SCHED_OTHER, true, base};
    }
}

void expectMatches(const Observed& seen, const Expected& expected, const std::string& what) {
    ASSERT_TRUE(seen.observed) << what << ": the observing task did not run";
    EXPECT_EQ(seen.policy, seen.pthreadPolicy) << what;
    EXPECT_EQ(seen.policy, expected.policy) << what << ": scheduling policy";
    if (expected.checkNice) {
        EXPECT_EQ(seen.nice, expected.nice) << what << ": nice value";
    }
}

class ThreadPriority : public ::testing::Test {
protected:
    void SetUp() override {
        base = baseNice();
        permission = mayRaisePriority();
        if (!permission.allowed) {
            std::cout << "[   NOTE   ] this process may not raise a thread's priority (" << permission.facts
                      << "): High is expected to run at the base nice value" << std::endl;
        }
    }

    int base = 0;
    RaisePermission permission;
};

#endif // !_WIN32

} // namespace

#if !defined(_WIN32)

TEST_F(ThreadPriority, EachClassMapsToItsSchedulingOnLinux) {
    struct Row {
        const char* file;
        int line;
        HXQualityOfService qualityOfService;
    };
    const Row rows[] = {
        {__FILE__, __LINE__, HXQualityOfService::High},
        {__FILE__, __LINE__, HXQualityOfService::Normal},
        {__FILE__, __LINE__, HXQualityOfService::Low},
        {__FILE__, __LINE__, HXQualityOfService::Idle},
        {__FILE__, __LINE__, outOfRange},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.file << ":" << row.line << " " << nameOf(row.qualityOfService));
        const Observed seen = observeInQueue(row.qualityOfService);
        expectMatches(seen, expectedFor(row.qualityOfService, base, permission.allowed), nameOf(row.qualityOfService));
    }
    // The test thread itself is untouched by making those queues.
    const Observed host = observeCurrentThread();
    EXPECT_EQ(host.policy, SCHED_OTHER);
    EXPECT_EQ(host.nice, base);
}

TEST_F(ThreadPriority, TheFirstItemAWorkerRunsAlreadyRunsAtItsClass) {
    // Repeated, since a priority set too late would be a race.
    const HXQualityOfService classes[] = {HXQualityOfService::High, HXQualityOfService::Low,
                                          HXQualityOfService::Idle, outOfRange};
    for (HXQualityOfService qualityOfService : classes) {
        for (int round = 0; round < 20; ++round) {
            const Observed seen = observeFirstItem(qualityOfService);
            SCOPED_TRACE(testing::Message() << nameOf(qualityOfService) << ", round " << round);
            expectMatches(seen, expectedFor(qualityOfService, base, permission.allowed), nameOf(qualityOfService));
        }
    }
}

// Linux threads inherit their creator's nice value and policy; workers of a
// queue made from inside a task of another class must still get their own.
TEST_F(ThreadPriority, QueueMadeInsideATaskOfAnotherClassGetsItsOwnClass) {
    struct Row {
        const char* file;
        int line;
        HXQualityOfService creator;
        HXQualityOfService created;
    };
    const Row rows[] = {
        {__FILE__, __LINE__, HXQualityOfService::Idle, HXQualityOfService::Normal},
        {__FILE__, __LINE__, HXQualityOfService::Idle, HXQualityOfService::Low},
        {__FILE__, __LINE__, HXQualityOfService::Idle, outOfRange},
        {__FILE__, __LINE__, HXQualityOfService::Low, HXQualityOfService::Normal},
        {__FILE__, __LINE__, HXQualityOfService::High, HXQualityOfService::Low},
        {__FILE__, __LINE__, HXQualityOfService::High, HXQualityOfService::Normal},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.file << ":" << row.line << " " << nameOf(row.created)
                                        << " queue made inside a " << nameOf(row.creator) << " task");
        Observed creatorSeen;
        Observed createdSeen;
        auto outer = HXTaskQueue::createQueue(row.creator, 1);
        ASSERT_TRUE(outer->addTask([&] {
            creatorSeen = observeCurrentThread();
            // Two workers: the one that runs the observation may be either.
            auto inner = HXTaskQueue::createQueue(row.created, 2);
            EXPECT_TRUE(inner->addTask([&createdSeen] { createdSeen = observeCurrentThread(); }));
            inner->waitTillFinished();
        }));
        ASSERT_TRUE(finishesWithin([&outer] { outer->waitTillFinished(); }));
        expectMatches(creatorSeen, expectedFor(row.creator, base, permission.allowed), "creator");
        expectMatches(createdSeen, expectedFor(row.created, base, permission.allowed), "created");
    }
}

// The monitor and its helpers run at the process's base priority, whoever
// made the queue: a global queue is made by whichever thread dispatches
// first, an Idle task perhaps, and its helpers run the queue's own work.
TEST_F(ThreadPriority, MonitorAndHelpersOfAQueueMadeInsideAnIdleTaskRunAtTheBasePriority) {
    const Expected basePriority{SCHED_OTHER, true, base};
    for (const HXQualityOfService created : {HXQualityOfService::Normal, HXQualityOfService::High}) {
        SCOPED_TRACE(nameOf(created));
        Observed helperSeen;
        std::vector<Observed> startedWithTheQueue; // the monitor, and any other thread that came up meanwhile
        auto outer = HXTaskQueue::createQueue(HXQualityOfService::Idle, 1);
        ASSERT_TRUE(outer->addTask([&] {
            const std::set<long> before = CrvHxTest::threadsOfThisProcess();
            auto inner = HXTaskQueue::createQueue(created, 1);
            const std::set<long> after = CrvHxTest::threadsOfThisProcess();
            long workerThread = 0;
            auto waited = std::make_shared<CrvHxTest::ProbeTask>([&helperSeen] { helperSeen = observeCurrentThread(); });
            // The one worker blocks in a wait for a task queued behind it:
            // only a monitor helper can run that task.
            EXPECT_TRUE(inner->addTask([&workerThread, &inner, waited] {
                workerThread = static_cast<long>(syscall(SYS_gettid));
                EXPECT_TRUE(inner->addTask(waited));
                waited->waitTillFinished();
            }));
            inner->waitTillFinished();
            for (const long thread : after) {
                if (before.count(thread) == 0 && thread != workerThread) {
                    startedWithTheQueue.push_back(observeThread(thread));
                }
            }
        }));
        ASSERT_TRUE(finishesWithin([&outer] { outer->waitTillFinished(); }, std::chrono::seconds(30)));
        expectMatches(helperSeen, basePriority, "helper");
        // Besides the worker, the queue started its monitor. A sanitizer's
        // runtime, or a thread of the library ending, may show up in the
        // list too, so which one is the monitor is not told: every one of
        // them must be at the base priority.
        ASSERT_FALSE(startedWithTheQueue.empty()) << "no monitor thread was seen";
        for (const Observed& seen : startedWithTheQueue) {
            expectMatches(seen, basePriority, "monitor");
        }
    }
}

#else // _WIN32

TEST(ThreadPriority, EachClassMapsToARelativeThreadPriorityOnWindows) {
    struct Row {
        const char* file;
        int line;
        HXQualityOfService qualityOfService;
        int priority;
    };
    const Row rows[] = {
        {__FILE__, __LINE__, HXQualityOfService::High, THREAD_PRIORITY_ABOVE_NORMAL},
        {__FILE__, __LINE__, HXQualityOfService::Normal, THREAD_PRIORITY_NORMAL},
        {__FILE__, __LINE__, HXQualityOfService::Low, THREAD_PRIORITY_BELOW_NORMAL},
        {__FILE__, __LINE__, HXQualityOfService::Idle, THREAD_PRIORITY_IDLE},
        {__FILE__, __LINE__, outOfRange, THREAD_PRIORITY_NORMAL},
    };
    static_assert(THREAD_PRIORITY_ABOVE_NORMAL == 1 && THREAD_PRIORITY_NORMAL == 0 &&
                      THREAD_PRIORITY_BELOW_NORMAL == -1 && THREAD_PRIORITY_IDLE == -15,
                  "relative thread priorities");
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.file << ":" << row.line << " " << nameOf(row.qualityOfService));
        const Observed seen = observeInQueue(row.qualityOfService);
        ASSERT_TRUE(seen.observed);
        EXPECT_EQ(seen.priority, row.priority);
    }
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL);
}

TEST(ThreadPriority, TheFirstItemAWorkerRunsAlreadyRunsAtItsClass) {
    struct Row {
        HXQualityOfService qualityOfService;
        int priority;
    };
    const Row rows[] = {{HXQualityOfService::High, THREAD_PRIORITY_ABOVE_NORMAL},
                        {HXQualityOfService::Low, THREAD_PRIORITY_BELOW_NORMAL},
                        {HXQualityOfService::Idle, THREAD_PRIORITY_IDLE},
                        {outOfRange, THREAD_PRIORITY_NORMAL}};
    for (const Row& row : rows) {
        for (int round = 0; round < 20; ++round) {
            const Observed seen = observeFirstItem(row.qualityOfService);
            EXPECT_EQ(seen.priority, row.priority) << nameOf(row.qualityOfService) << ", round " << round;
        }
    }
}

TEST(ThreadPriority, QueueMadeInsideATaskOfAnotherClassGetsItsOwnClass) {
    Observed createdSeen;
    auto outer = HXTaskQueue::createQueue(HXQualityOfService::Idle, 1);
    ASSERT_TRUE(outer->addTask([&createdSeen] {
        auto inner = HXTaskQueue::createQueue(HXQualityOfService::Normal, 2);
        EXPECT_TRUE(inner->addTask([&createdSeen] { createdSeen = observeCurrentThread(); }));
        inner->waitTillFinished();
    }));
    ASSERT_TRUE(finishesWithin([&outer] { outer->waitTillFinished(); }));
    ASSERT_TRUE(createdSeen.observed);
    EXPECT_EQ(createdSeen.priority, THREAD_PRIORITY_NORMAL);
}

#endif
