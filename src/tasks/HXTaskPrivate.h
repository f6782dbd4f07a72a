#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "foundation/HXCompactLock.h"

#include "HXTask.h"
#include "HXTaskStateChanging.h"
#include "foundation/HXOwnedSelf.h"
#include "foundation/HXVisibility.h"
#include "foundation/HXWorkItem.h"
#include "tasks/HXListenerList.h"

namespace Corvane::Halvern::Foundation {

/// All changing state of one task. It lives inside the task object, in the
/// storage HXTask::d, made by the task's constructor and destroyed by its
/// destructor, so a task is one allocation. Whoever needs the state to stay
/// alive holds the task: selfPointer() is an owning pointer to the task,
/// aimed at this object.
///
/// Dependencies: `pending` counts the dependencies not yet released. Each
/// recorded dependency has one entry for this task on its list of
/// dependents (`dependents` of the dependency: its successor slots), and
/// each entry is consumed once, under that list's lock: by the dependency's
/// end or destruction, which take the whole list, or by removeDependency(),
/// which erases the one entry. Whoever consumes it releases one pending
/// dependency here (dependencyReleased). A list that has been taken by the
/// dependency's end is ended: a dependent that registers after that point
/// of a call that began before the end is released at once instead (see
/// addDependency).
///
/// Tie to the queue: `queue` is a plain pointer. From addTask until the end
/// of the task's hand-off the queue counts the task as outstanding work, and
/// outstanding work holds the queue (see HXOutstandingWork); the task is
/// detached before that count is given back. So the queue is alive whenever
/// `queue` is set, read under `mutex`. An announcement reads `queue` under
/// `mutex` and calls it after letting go, counted in `announcing`
/// meanwhile: whoever gives back the task's count on a queue first detaches
/// the task (or finds it started) and then waits for `announcing` to drop to
/// zero (waitForAnnouncements), so no call into a queue outlives the queue.
///
/// Lock: `mutex` (a compact lock) guards state, starting, pending, queue and
/// the listing. It is never held while another task's mutex, a list's lock
/// or a wait stripe's is taken, and never while a listener, main(), a
/// queue or a notification runs. Waiting for the end uses the task's wait
/// stripe (HXWaitStripe), not this mutex. `dependents` has a lock of its
/// own (see HXListenerList), a leaf.
///
/// A caller must not keep a plain pointer to this object beyond the life of
/// its task.
class CRVHX_HIDDEN HXTask::HXTaskPrivate final : public HXTaskStateChanging {
public:
    HXTaskPrivate() noexcept;
    ~HXTaskPrivate();

    HXTaskPrivate(const HXTaskPrivate&) = delete;
    HXTaskPrivate& operator=(const HXTaskPrivate&) = delete;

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

    /// The end of a run: detaches the task from its queue. A task still
    /// listed there was run by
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

    /// HXTask::addDependency (see the class comment).
    bool addDependency(const std::shared_ptr<HXTask>& dependency);
    /// Consumes this task's entry on `dependency`'s list of dependents:
    /// true when there was one, and then one pending dependency is released
    /// (which announces the task if it was the last and the task waits,
    /// unstarted, in a queue). `dependency` must be alive.
    bool removeDependency(HXTask* dependency);
    /// One pending dependency is released (its entry was consumed). A caller
    /// that owns the task passes that reference (see selfPointer), which the
    /// announcement then takes over.
    void dependencyReleased(std::shared_ptr<HXTaskPrivate> self = std::shared_ptr<HXTaskPrivate>());

    /// An owning pointer to the task, aimed at this object; empty if no
    /// std::shared_ptr owns the task (it is being destroyed, or was never
    /// owned).
    std::shared_ptr<HXTaskPrivate> selfPointer();
    /// The task this state belongs to (the one whose storage holds it).
    HXTask& owner() noexcept;

    void taskStarted(const std::shared_ptr<HXTask>& task) override;
    void taskFinished(const std::shared_ptr<HXTask>& task) override;
    void taskDestroyed(HXTask* task) override;

    /// The task's own hand-off to the workers of the queue it is announced
    /// to (the queue fills it and pushes it: see HXTaskQueuePrivate). One
    /// per task, so handing a ready task over allocates nothing; a second
    /// announcement while it is still queued (a task moved and announced
    /// elsewhere) gets a hand-off of its own. `queued` is raised by the
    /// queue that takes the slot and lowered by the slot's perform once it
    /// has read it (`handOffQueued`, beside the other flags); while raised,
    /// the slot belongs to that queue, and `owner` holds the task.
    struct HandOffSlot : HXWorkItem {
        std::shared_ptr<HXTaskPrivate> owner;
    };

    /// An HXTaskState in one byte: with the flags and the locks below it
    /// fills one word.
    class CompactState {
    public:
        CompactState& operator=(HXTaskState state) noexcept {
            value = static_cast<std::uint8_t>(state);
            return *this;
        }
        operator HXTaskState() const noexcept { return static_cast<HXTaskState>(value); }

    private:
        std::uint8_t value = static_cast<std::uint8_t>(HXTaskState::NotStarted);
    };

    CompactState state;                            // guarded by mutex
    bool starting = false;                         // a run() passed its test; guarded by mutex
    // Some listener of this task that hears taskStarted was ever registered
    // (HXTaskInternals::addListener). A dependent's private object, and an
    // end listener (HXTaskInternals::addEndListener), do nothing on
    // taskStarted, so while only those listen, run() skips that broadcast:
    // its lock, copy and calls would change nothing. Never lowered.
    std::atomic<bool> startHeard{false};
    // Some listener of this task that is not a dependent was ever
    // registered (either kind above). While only dependents listen, the end
    // and the destruction take the list whole (see the class comment);
    // otherwise they broadcast. Never lowered.
    std::atomic<bool> othersListen{false};
    // state == Finished, kept beside it (written under mutex, after main()
    // has returned): what a waiter watches, and blocks on through the
    // task's wait stripe (HXWaitStripe, with `waiters`).
    std::atomic<bool> finished{false};
    // Both compact locks (one byte each), packed with the flags above.
    HXCompactLock mutex;
    // Serialises HXTaskQueue::addTask calls for this task: listing it,
    // moving it off its previous queue and attaching it are one step, or two
    // queues adding it at once could each see no previous queue and leave
    // one of them holding a listing that is never handed off. Taken before
    // every other lock of the task and of its queues; nothing that runs
    // while it is held takes it again.
    HXCompactLock addMutex;
    std::atomic<bool> handOffQueued{false}; // see HandOffSlot
    // Threads blocked (or about to block) in waitTillFinished on this
    // task's wait stripe; the end of the run notifies the stripe only if
    // there are any. (Sixteen bits, like the count below: no process has
    // 65,535 threads waiting for one task, or announcing it, at once.)
    std::atomic<std::uint16_t> waiters{0};
    // Announcements read from `queue` under `mutex` and not yet returned
    // from the queue (see the class comment).
    std::atomic<std::uint16_t> announcing{0};
    std::uint32_t pending = 0;                      // dependencies not yet released; guarded by mutex
    HXTaskStateChangingInternal* queue = nullptr;   // attached queue, not owning (see the class comment); guarded by mutex

    /// The task's listing in the queue that lists it: that queue's strong
    /// reference to the task, empty while the task is listed nowhere (a
    /// cycle through the task that the claim or the unlisting breaks). A
    /// task is listed at most once, in the queue it is attached to, except
    /// inside addTask while it moves (addTask takes it off its previous
    /// queue, under addMutex). Guarded by `mutex`; only the listing queue
    /// changes it.
    std::shared_ptr<HXTask> listing;

    /// The private objects of the tasks that depend on this one (their
    /// entries: see the class comment), and any other listener of the
    /// task's HXTaskStateChangingBroadcaster base. Two entries inline: a
    /// task in a graph (a grid cell, a diamond's top) often has two
    /// dependents, and a second entry would otherwise cost an allocation,
    /// made on the thread that records the edge and freed on the worker
    /// that ends the task. Guarded by its own lock (see HXListenerList).
    using Dependents = HXListenerList<HXTaskStateChanging, 2>;
    Dependents dependents;

    HandOffSlot handOff;

private:
    /// Announces the task to `queue`, which is set; `lock` holds `mutex`
    /// and is let go of before the call. `self` owns the task, or is empty
    /// and then made here.
    void announce(std::unique_lock<HXCompactLock>& lock, std::shared_ptr<HXTaskPrivate> self = std::shared_ptr<HXTaskPrivate>());
};

} // namespace Corvane::Halvern::Foundation
