#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "HXCompactLock.h"

#include "HXSharedObject.h"
#include "HXTask.h"
#include "HXTaskQueue.h"
#include "HXTaskStateChanging.h"
#include "HXTaskStateChangingInternalBroadcaster.h"
#include "foundation/HXOwnedSelf.h"
#include "foundation/HXVisibility.h"
#include "tasks/HXDependencySet.h"

namespace Corvane::Halvern::Foundation {

/// All changing state of one task. Owned by the task's `d`; a queue's
/// hand-off of a ready task also holds it, so it may outlive the task for a
/// while.
///
/// As an HXTaskStateChanging it listens to the tasks this task depends on
/// and strikes them out of `dependencies` when they finish or are destroyed.
/// As an internal broadcaster it announces readiness to the queue it waits
/// in (normally its only listener).
///
/// `queue` holds the queue strongly from addTask until the end of the run;
/// the queue holds the task while it is listed. The end of run() breaks this
/// cycle; a listed task that never becomes ready keeps both alive.
///
/// Lock: `mutex` (a compact lock) guards state, starting, queue and
/// dependencies. It is taken before the internal broadcaster's list lock;
/// never while holding another task's mutex or a wait stripe's, and never
/// held while a listener, main() or a notification runs. Waiting for the end uses the task's wait stripe
/// (HXWaitStripe), not this mutex.
class CRVHX_HIDDEN HXTask::HXTaskPrivate : public HXSharedObject<HXTask::HXTaskPrivate>,
                                           public HXTaskStateChanging,
                                           public HXTaskStateChangingInternalDelegator {
public:
    HXTaskPrivate();
    ~HXTaskPrivate() override;

    /// Attaches the task to a queue (or detaches it, for an empty pointer)
    /// and announces it if it is ready now. Ignored while the task runs.
    /// Detaching a Finished task (the end of run()) also takes it off the
    /// list of the queue it was attached to, if that queue still lists it.
    void setTaskQueue(const std::shared_ptr<HXTaskQueue>& newQueue);

    /// What addTask uses: attaches the queue and announces the task if it is
    /// ready, but only while the task is NotStarted and no run() is starting
    /// it, tested and done under one hold of `mutex`. False, changing
    /// nothing, otherwise (a run on another thread won the race).
    /// The reference is taken over (one count change fewer on the queue's
    /// control block, which every worker touches). The reference to the
    /// queue the task was attached to before goes to `displaced`, for the
    /// caller to drop where destroying that queue is safe.
    bool attachToQueue(std::shared_ptr<HXTaskQueue> newQueue, std::shared_ptr<HXTaskQueue>& displaced);

    /// True while the task is attached to a queue inherited from the parent
    /// of a fork() (see HXTaskQueuePrivate::inherited): listed there, or
    /// running on a worker that does not exist in this process. Nothing here
    /// will run it or end its run.
    bool attachedToInheritedQueue();

    /// Strikes a dependency out; announces the task if that was the last one
    /// and the task waits, unstarted, in a queue. True when it was pending.
    bool removeDependency(HXTask* dependency);

    /// This object's own owning pointer, without the checked downcast of
    /// shared_from_this(): `d` always owns a private object.
    std::shared_ptr<HXTaskPrivate> selfPointer() {
        return ownedSelf(this);
    }

    void taskStarted(const std::shared_ptr<HXTask>& task) override;
    void taskFinished(const std::shared_ptr<HXTask>& task) override;
    void taskDestroyed(HXTask* task) override;

    HXTaskState state = HXTaskState::NotStarted;   // guarded by mutex
    bool starting = false;                         // a run() passed its test; guarded by mutex
    // starting || state != NotStarted, kept beside them (written under
    // mutex) for readers that must not take the mutex: addTask's last test.
    std::atomic<bool> startedOrStarting{false};
    // Some listener of this task that hears taskStarted was ever registered
    // (HXTaskInternals::addListener). A dependent's private object, and an
    // end listener (HXTaskInternals::addEndListener), do nothing on
    // taskStarted, so while only those listen, run() skips that broadcast:
    // its lock, copy and calls would change nothing. Never lowered.
    std::atomic<bool> startHeard{false};
    // state == Finished, kept beside it (written under mutex, after main()
    // has returned): what a waiter watches, and blocks on through the
    // task's wait stripe (HXWaitStripe, with `waiters`).
    std::atomic<bool> finished{false};
    // Threads blocked (or about to block) in waitTillFinished on this
    // task's wait stripe; the end of the run notifies the stripe only if
    // there are any.
    std::atomic<int> waiters{0};
    // Both compact locks (one byte each), packed with the flags above: a
    // task is mostly small state, and every task has them.
    HXCompactLock mutex;
    // Serialises HXTaskQueue::addTask calls for this task: listing it,
    // moving it off its previous queue and attaching it are one step, or two
    // queues adding it at once could each see no previous queue and leave
    // one of them holding a listing that is never handed off. Taken before
    // every other lock of the task and of its queues; nothing that runs
    // while it is held takes it again.
    HXCompactLock addMutex;
    std::shared_ptr<HXTaskQueue> queue;            // guarded by mutex
    std::uint32_t attachedGeneration = 0;          // the fork generation `queue` was attached in; guarded by mutex
    HXDependencySet<HXTask> dependencies;          // not owning; guarded by mutex

    /// The task's listing in the queue that lists it (a task is listed in
    /// at most one queue: addTask takes it off its previous queue first,
    /// under addMutex). `queue` names the listing queue; while it is set,
    /// `task` is that queue's strong reference to the task (a cycle through
    /// this object that the claim or the unlisting breaks). Both are
    /// guarded by `mutex`, and only the listing queue changes them; `queue`
    /// is atomic for the run's end, which looks without the lock.
    struct Listing {
        std::atomic<HXTaskQueue::HXTaskQueuePrivate*> queue{nullptr};
        std::shared_ptr<HXTask> task;
    };
    Listing listing;
};

} // namespace Corvane::Halvern::Foundation
