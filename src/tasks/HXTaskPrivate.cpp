#include "tasks/HXTaskPrivate.h"

#include <thread>

#include "foundation/HXOwnedSelf.h"
#include "tasks/HXTaskInternals.h"

namespace Corvane::Halvern::Foundation {

HXTask::HXTaskPrivate::HXTaskPrivate() noexcept = default;
HXTask::HXTaskPrivate::~HXTaskPrivate() = default;

HXTask& HXTask::HXTaskPrivate::owner() noexcept { return HXTaskInternals::taskOf(*this); }

std::shared_ptr<HXTask::HXTaskPrivate> HXTask::HXTaskPrivate::selfPointer() {
    std::shared_ptr<HXTask> owned = ownedSelf(&owner());
    if (!owned) {
        return std::shared_ptr<HXTaskPrivate>();
    }
    return std::shared_ptr<HXTaskPrivate>(std::move(owned), this);
}

void HXTask::HXTaskPrivate::announce(std::unique_lock<HXCompactLock>& lock, std::shared_ptr<HXTaskPrivate> self) {
    HXTaskStateChangingInternal* const target = queue;
    announcing.fetch_add(1, std::memory_order_relaxed);
    lock.unlock();
    // Counted down however the call ends: a queue that cannot take the task
    // (no memory for its hand-off) throws to the caller.
    struct Done {
        std::atomic<std::uint16_t>& count;
        ~Done() { count.fetch_sub(1, std::memory_order_release); }
    } done{announcing};
    // Owned: whoever made the task ready holds it (a dependent's entry is
    // locked before it is released, addTask's caller passes it), so the
    // pointer is empty only for a task nobody owns, which cannot be queued.
    if (!self) {
        self = selfPointer();
    }
    if (self) {
        target->taskReadyToStart(std::move(self));
    }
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
    if (pending == 0) {
        announce(lock);
    }
    return true;
}

void HXTask::HXTaskPrivate::detachAtEnd() {
    HXTaskStateChangingInternal* previous = nullptr;
    bool listed = false;
    {
        std::lock_guard<HXCompactLock> lock(mutex);
        previous = queue;
        queue = nullptr;
        listed = static_cast<bool>(listing);
    }
    // An announcement still on its way to `previous` is waited for by
    // whoever gives the task's count there back (the unlisting below, or
    // the queue's hand-off after the run).
    //
    // A task still listed was run by another thread than the queue's
    // hand-off, and no announcement may reach the queue for it any more
    // (one made just before, by the thread that struck out its last
    // dependency, finds the task started). Left listed, the finished task
    // would keep its queue busy for ever. (A claim and the unlisting exclude
    // each other under this task's mutex; a hand-off that comes later finds
    // nothing.) The listing still counts the task there, so the queue is
    // alive for the call.
    if (previous != nullptr && listed) {
        std::shared_ptr<void> hold;
        (void)previous->taskLeft(this, hold);
    }
}

bool HXTask::HXTaskPrivate::attachedToInheritedQueue() {
    std::lock_guard<HXCompactLock> lock(mutex);
    return queue != nullptr && queue->inheritedFromParent();
}

bool HXTask::HXTaskPrivate::addDependency(const std::shared_ptr<HXTask>& dependency) {
    // A task that waits for itself could never start: refused like any other
    // dependency that cannot be honoured.
    if (!dependency || dependency.get() == &owner()) {
        return false;
    }
    // The entry is a weak reference to this task: without an owner there is
    // nothing to refer to.
    const std::shared_ptr<HXTaskPrivate> self = selfPointer();
    if (!self) {
        return false;
    }
    // Read before anything is recorded: a dependency that had finished before
    // this call keeps its documented effect (it holds this task back until it
    // is destroyed or removed); one that finishes during the call must not.
    HXTaskPrivate& other = *HXTaskInternals::privateOf(*dependency);
    const bool finishedBefore = other.finished.load(std::memory_order_acquire);
    // Counted before the entry exists: from then on the dependency's end may
    // consume it at any moment.
    {
        std::lock_guard<HXCompactLock> lock(mutex);
        if (queue != nullptr) {
            return false;
        }
        ++pending;
    }
    Dependents::Added added = Dependents::Added::Duplicate;
    try {
        added = other.dependents.addUnique(std::weak_ptr<HXTaskStateChanging>(self), this, finishedBefore);
    } catch (...) {
        dependencyReleased();
        throw;
    }
    switch (added) {
    case Dependents::Added::Yes:
        return true;
    case Dependents::Added::Ended:
        // The dependency finished during this call: recorded and released
        // at once.
        dependencyReleased();
        return true;
    case Dependents::Added::Duplicate:
        break;
    }
    dependencyReleased();
    return false;
}

bool HXTask::HXTaskPrivate::removeDependency(HXTask* dependency) {
    if (dependency == nullptr) {
        return false;
    }
    if (!HXTaskInternals::privateOf(*dependency)->dependents.remove(this)) {
        return false;
    }
    dependencyReleased();
    return true;
}

void HXTask::HXTaskPrivate::dependencyReleased(std::shared_ptr<HXTaskPrivate> self) {
    std::unique_lock<HXCompactLock> lock(mutex);
    --pending;
    if (pending == 0 && state == HXTaskState::NotStarted && !starting && queue != nullptr) {
        announce(lock, std::move(self));
    }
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
