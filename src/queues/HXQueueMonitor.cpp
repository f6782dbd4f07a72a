#include <chrono>

#include "foundation/HXLibraryThread.h"
#include "foundation/HXPlatform.h"
#include "foundation/HXTaskQueueManager.h"
#include "queues/HXTaskQueuePrivate.h"
#include "workers/HXWorkerPool.h"

// The queue monitor: one thread per queue that starts a helper thread when
// every thread of the queue's pool is blocked in a wait of the library while
// ready work waits. The pool asks for that at once, from the thread that
// blocks last (or the one that pushes work while all are blocked), and that
// thread calls the spare helper itself if one waits; the monitor then starts
// the next spare. Every 200 ms the monitor also looks by itself, and
// publishes a continuation a worker has kept for a whole period (that worker
// is held up outside the library). The monitor never waits for a helper; a shutdown does
// (HXHelperThreads).

namespace Corvane::Halvern::Foundation {

namespace {
constexpr std::chrono::milliseconds monitorPeriod{200};

// A helper's thread: marked, at the process's base priority (whoever
// started it), it runs ready items of the pool until another thread of the
// pool is free or nothing is ready. It holds the pool, never the queue.
void helpPool(const std::shared_ptr<HXWorkerPool>& pool, bool asSpare) noexcept {
    // A shutdown called on this thread (from what an item run here
    // captured) must not join the other helpers: one of them may be in a
    // shutdown of its own, joining this one.
    HXLibraryThread::setMonitorHelper();
    HXPlatform::setCurrentThreadBasePriority();
    pool->serveAsHelper(asSpare);
}
} // namespace

void HXTaskQueue::HXTaskQueuePrivate::monitorLoop() {
    // Made by whichever thread made the queue (a global queue: by whoever
    // dispatched first, an Idle task perhaps); the monitor keeps the queue
    // moving, so it runs at the process's base priority instead.
    HXPlatform::setCurrentThreadBasePriority();
    bool requested = false;
    while (pool->waitForRescueRequest(monitorPeriod, requested)) {
        try {
            pool->publishStuckContinuations();
            const bool rescue = pool->needsRescue();
            if (rescue && !pool->wakeSpareHelper()) {
                // Started and forgotten by the monitor; the manager keeps
                // the thread, so a shutdown can wait for it to end.
                manager->helperThreads().start(identity(), [helped = pool] { helpPool(helped, false); });
            }
            // A rescue asked for may have been handed to the spare by the
            // thread that asked: the next spare is started all the same.
            while ((rescue || requested) && pool->claimSpareStart()) {
                try {
                    manager->helperThreads().start(identity(), [helped = pool] { helpPool(helped, true); });
                } catch (...) {
                    pool->cancelSpareStart();
                    throw;
                }
            }
        } catch (...) {
            // No helper could be started: the next request or pass tries
            // again.
        }
    }
}

} // namespace Corvane::Halvern::Foundation
