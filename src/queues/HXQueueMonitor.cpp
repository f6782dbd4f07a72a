#include <chrono>

#include "foundation/HXLibraryThread.h"
#include "foundation/HXPlatform.h"
#include "foundation/HXTaskQueueManager.h"
#include "queues/HXTaskQueuePrivate.h"
#include "workers/HXWorker.h"

// The queue monitor: one thread per queue that, every 200 ms, checks whether
// every worker is blocked in a waitTillFinished and, if so, starts a
// short-lived helper thread that runs one pending message of each worker.
// That keeps a queue moving when its tasks wait for work whose hand-off is
// still in the workers' mailboxes. The monitor never waits for a helper; a
// shutdown does (HXHelperThreads).

namespace Corvane::Halvern::Foundation {

namespace {
constexpr std::chrono::milliseconds monitorPeriod{200};

// A helper visits each worker once, in order. It holds the workers it visits
// (never the queue), so a worker outlives every helper that may still call
// runOne() on it, and runOne() never takes the Stop a destroyed worker's
// mailbox ends with. An exception of a function run here is dropped: it has
// no caller, and the hand-off has accounted its task already.
void helpWorkers(const std::vector<std::shared_ptr<HXWorker>>& workers) {
    // A shutdown called on this thread (from what a function run here
    // captured) must not join the other helpers: one of them may be in a
    // shutdown of its own, joining this one.
    HXLibraryThread::setMonitorHelper();
    // Set on the helper's own thread, so what it runs does not depend on the
    // scheduling of whoever started it.
    HXPlatform::setCurrentThreadBasePriority();
    for (const std::shared_ptr<HXWorker>& worker : workers) {
        try {
            worker->runOne();
        } catch (...) {
        }
    }
}
} // namespace

void HXTaskQueue::HXTaskQueuePrivate::startMonitor() {
    monitorThread = HXOwnedThread([this] { monitorLoop(); });
}

void HXTaskQueue::HXTaskQueuePrivate::monitorLoop() {
    // Made by whichever thread made the queue (a global queue: by whoever
    // dispatched first, an Idle task perhaps); the monitor keeps the queue
    // moving, so it runs at the process's base priority instead.
    HXPlatform::setCurrentThreadBasePriority();
    if (stopMonitor.load()) {
        return;
    }
    for (;;) {
        {
            // Sleeps one period on the steady clock; the destructor cuts the
            // sleep short instead of waiting it out.
            const auto deadline = std::chrono::steady_clock::now() + monitorPeriod;
            std::unique_lock<std::mutex> lock(monitorMutex);
            monitorWake.wait_until(lock, deadline, [this] { return stopMonitor.load(); });
            if (stopMonitor.load()) {
                return;
            }
        }
        try {
            if (workerThreadIds.empty()) {
                workerThreadIds.reserve(workers.size());
                for (const std::shared_ptr<HXWorker>& worker : workers) {
                    workerThreadIds.push_back(worker->threadId());
                }
            }
            releaseStuckKeptAnnouncements();
            if (!workers.empty() && manager->areThreadsWaiting(workerThreadIds)) {
                // Started and forgotten by the monitor; the manager keeps
                // the thread, so a shutdown can wait for it to end.
                manager->helperThreads().start(this, [helped = workers] { helpWorkers(helped); });
            }
        } catch (...) {
            // No helper could be started (or the id list not made): skip
            // this pass; the next one tries again.
        }
    }
}

void HXTaskQueue::HXTaskQueuePrivate::releaseStuckKeptAnnouncements() {
    if (keptSeen.size() != workers.size()) {
        keptSeen.assign(workers.size(), 0);
        keptPublished.assign(workers.size(), 0);
    }
    bool stuck = false;
    for (std::size_t i = 0; i < workers.size(); ++i) {
        // Numbers are never reused: the same one twice is one entry kept for
        // a whole period. Acted on once; a thread that has come back since
        // shows 0 or a later number.
        const std::uint64_t kept = workers[i]->keptSequence();
        if (kept != 0 && kept == keptSeen[i] && kept != keptPublished[i]) {
            keptPublished[i] = kept;
            stuck = true;
        }
        keptSeen[i] = kept;
    }
    if (stuck) {
        // Wakes a sleeper, which walks the log to the entry; a busy worker
        // meets it before it sleeps.
        workerGroup->publishTail();
        wakeOneWorker();
    }
}

} // namespace Corvane::Halvern::Foundation
