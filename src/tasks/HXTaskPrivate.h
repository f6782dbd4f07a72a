#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "foundation/HXCompactLock.h"

#include "HXSharedObject.h"
#include "HXTask.h"
#include "HXTaskStateChanging.h"
#include "foundation/HXOwnedSelf.h"
#include "foundation/HXVisibility.h"
#include "tasks/HXDependencySet.h"
#include "tasks/HXListenerList.h"

namespace Corvane::Halvern::Foundation {

/// All changing state of one task. Owned by the task's `d`; a queue's
/// hand-off of a ready task also holds it, so it may outlive the task for a
/// while.
///
/// As an HXTaskStateChanging it listens to the tasks this task depends on
/// and strikes them out of `dependencies` when they finish or are destroyed.
/// It tells the queue it is attached to (`queue`, through the listener
/// interface HXTaskStateChangingInternal) that it is ready to start, and
/// that it left the queue without the queue's hand-off running it.
///
/// Lifetime of the tie to the queue: `queue` is a plain pointer. From
/// addTask until the end of the task's hand-off the queue counts the task
/// as outstanding work, and outstanding work holds the queue (see
/// HXOutstandingWork); the task is detached before that count is given
/// back. So the queue is alive whenever `queue` is set, read under `mutex`.
/// An announcement reads `queue` under `mutex` and calls it after letting
/// go, counted in `announcing` meanwhile: whoever gives back the task's
/// count on a queue first detaches the task (or finds it started) and then
/// waits for `announcing` to drop to zero (waitForAnnouncements), so no
/// call into a queue outlives the queue.
///
/// Lock: `mutex` (a compact lock) guards state, starting, queue, the
/// listing and dependencies. It is never held while another task's mutex
/// or a wait stripe's is taken, and never while a listener, main(), a
/// queue or a notification runs. Waiting for the end uses the task's wait
/// stripe (HXWaitStripe), not this mutex. `dependents` has a lock of its
/// own (see HXListenerList), never taken under `mutex`.
class CRVHX_HIDDEN HXTask::HXTaskPrivate : public HXSharedObject<HXTask::HXTaskPrivate>,
                                           public HXTaskStateChanging {
public:
    HXTaskPrivate();
    ~HXTaskPrivate() override;

    /// What addTask uses first: the queue the task is attached to now goes
    /// to `previous` (null if none), and unless it is `next` the task is
    /// detached from it, so that it announces itself there no more. Only
    /// while the task is NotStarted and no run() is starting it, tested and
    /// done under one hold of `mutex`: false, changing nothing, otherwise.
    /// The caller then has the task taken off `previous`'s list
    /// (HXTaskStateChangingInternal::taskLeft), which waits for an
    /// announcement already on its way there.
    bool detachForMove(HXTaskStateChangingInternal* next, HXTaskStateChangingInternal*& previous);

    /// Attaches the task to `newQueue`, which must count the task as
    /// outstanding already (it listed the task), and announces the task if
    /// it is ready. Only while the task is NotStarted and no run() is
    /// starting it: false, changing nothing, otherwise (a run on another
    /// thread won the race).
    bool attachToQueue(HXTaskStateChangingInternal* newQueue);

    /// The end of a run: detaches the task from its queue and waits for an
    /// announcement on its way there. A task still listed there was run by
    /// another thread than the queue's hand-off (the host called run()):
    /// the queue is told it left (its hold is dropped here, which may
    /// destroy the queue on this thread).
    void detachAtEnd();

    /// Returns once no announcement of this task is on its way to a queue
    /// (see the class comment). Called before the task's count on a queue
    /// is given back.
    void waitForAnnouncements() const;

    /// True while the task is attached to a queue inherited from the parent
    /// of a fork() (see HXTaskQueuePrivate::inherited): listed there, or
    /// running on a worker that does not exist in this process. Nothing here
    /// will run it or end its run.
    bool attachedToInheritedQueue();

    /// Strikes a dependency out; announces the task if that was the last one
    /// and the task waits, unstarted, in a queue. True when it was pending.
    bool removeDependency(HXTask* dependency);
    /// The same for a dependency whose end took this task's entry off its
    /// list of dependents already (see HXTaskInternals::releaseDependents):
    /// nothing to unregister.
    void dependencyEnded(HXTask* dependency) { (void)strikeOut(dependency); }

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
    // Some listener of this task that is not a dependent's private object
    // was ever registered (HXTaskInternals::addListener). A dependent's
    // private object does nothing on taskStarted, so while only dependents
    // listen, run() skips that broadcast: its lock, copy and calls would
    // change nothing. Never lowered.
    std::atomic<bool> startHeard{false};
    // state == Finished, kept beside it (written under mutex, after main()
    // has returned): what a waiter watches, and blocks on through the
    // task's wait stripe (HXWaitStripe, with `waiters`).
    std::atomic<bool> finished{false};
    // Threads blocked (or about to block) in waitTillFinished on this
    // task's wait stripe; the end of the run notifies the stripe only if
    // there are any.
    std::atomic<int> waiters{0};
    // Announcements read from `queue` under `mutex` and not yet returned
    // from the queue (see the class comment).
    std::atomic<int> announcing{0};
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
    HXTaskStateChangingInternal* queue = nullptr; // attached queue, not owning (see the class comment); guarded by mutex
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
        std::atomic<const HXTaskStateChangingInternal*> queue{nullptr};
        std::shared_ptr<HXTask> task;
    };
    Listing listing;

    /// The private objects of the tasks that depend on this one, which hear
    /// its start, its end and its destruction (the storage of the task's
    /// HXTaskStateChangingBroadcaster base). Two entries inline, since a
    /// task in a graph (a grid cell, a diamond's top) often has two
    /// dependents, and a second entry would otherwise cost an allocation per
    /// task. Guarded by its own lock (see HXListenerList); the task's
    /// destructor empties it.
    using Dependents = HXListenerList<HXTaskStateChanging, 2>;
    Dependents dependents;

private:
    /// Takes `dependency` out of `dependencies` and announces the task if
    /// that made it ready; true if it was there.
    bool strikeOut(HXTask* dependency);
    /// Announces the task to `queue`, which is set; `lock` holds `mutex`
    /// and is let go of before the call.
    void announce(std::unique_lock<HXCompactLock>& lock);
};

} // namespace Corvane::Halvern::Foundation
