#include "queues/HXTaskQueuePrivate.h"

#include "foundation/HXLibraryThread.h"
#include "foundation/HXTaskQueueManager.h"
#include "tasks/HXTaskInternals.h"
#include "tasks/HXTaskPrivate.h"
#include "workers/HXWorker.h"

namespace Corvane::Halvern::Foundation {

HXTaskQueue::HXTaskQueuePrivate::HXTaskQueuePrivate(HXQualityOfService qualityOfService,
                                                    std::shared_ptr<HXTaskQueueManager> manager)
    : qualityOfService(qualityOfService), manager(std::move(manager)) {}

HXTaskQueue::HXTaskQueuePrivate::~HXTaskQueuePrivate() {
    if (monitorThread) {
        {
            std::lock_guard<std::mutex> lock(monitorMutex);
            stopMonitor.store(true);
        }
        monitorWake.notify_all();
        monitorThread->join();
    }
    monitorThread.reset();
    // Tasks still listed are released unrun. Nothing else reaches this object
    // any more (hand-offs hold weak references, which are expired now), so no
    // lock is needed.
    tasks.clear();
    workerThreadIds.clear();
    // Each worker runs what was posted to it (hand-offs that now find this
    // object gone), takes its Stop and is joined; a worker destroyed on its
    // own thread ends by itself instead.
    workers.clear();
}

void HXTaskQueue::HXTaskQueuePrivate::listTask(const std::shared_ptr<HXTask>& task) {
    HXTask::HXTaskPrivate* key = HXTaskInternals::privateOf(*task).get();
    std::lock_guard<std::mutex> lock(mutex);
    Listing& listing = tasks[key];
    if (!listing.task) {
        listing.task = task;
    }
    ++listing.count;
    ++listedCount;
}

std::shared_ptr<HXTask> HXTaskQueue::HXTaskQueuePrivate::claimTask(const std::shared_ptr<HXTask::HXTaskPrivate>& task) {
    std::shared_ptr<HXTask> claimed;
    std::lock_guard<std::mutex> lock(mutex);
    auto found = tasks.find(task.get());
    if (found == tasks.end()) {
        return claimed;
    }
    if (--found->second.count == 0) {
        claimed = std::move(found->second.task);
        tasks.erase(found);
    } else {
        claimed = found->second.task;
    }
    --listedCount;
    ++runningCount;
    return claimed;
}

void HXTaskQueue::HXTaskQueuePrivate::unlistTask(HXTask::HXTaskPrivate* task) {
    std::shared_ptr<HXTask> released; // released after the unlock
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = tasks.find(task);
        if (found == tasks.end()) {
            return;
        }
        listedCount -= found->second.count;
        released = std::move(found->second.task);
        tasks.erase(found);
        wake = idleLocked() && waiterCount > 0;
    }
    if (wake) {
        condition.notify_all();
    }
}

void HXTaskQueue::HXTaskQueuePrivate::accountFinished() {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        --runningCount;
        wake = idleLocked() && waiterCount > 0;
    }
    // After the unlock: a waiter tests idleness and starts waiting without
    // letting go of `mutex`, so it either saw the queue idle or gets this.
    if (wake) {
        condition.notify_all();
    }
}

bool HXTaskQueue::HXTaskQueuePrivate::isIdle() {
    std::lock_guard<std::mutex> lock(mutex);
    return idleLocked();
}

void HXTaskQueue::HXTaskQueuePrivate::waitTillIdle() {
    std::unique_lock<std::mutex> lock(mutex);
    if (idleLocked()) {
        return;
    }
    manager->setThreadWaiting(true);
    ++waiterCount;
    condition.wait(lock, [this] { return idleLocked(); });
    --waiterCount;
    manager->setThreadWaiting(false);
}

void HXTaskQueue::HXTaskQueuePrivate::taskReadyToStart(const std::shared_ptr<HXTask::HXTaskPrivate>& task) {
    const std::weak_ptr<HXTaskQueuePrivate> self = shared_from_this();
    // One message per worker; whichever runs first claims the task, the
    // others find nothing. `workers` is constant, so no lock is taken.
    for (const std::shared_ptr<HXWorker>& worker : workers) {
        worker->post([self, task] { handOff(self, task); });
    }
}

void HXTaskQueue::HXTaskQueuePrivate::handOff(const std::weak_ptr<HXTaskQueuePrivate>& queue,
                                              const std::shared_ptr<HXTask::HXTaskPrivate>& task) {
    // Held until the end: the queue may lose its last other owner while the
    // task runs, and is then destroyed here, on this thread, after the task.
    std::shared_ptr<HXTaskQueuePrivate> owner = queue.lock();
    if (!owner) {
        return;
    }
    std::shared_ptr<HXTask> claimed = owner->claimTask(task);
    if (!claimed) {
        return;
    }
    {
        HXLibraryThread::Scope insideTask;
        try {
            // A refused run (the task started elsewhere) is accounted all
            // the same: the task is off the list and not tried again.
            (void)claimed->run();
        } catch (...) {
            // The task has finished all the same (run() sees to that); the
            // exception has no caller to reach on this thread and is dropped
            // so the queue stays consistent and the thread goes on.
        }
    }
    owner->accountFinished();
    claimed.reset();
}

} // namespace Corvane::Halvern::Foundation
