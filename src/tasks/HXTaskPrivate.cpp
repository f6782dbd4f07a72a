#include "tasks/HXTaskPrivate.h"

#include "HXTaskQueue.h"
#include "foundation/HXPlatform.h"
#include "tasks/HXTaskInternals.h"

namespace Corvane::Halvern::Foundation {

HXTask::HXTaskPrivate::HXTaskPrivate() = default;
HXTask::HXTaskPrivate::~HXTaskPrivate() = default;

void HXTask::HXTaskPrivate::setTaskQueue(const std::shared_ptr<HXTaskQueue>& newQueue) {
    // Declared before the lock so that it is released after the unlock: the
    // old queue reference may be the last one, and destroying a queue joins
    // threads, which must never happen under a task's mutex.
    std::shared_ptr<HXTaskQueue> previous;
    std::unique_lock<HXCompactLock> lock(mutex);
    if (state == HXTaskState::Running || starting) {
        return;
    }
    previous = std::move(queue);
    queue = newQueue;
    attachedGeneration = HXPlatform::forkGeneration();
    if (!newQueue) {
        const bool ranElsewhere = state == HXTaskState::Finished && previous &&
                                  listing.queue.load(std::memory_order_relaxed) != nullptr;
        lock.unlock();
        // The end of a run: a task still listed was run by another thread
        // than the queue's hand-off (the host called run()), and no
        // announcement may ever reach the queue for it any more (one made
        // just before, by the thread that struck out its last dependency,
        // finds the task started). Left listed, the finished task would keep
        // its queue busy for ever: the queue hears of it before the task lets
        // go of its listeners. (A claim and the unlisting exclude each other
        // under this task's mutex; a hand-off that comes later finds
        // nothing.) `previous` keeps the queue alive for the call.
        if (ranElsewhere) {
            notifyTaskRanElsewhere(this);
        }
        clearListeners();
        return;
    }
    const bool ready = state == HXTaskState::NotStarted && dependencies.empty();
    lock.unlock();
    if (ready) {
        notifyTaskReadyToStart(selfPointer());
    }
}

bool HXTask::HXTaskPrivate::attachToQueue(std::shared_ptr<HXTaskQueue> newQueue, std::shared_ptr<HXTaskQueue>& displaced) {
    std::unique_lock<HXCompactLock> lock(mutex);
    if (state != HXTaskState::NotStarted || starting) {
        return false;
    }
    // Released by the caller, after this unlock (as in setTaskQueue).
    displaced = std::move(queue);
    queue = std::move(newQueue);
    attachedGeneration = HXPlatform::forkGeneration();
    const bool ready = dependencies.empty();
    lock.unlock();
    if (ready) {
        notifyTaskReadyToStart(selfPointer());
    }
    return true;
}

bool HXTask::HXTaskPrivate::attachedToInheritedQueue() {
    // Under the lock: the queue cannot be detached (and perhaps destroyed)
    // while it is looked at.
    std::lock_guard<HXCompactLock> lock(mutex);
    return queue && attachedGeneration != HXPlatform::forkGeneration();
}

bool HXTask::HXTaskPrivate::removeDependency(HXTask* dependency) {
    if (dependency == nullptr) {
        return false;
    }
    bool announce = false;
    {
        std::lock_guard<HXCompactLock> lock(mutex);
        if (!dependencies.erase(dependency)) {
            return false;
        }
        announce = dependencies.empty() && state == HXTaskState::NotStarted && !starting && queue;
    }
    if (announce) {
        notifyTaskReadyToStart(selfPointer());
    }
    // By address: this object is alive for the call, and the removal needs
    // no owning pointer to it.
    HXTaskInternals::removeListener(*dependency, this);
    return true;
}

// A dependent waits only for its dependency's end: nothing to do. (So a
// task whose listeners are all dependents is not broadcast this event at
// all; see startHeard.)
void HXTask::HXTaskPrivate::taskStarted(const std::shared_ptr<HXTask>&) {}

void HXTask::HXTaskPrivate::taskFinished(const std::shared_ptr<HXTask>& task) {
    removeDependency(task.get());
}

void HXTask::HXTaskPrivate::taskDestroyed(HXTask* task) { removeDependency(task); }

} // namespace Corvane::Halvern::Foundation
