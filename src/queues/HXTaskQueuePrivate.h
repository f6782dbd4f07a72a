#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "HXCompactLock.h"
#include "HXSharedObject.h"
#include "HXTaskQueue.h"
#include "foundation/HXPlatform.h"
#include "foundation/HXOwnedThread.h"
#include "foundation/HXVisibility.h"
#include "tasks/HXTaskStateChanging.h"
#include "workers/HXWorker.h"

namespace Corvane::Halvern::Foundation {

class HXTaskQueueManager;

/// All state of one queue: its workers, the tasks listed and not yet claimed,
/// the count of its outstanding work, and the monitor.
///
/// Ownership: held by its HXTaskQueue's `d`, and from a hand-off on by the
/// thread that runs it: a worker's thread keeps that reference from one
/// hand-off to the next until it runs out of work (HXLibraryThread::
/// TurnHold), any other thread for the length of the hand-off. A hand-off
/// finds the queue through the workers' group's weak reference. It owns its
/// workers, its monitor thread and every listed task.
/// A listed task's private object holds the HXTaskQueue in turn, so a queue
/// with a listed task stays alive until that task has run. While any work is
/// outstanding, this object also holds the HXTaskQueue itself (`selfHold`),
/// which is what keeps a queue alive for its functions not yet run: a cycle
/// that the queue's return to idle breaks. The monitor and its helpers hold
/// no reference to it: the monitor is ended by the destructor, and a helper
/// holds only the workers it visits (the manager keeps the helper's thread,
/// tagged with this object's address, for a shutdown to join).
///
/// Locks: each shard's `mutex` guards that shard's list and the Listing of
/// every task in it; `mutex` only pairs with `condition` for the waiters
/// (the counts are atomic; see `added`); `holdMutex` guards
/// `selfHold`. None of them is held while calling into a task, posting to a
/// worker or notifying, and no two are held at once; `mutex` is taken after
/// the manager's mutex and before the waiting-thread set's lock.
/// `monitorMutex` only pairs with `monitorWake`.
class CRVHX_HIDDEN HXTaskQueue::HXTaskQueuePrivate : public HXSharedObject<HXTaskQueue::HXTaskQueuePrivate>,
                                                     public HXTaskStateChangingInternal {
public:
    HXTaskQueuePrivate(HXQualityOfService qualityOfService, std::shared_ptr<HXTaskQueueManager> manager);
    ~HXTaskQueuePrivate() override;

    /// Posts one hand-off function per worker for a task that became ready.
    /// Runs on the thread that made the task ready.
    void taskReadyToStart(const std::shared_ptr<HXTask::HXTaskPrivate>& task) override;

    /// Hands a function to the workers as a piece of work of its own,
    /// outstanding (counted in `added`, not yet in `finished`) from now
    /// until it has run (see FunctionHandOff). `owner` is this queue's public object (see
    /// `selfHold`). False, with `function` untouched, if `owner` has no
    /// owner left (it is being destroyed).
    bool addFunction(HXTaskQueue& owner, std::function<void()>&& function);

    /// Lists a task. A task is listed at most once: adding it again while it
    /// is listed here only announces it again. The caller (addTask) has taken
    /// it off any other queue first. `owner` is this queue's public object
    /// (see `selfHold`).
    void listTask(const std::shared_ptr<HXTask>& task, HXTaskQueue& owner);
    /// Takes the task off the list and counts it running; empty if the task
    /// is not listed.
    std::shared_ptr<HXTask> claimTask(const std::shared_ptr<HXTask::HXTaskPrivate>& task);
    /// Takes the task off the list without running it (the task moved to
    /// another queue, or was run by another thread). False if it was not
    /// listed here (never, or claimed by a hand-off of this queue already).
    bool unlistTask(HXTask::HXTaskPrivate* task);
    /// Counts a claimed task out and wakes the waiters if the queue is idle.
    /// Returns the queue's hold of itself if that made it idle (see
    /// countOut).
    std::shared_ptr<HXTaskQueue> accountFinished() { return countOut(); }
    /// Blocks until the queue is idle.
    void waitTillIdle();
    /// Blocks until every worker has come back to its mailbox from what it
    /// was doing when the call began: the end of a hand-off included (the
    /// release of the task and of what its function captured, which follows
    /// the queue's return to idle), and without the reference to this queue
    /// it keeps from one hand-off to the next. For a shutdown, after the
    /// queue is idle: the caller then holds the last references, so
    /// releasing a global queue destroys it on the caller's thread and joins
    /// its workers. Only a worker's own thread counts as its return: a
    /// monitor helper running the worker's messages meanwhile does not. The
    /// caller must hold the queue and must not be one of its workers, nor a
    /// helper of this queue.
    void waitTillWorkersSettle();
    /// True when nothing is listed, claimed and unaccounted, or pending.
    bool isIdle() const {
        const std::uint64_t done = finished.load(std::memory_order_seq_cst);
        return done == added.load(std::memory_order_seq_cst);
    }

    /// True in a child of fork() for a queue made before the fork: its
    /// workers and its monitor do not exist in this process. Such a queue
    /// refuses work, its waits (and waits for the tasks attached to it)
    /// return at once, a task of it that becomes ready is not announced, and
    /// destroying it destroys nothing (see HXTaskQueue's destructor).
    bool inherited() const { return generation != HXPlatform::forkGeneration(); }
    /// Called by the destructor of an inherited queue's public object: this
    /// object holds itself and is never destroyed, since that would join
    /// threads the process does not have and destroy conditions that still
    /// count their waiters. Its memory is left to the process's end.
    void keepInherited(std::shared_ptr<HXTaskQueuePrivate> self) { inheritedHold = std::move(self); }

    /// Starts the monitor thread; called once `workers` is complete.
    void startMonitor();

    const HXQualityOfService qualityOfService;
    const std::uint32_t generation = HXPlatform::forkGeneration(); // of the process that made the queue
    const std::shared_ptr<HXTaskQueueManager> manager;
    std::vector<std::shared_ptr<HXWorker>> workers; // complete before the monitor starts; then constant
    /// The workers' group, with the one weak reference to this object that
    /// every hand-off of a ready task uses (instead of a copy of its own, two
    /// more changes per task of the counts every worker touches).
    struct WorkerGroup : HXWorker::Group {
        std::weak_ptr<HXTaskQueuePrivate> queue; // set once by HXTaskQueue's constructor; then constant
    };
    const std::shared_ptr<WorkerGroup> workerGroup; // shared by this queue's workers

private:
    class HandOff;
    friend class HandOff;
    class FunctionHandOff;
    friend class FunctionHandOff;

    /// Appends an announcement to the workers' log and wakes a worker if one
    /// is needed for it. Called after `untaken` counts it.
    /// Returns the announcement's number in the log.
    std::uint64_t announce(std::shared_ptr<HXAnnouncement> announcement, bool keptForThisThread);
    /// Wakes one sleeping worker, if any sleeps (the first found from a
    /// rotating start).
    void wakeOneWorker();
    /// Counts a piece of work a turn has taken out of `untaken`, and passes
    /// the wake-up on if more is untaken than idle workers are awake to
    /// reach. Called by the turn's thread before it runs the work, after it
    /// stopped counting itself idle.
    void countTaken();
    /// Whether `untaken` is kept at all: only a queue with more than one
    /// worker has a wake-up to pass on. A single worker is never asleep
    /// while its own turn runs, and it reaches every entry of its mailbox by
    /// itself, so counting would only move the counter's line between the
    /// poster and the worker twice per piece of work. (`workers` is
    /// constant once the queue runs.)
    bool passesWakeUps() const { return workers.size() > 1; }

    static void handOff(const std::weak_ptr<HXTaskQueuePrivate>& queue,
                        const std::shared_ptr<HXTask::HXTaskPrivate>& task);
    /// Publishes the log's tail and wakes one worker: what an announcement
    /// kept for a worker's thread needs once that thread may be held up (an
    /// HXLibraryThread::KeptPublisher; `queue` is the queue's private object).
    static void publishKept(void* queue);
    void monitorLoop();
    /// Counts one piece of work out in `finished` (a task run or unlisted,
    /// a function run); wakes the waiters if that made the queue
    /// idle, and then returns the queue's hold of itself (see `selfHold`),
    /// which the caller drops once it no longer touches the queue: it may be
    /// the last reference.
    std::shared_ptr<HXTaskQueue> countOut();
    /// Called after a rise of `added`: makes sure the queue holds itself
    /// for the new piece (see `selfHold`). False if the hold was needed and
    /// `owner` has no owner left.
    bool keepHeld(HXTaskQueue& owner) { return holdPresent.load(std::memory_order_seq_cst) || holdSelf(owner); }
    /// Takes the queue's hold of itself, unless it is held already or the
    /// queue has become idle meanwhile. False if `owner` has no owner left.
    bool holdSelf(HXTaskQueue& owner);

    // The listed tasks, linked through their private objects' Listing (no
    // allocation per task; a claim finds its task in constant time, whatever
    // the order of announcement), spread over shards by the address of the
    // task's private object, so that the submitter listing tasks and the
    // workers claiming them rarely meet on one lock. Unordered.
    struct alignas(64) Shard {
        HXCompactLock mutex; // held for a link or an unlink
        HXTask::HXTaskPrivate* head = nullptr; // guarded by mutex
    };
    static constexpr std::size_t shardCount = 16;
    /// The shard that lists `task` (always the same one for a task).
    Shard& shardOf(const HXTask::HXTaskPrivate* task);
    /// Takes a task listed in `shard` off it; returns the queue's reference.
    /// Called with the shard's mutex held.
    static std::shared_ptr<HXTask> unlinkLocked(Shard& shard, HXTask::HXTaskPrivate* task);

    std::vector<std::thread::id> workerThreadIds; // the monitor's copy; written only by the monitor thread
    // The kept announcement each worker showed at the monitor's last pass,
    // and the last one the monitor published; used only by the monitor thread.
    std::vector<std::uint64_t> keptSeen;
    std::vector<std::uint64_t> keptPublished;
    /// The monitor's other duty: an announcement kept for a worker's thread
    /// (see taskReadyToStart) that is still kept a whole period later is
    /// held up by host code on that thread that waits outside the library
    /// (a destructor the end of the hand-off ran, say), possibly for that
    /// very work: it is published and a worker woken for it.
    void releaseStuckKeptAnnouncements();
    std::atomic<std::size_t> nextWake{0};          // spreads wake-ups over the workers

    std::array<Shard, shardCount> shards;

    // The work the queue still has: listed tasks, claimed tasks not yet
    // accounted, and function hand-offs added and not yet run, kept as two
    // counts that only rise: `added` counts every piece as it comes (a task
    // listed, a function added), `finished` every piece as it goes (a task
    // run or unlisted, a function run). A claim moves a task from listed to
    // claimed without touching either. Counted without a lock (submitters
    // and workers would otherwise queue up on one), and split so that a
    // submitter and a worker do not take one line from each other for every
    // piece: only posters write `added`, only the ones counting out write
    // `finished`.
    //
    // Idle: `finished` read first, then `added`, equal. `finished` never
    // passes `added` and neither falls, so the queue was idle at the read of
    // `added` exactly when the two are equal (see isIdle).
    //
    // Whoever counts out reads `added` after its rise of `finished` (or
    // finds `finished` below `addedSeen`, a value `added` had: work is then
    // still to come). Only the one who finds them equal ran the last piece
    // of a busy stretch and goes on to wake waiters and drop the hold.
    //
    // Waiting for idleness (a Dekker pair, all sequentially consistent): a
    // waiter raises waiterCount under `mutex`, then reads the counts; whoever
    // makes the queue idle raised `finished`, then reads `added` and
    // waiterCount, and if it is raised takes `mutex` before it notifies. So
    // either the waiter sees the queue idle, or the one who made it idle
    // sees the waiter and cannot notify before the waiter waits (the waiter
    // holds `mutex` until it waits).
    alignas(64) std::atomic<std::uint64_t> added{0};
    // Announced pieces of work no worker has taken yet: raised by the poster
    // right after `added` for every piece, lowered by the claim; kept only
    // for a queue of several workers (see passesWakeUps). On the line the
    // poster changes anyway.
    std::atomic<int> untaken{0};
    alignas(64) std::atomic<std::uint64_t> finished{0};
    // A value `added` had when a worker last read it: until `finished`
    // reaches it, counting out need not read `added` (whose line the
    // poster keeps). Any value stored here was read from `added`, which
    // never falls, so it is never above `added`.
    std::atomic<std::uint64_t> addedSeen{0};
    // While work is outstanding (and the queue has workers), `selfHold` owns
    // the queue's public object, so a queue whose owners let go keeps
    // running the work it was given. A listed or running task holds its
    // queue anyway; a function has nothing else to, and one hold per busy
    // stretch instead of one reference per function spares the public
    // object's count two changes per function, on the poster and on the
    // worker, a line both would move between them.
    //
    // `holdPresent` mirrors `selfHold` for the posters, which read it after
    // raising `added` (a line that changes only at the ends of busy
    // stretches, so reading it costs nothing in between). Found true, the
    // hold stays for the new piece: the one dropping it clears the flag,
    // then reads `added` again, and keeps the hold if it rose (a Dekker
    // pair, both sides sequentially consistent). Found false, the poster
    // takes the hold under `holdMutex` unless it is there again or the
    // queue has gone idle meanwhile (its piece has run). Until then that
    // poster is inside addTask, whose caller owns the queue. The one who
    // makes the queue idle drops the hold under `holdMutex` if the queue is
    // still idle. So the hold is there while work is outstanding. A queue
    // without workers never runs anything and never holds itself.
    // `holdMutex` is a leaf: nothing is taken while it is held, and the
    // hold is dropped after it is let go.
    alignas(64) std::atomic<bool> holdPresent{false}; // written under holdMutex
    std::atomic<int> waiterCount{0};
    HXCompactLock holdMutex;
    std::shared_ptr<HXTaskQueue> selfHold; // guarded by holdMutex
    alignas(64) std::mutex mutex;
    std::condition_variable condition; // notified when the queue becomes idle

    std::atomic<bool> stopMonitor{false};
    std::mutex monitorMutex;
    std::condition_variable monitorWake; // lets the destructor end a monitor sleep early
    HXOwnedThread monitorThread;
    std::shared_ptr<HXTaskQueuePrivate> inheritedHold; // see keepInherited; set once, by the public object's destructor

    friend struct HXTaskQueueInternals;
};

/// The library's own access to a queue's private object.
struct HXTaskQueueInternals {
    static const std::shared_ptr<HXTaskQueue::HXTaskQueuePrivate>& privateOf(const HXTaskQueue& queue) {
        return queue.d;
    }
    /// Takes the queue's hold of itself away (empty if it holds none), for
    /// a test that has to reach the destructor of a queue that still counts
    /// work.
    static std::shared_ptr<HXTaskQueue> takeSelfHold(HXTaskQueue::HXTaskQueuePrivate& queue) {
        std::lock_guard<HXCompactLock> lock(queue.holdMutex);
        queue.holdPresent.store(false, std::memory_order_seq_cst);
        return std::move(queue.selfHold);
    }
    /// The references to the queue a task leaves in addTask (it had been
    /// added to another one before), any of which may be that queue's last.
    struct LeftQueue {
        std::shared_ptr<HXTaskQueue> unlistedFrom; // the copy taken to unlist the task there
        std::shared_ptr<HXTaskQueue> detachedFrom; // the task's own, replaced by the new queue's
    };
    /// HXTaskQueue::addTask, handing the references to the queue the task
    /// leaves to `left` instead of dropping them. Destroying a queue joins
    /// its workers: a caller that holds something a worker may wait for (a
    /// dispatch holding its global queue's use, which a shutdown on a worker
    /// waits for) destroys `left` only after letting go of it.
    static bool addTask(HXTaskQueue& queue, const std::shared_ptr<HXTask>& task, LeftQueue& left);
};

} // namespace Corvane::Halvern::Foundation
