#include "queues/HXTaskQueuePrivate.h"

#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "foundation/HXLibraryThread.h"
#include "foundation/HXOwnedSelf.h"
#include "foundation/HXRecycler.h"
#include "foundation/HXTaskQueueManager.h"
#include "tasks/HXTaskInternals.h"
#include "tasks/HXTaskPrivate.h"

namespace Corvane::Halvern::Foundation {

namespace {
// Items of the pool come from the recycler: made on the thread that hands
// work over, released on the worker that ran it.
template <class T, class... Arguments>
T* makeItem(Arguments&&... arguments) {
    void* const block = HXRecycler::allocate(sizeof(T));
    try {
        return new (block) T(std::forward<Arguments>(arguments)...);
    } catch (...) {
        HXRecycler::deallocate(block, sizeof(T));
        throw;
    }
}

template <class T>
void releaseItem(T* item) noexcept {
    item->~T();
    HXRecycler::deallocate(item, sizeof(T));
}
} // namespace

// The hand-off of one ready task: whichever thread of the pool takes it
// claims the task (if it is still listed here and ready) and runs it.
class HXTaskQueue::HXTaskQueuePrivate::HandOff final : public HXWorkItem {
public:
    HandOff(HXTaskQueuePrivate* queue, std::shared_ptr<HXTask::HXTaskPrivate> task)
        : HXWorkItem(&HandOff::perform), queue(queue), task(std::move(task)) {}

private:
    static void perform(HXWorkItem* item, bool run) noexcept {
        auto* const self = static_cast<HandOff*>(item);
        HXTaskQueuePrivate* const queue = self->queue;
        std::shared_ptr<HXTask::HXTaskPrivate> task = std::move(self->task);
        // Released before the run: memory stays bounded by the work still
        // to come, whatever the other threads do.
        releaseItem(self);
        if (run) {
            queue->runHandOff(std::move(task));
        }
    }

    // Not owning; see the class comment of HXTaskQueuePrivate.
    HXTaskQueuePrivate* const queue;
    std::shared_ptr<HXTask::HXTaskPrivate> task;
};

// Performs a task's own hand-off (HXTaskPrivate::HandOffSlot), which this
// queue filled: as HandOff, with the slot given back once it has been read.
void HXTaskQueue::HXTaskQueuePrivate::performSlot(HXWorkItem* item, bool run) noexcept {
    auto* const slot = static_cast<HXTask::HXTaskPrivate::HandOffSlot*>(item);
    auto* const queue = static_cast<HXTaskQueuePrivate*>(slot->queue);
    std::shared_ptr<HXTask::HXTaskPrivate> task = std::move(slot->owner);
    HXTask::HXTaskPrivate& state = *task;
    state.handOffQueued.store(false, std::memory_order_release);
    if (run) {
        queue->runHandOff(std::move(task));
    }
}

// The hand-off of a function given to addTask: the function runs as a task
// of its own would (inside a hand-off's scope, an exception dropped, counted
// until it has run and accounted before its copy is released), but
// without a task object around it. Nobody but the queue ever sees such a
// task, so it can have no dependencies, no dependents, no listeners and no
// other run: all the task's states, locks and events would be spent on
// nothing. It is counted in `added` from the moment it is added, and in
// `finished` once it has run, which keeps the queue busy exactly as long as
// a listed task would.
class HXTaskQueue::HXTaskQueuePrivate::FunctionHandOff final : public HXWorkItem {
public:
    FunctionHandOff(HXTaskQueuePrivate* queue, std::function<void()>&& function)
        : HXWorkItem(&FunctionHandOff::perform), queue(queue), function(std::move(function)) {}

private:
    static void perform(HXWorkItem* item, bool run) noexcept {
        auto* const self = static_cast<FunctionHandOff*>(item);
        HXTaskQueuePrivate* const queue = self->queue;
        std::function<void()> work = std::move(self->function);
        releaseItem(self);
        if (!run) {
            return; // the queue is gone; what the function captured goes here
        }
        {
            HXLibraryThread::Scope insideTask(nullptr, queue->identity());
            try {
                work();
            } catch (...) {
                // As for a task's main(): no caller to reach on this thread;
                // dropped so the queue stays consistent and the worker goes on.
            }
        }
        std::shared_ptr<void> hold = queue->countOut();
        // The function's copy goes after the accounting, then the queue's
        // hold, which may be the last reference: the queue is then destroyed
        // here, on its own thread, as after a task's run.
        work = nullptr;
        hold.reset();
    }

    // Not owning: the queue's hold of itself keeps it alive until this
    // function has been counted out (see HXOutstandingWork).
    HXTaskQueuePrivate* const queue;
    std::function<void()> function;
};

HXTaskQueue::HXTaskQueuePrivate::HXTaskQueuePrivate(HXQualityOfService qualityOfService,
                                                    std::shared_ptr<HXTaskQueueManager> manager)
    : qualityOfService(qualityOfService), manager(std::move(manager)) {}

HXTaskQueue::HXTaskQueuePrivate::~HXTaskQueuePrivate() {
    if (!pool) {
        return; // start() failed: no thread was left running
    }
    pool->stopMonitor();
    if (monitorThread.joinable()) {
        // Joined, or under the loader lock let go of once it has left the
        // library's code (HXOwnedThread).
        HXLibraryThread::Blocked blocked;
        monitorThread.end();
    }
    // Every worker runs what is ready (hand-offs of tasks listed nowhere
    // any more: a listed task holds this queue), then ends and is joined;
    // a worker destroying this queue inside one of its items ends by itself.
    pool->stop();
}

void HXTaskQueue::HXTaskQueuePrivate::start(int count) {
    pool = HXWorkerPool::start(qualityOfService, count);
    try {
        monitorThread = HXOwnedThread([this] { monitorLoop(); });
    } catch (...) {
        pool->stop();
        pool.reset();
        throw;
    }
}

bool HXTaskQueue::HXTaskQueuePrivate::listTask(const std::shared_ptr<HXTask>& task, HXTaskQueue& owner) {
    HXTask::HXTaskPrivate& entry = *HXTaskInternals::privateOf(*task);
    std::lock_guard<HXCompactLock> lock(entry.mutex);
    // Listed here already (added again): it is announced again, not listed
    // twice. Listed elsewhere cannot happen: addTask unlists it there
    // first, and addTask calls for one task are serialised.
    if (entry.listing) {
        return true;
    }
    // Counted before the listing is visible: a claim (a stale hand-off of
    // the task's may be ready here already) and the unlisting, which count
    // it out, both need the lock.
    if (!countIn(owner)) {
        // Being destroyed: nothing holds the queue for the task, which
        // would point to a queue that is gone.
        (void)countOut();
        return false;
    }
    entry.listing = task;
    return true;
}

std::shared_ptr<HXTask> HXTaskQueue::HXTaskQueuePrivate::claimTask(HXTask::HXTaskPrivate& task) {
    std::lock_guard<HXCompactLock> lock(task.mutex);
    // Listed, and attached here: a task is listed only in the queue it is
    // attached to, or detached while it moves away (then it is not claimed
    // here). A task that is not ready (a stale hand-off after the task moved
    // and came back) stays listed for its own announcement. The task stays
    // counted, as claimed, until runHandOff counts it out.
    if (!task.listing || task.queue != identityAsListener() || task.state != HXTaskState::NotStarted ||
        task.starting || task.pending != 0) {
        return std::shared_ptr<HXTask>();
    }
    return std::move(task.listing);
}

bool HXTaskQueue::HXTaskQueuePrivate::unlistTask(HXTask::HXTaskPrivate* task, std::shared_ptr<void>& hold) {
    std::shared_ptr<HXTask> released; // released after the unlock
    {
        std::lock_guard<HXCompactLock> lock(task->mutex);
        if (!task->listing) {
            return false;
        }
        released = std::move(task->listing);
    }
    if (inherited()) {
        return true; // counts nobody waits for: see waitTillIdle
    }
    // The count is what keeps this queue alive for a call on its way here.
    task->waitForAnnouncements();
    hold = countOut();
    return true;
}

bool HXTaskQueue::HXTaskQueuePrivate::countIn(HXTaskQueue& owner) {
    return pool->work().countIn(
        [](void* queue) -> std::shared_ptr<void> { return ownedSelf(static_cast<HXTaskQueue*>(queue)); }, &owner);
}

void HXTaskQueue::HXTaskQueuePrivate::waitTillWorkersSettle() {
    pool->settle();
    // The shutdown joins this queue's helpers next: a spare waiting for a
    // rescue that will not come is sent away first.
    pool->dismissSpareHelpers();
}

bool HXTaskQueue::HXTaskQueuePrivate::addFunction(HXTaskQueue& owner, std::function<void()>&& function) {
    // Counted (and the hold taken) before the hand-off: the queue cannot go
    // idle with this function before the hold is there.
    if (!countIn(owner)) {
        // Being destroyed: its owners are gone, so nobody else can be adding
        // to it (or have work in flight, which would hold it).
        (void)countOut();
        return false;
    }
    FunctionHandOff* item = nullptr;
    try {
        item = makeItem<FunctionHandOff>(this, std::move(function));
    } catch (...) {
        const std::shared_ptr<void> hold = countOut();
        throw;
    }
    pool->push(item);
    return true;
}

void HXTaskQueue::HXTaskQueuePrivate::taskReadyToStart(std::shared_ptr<HXTask::HXTaskPrivate> task) {
    // An inherited queue's workers do not exist in this process: the task
    // stays listed and unrun (see inherited()).
    if (inherited()) {
        return;
    }
    // The task's own slot, unless it is still queued somewhere (the task
    // was announced again before its last hand-off ran).
    HXWorkItem* item = nullptr;
    HXTask::HXTaskPrivate& state = *task;
    HXTask::HXTaskPrivate::HandOffSlot& slot = state.handOff;
    if (!state.handOffQueued.exchange(true, std::memory_order_acq_rel)) {
        slot.owner = std::move(task);
        slot.queue = this;
        slot.perform = &HXTaskQueuePrivate::performSlot;
        item = &slot;
    } else {
        item = makeItem<HandOff>(this, std::move(task));
    }
    // The first task released by the end of the task a worker of this pool
    // runs, with nothing else ready: that worker goes straight on to it.
    if (!pool->offerContinuation(item)) {
        pool->push(item);
    }
}

void HXTaskQueue::HXTaskQueuePrivate::runHandOff(std::shared_ptr<HXTask::HXTaskPrivate> task) {
    std::shared_ptr<HXTask> claimed = claimTask(*task);
    task.reset();
    if (!claimed) {
        return; // taken already, moved away or run by another thread
    }
    // Listed until the claim, the task held this queue; its run lets go of
    // that reference, and the queue's hold of itself keeps it until the
    // accounting below.
    {
        HXLibraryThread::Scope insideTask(static_cast<const HXTask*>(claimed.get()), identity());
        try {
            // A refused run (the task started elsewhere) is accounted all
            // the same: the task is off the list and not tried again.
            (void)HXTaskInternals::run(*claimed, &claimed);
        } catch (...) {
            // The task has finished all the same (run() sees to that); the
            // exception has no caller to reach on this thread and is dropped
            // so the queue stays consistent and the thread goes on.
        }
    }
    // The queue's hold of itself may come back here: dropped after the
    // task, so that a queue without other owners goes after it. An
    // announcement of the task may still be on its way here (made before a
    // run elsewhere started it, which refused this one): the count keeps
    // the queue alive until it has arrived.
    HXTaskInternals::privateOf(*claimed)->waitForAnnouncements();
    std::shared_ptr<void> hold = countOut();
    claimed.reset();
    hold.reset();
}

} // namespace Corvane::Halvern::Foundation
