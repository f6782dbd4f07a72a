#include "tasks/HXTaskPrivate.h"

#include "HXTaskQueue.h"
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
    if (!newQueue) {
        clearListeners();
        return;
    }
    const bool ready = state == HXTaskState::NotStarted && dependencies.empty();
    lock.unlock();
    if (ready) {
        notifyTaskReadyToStart(selfPointer());
    }
}

bool HXTask::HXTaskPrivate::attachToQueue(std::shared_ptr<HXTaskQueue> newQueue) {
    std::shared_ptr<HXTaskQueue> previous; // released after the unlock, as in setTaskQueue
    std::unique_lock<HXCompactLock> lock(mutex);
    if (state != HXTaskState::NotStarted || starting) {
        return false;
    }
    previous = std::move(queue);
    queue = std::move(newQueue);
    const bool ready = dependencies.empty();
    lock.unlock();
    if (ready) {
        notifyTaskReadyToStart(selfPointer());
    }
    return true;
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
