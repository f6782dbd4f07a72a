#include "tasks/HXTaskPrivate.h"

#include "foundation/HXPlatform.h"
#include "foundation/HXSpinWait.h"
#include "tasks/HXTaskInternals.h"

namespace Corvane::Halvern::Foundation {

HXTask::HXTaskPrivate::HXTaskPrivate() = default;
HXTask::HXTaskPrivate::~HXTaskPrivate() = default;

void HXTask::HXTaskPrivate::announce(std::unique_lock<HXCompactLock>& lock) {
    HXTaskStateChangingInternal* const target = queue;
    announcing.fetch_add(1, std::memory_order_relaxed);
    lock.unlock();
    // Counted down however the call ends: a queue that cannot take the task
    // (no memory for its hand-off) throws to the caller.
    struct Done {
        std::atomic<int>& count;
        ~Done() { count.fetch_sub(1, std::memory_order_release); }
    } done{announcing};
    target->taskReadyToStart(selfPointer());
}

void HXTask::HXTaskPrivate::waitForAnnouncements() const {
    // An announcement is a few hundred instructions (a hand-off made and
    // queued); the thread making it may have been preempted, so the wait
    // yields rather than spins.
    while (announcing.load(std::memory_order_acquire) != 0) {
        std::this_thread::yield();
    }
}

bool HXTask::HXTaskPrivate::detachForMove(HXTaskStateChangingInternal* next, HXTaskStateChangingInternal*& previous) {
    std::lock_guard<HXCompactLock> lock(mutex);
    if (state != HXTaskState::NotStarted || starting) {
        return false;
    }
    previous = queue;
    if (previous != next) {
        queue = nullptr;
    }
    return true;
}

bool HXTask::HXTaskPrivate::attachToQueue(HXTaskStateChangingInternal* newQueue) {
    std::unique_lock<HXCompactLock> lock(mutex);
    if (state != HXTaskState::NotStarted || starting) {
        return false;
    }
    queue = newQueue;
    attachedGeneration = HXPlatform::forkGeneration();
    if (dependencies.empty()) {
        announce(lock);
    }
    return true;
}

void HXTask::HXTaskPrivate::detachAtEnd() {
    HXTaskStateChangingInternal* previous = nullptr;
    {
        std::lock_guard<HXCompactLock> lock(mutex);
        previous = queue;
        queue = nullptr;
    }
    if (previous == nullptr) {
        return;
    }
    waitForAnnouncements();
    // A task still listed was run by another thread than the queue's
    // hand-off, and no announcement may reach the queue for it any more
    // (one made just before, by the thread that struck out its last
    // dependency, finds the task started). Left listed, the finished task
    // would keep its queue busy for ever. (A claim and the unlisting exclude
    // each other under this task's mutex; a hand-off that comes later finds
    // nothing.) The listing still counts the task there, so the queue is
    // alive for the call.
    if (listing.queue.load(std::memory_order_acquire) == previous) {
        std::shared_ptr<void> hold;
        (void)previous->taskLeft(this, hold);
    }
}

bool HXTask::HXTaskPrivate::attachedToInheritedQueue() {
    std::lock_guard<HXCompactLock> lock(mutex);
    return queue != nullptr && attachedGeneration != HXPlatform::forkGeneration();
}

bool HXTask::HXTaskPrivate::strikeOut(HXTask* dependency) {
    std::unique_lock<HXCompactLock> lock(mutex);
    if (!dependencies.erase(dependency)) {
        return false;
    }
    if (dependencies.empty() && state == HXTaskState::NotStarted && !starting && queue != nullptr) {
        announce(lock);
    }
    return true;
}

bool HXTask::HXTaskPrivate::removeDependency(HXTask* dependency) {
    if (dependency == nullptr || !strikeOut(dependency)) {
        return false;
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
