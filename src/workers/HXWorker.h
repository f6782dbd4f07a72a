#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "HXCompactLock.h"
#include "HXQualityOfService.h"
#include "foundation/HXOwnedThread.h"
#include "foundation/HXRecycler.h"
#include "workers/HXMessage.h"

namespace Corvane::Halvern::Foundation {

/// One worker thread with a first-in, first-out mailbox, running at the
/// thread priority of its quality-of-service class.
///
/// A worker's mailbox holds, in the order they were posted, its own messages
/// (post(), and the Stop of its destructor) and every announcement of its
/// group (Group::announce): an announcement is appended once, to the group's
/// log, and each worker of the group reads the log in order beside its own
/// messages, so it behaves exactly as one message per worker while costing
/// the poster one append whatever the number of workers. A worker passes
/// announcements that another worker has already taken without running them.
///
/// Ownership: owned by its queue's private object. The thread shares the
/// mailbox (and the group) with the worker object, so the worker may be
/// destroyed on its own thread (the last reference to its queue went inside
/// one of its tasks): the thread is then detached and ends by itself after
/// the function under way, without being joined.
///
/// Destroying a worker from any other thread appends Stop behind what was
/// posted, waits until everything before the Stop has run, and joins the
/// thread (under Windows' loader lock: waits for the thread to leave the
/// library's code, then detaches it; see HXOwnedThread). A caller must not
/// post after the destructor has started.
///
/// runOne() lets another thread (the queue monitor's helper) take the oldest
/// message and run it; it never takes a Stop, which is the worker thread's
/// alone.
///
/// Locks: the group's `logMutex` (a compact lock: every announcement takes
/// it, for a few instructions) guards the log's tail and the sequence
/// counter; it is taken before a mailbox's `mutex` (post) and never while a
/// function runs. The mailbox's `mutex` guards `messages`, `cursor` and
/// `sleeping`; it is never held while a function runs or while `condition`
/// is notified, and nothing is released under it that could run a
/// destructor of a task or a queue. The group's `frontierMutex` (a compact
/// lock, a leaf) guards the frontier; it is taken under a mailbox's `mutex`
/// for a copy or an assignment of one reference, and nothing is released
/// under it. A worker moving a sleeper's place up (wakeIfBehind) copies its
/// own place under its own mailbox's `mutex` and lets go of it before it
/// takes the sleeper's: it never holds two mailboxes' locks.
class HXWorker {
public:
    /// What the workers of one queue share: the announcement log, and for
    /// the poster's wake-up decision how many of them are awake with nothing
    /// to do (watching for work before they sleep). (How many announced
    /// pieces of work no worker has taken yet is the poster's own count.)
    class Group {
    public:
        Group();
        ~Group();
        Group(const Group&) = delete;
        Group& operator=(const Group&) = delete;

        /// Appends an announcement for every worker of the group and returns
        /// its sequence number. Wakes nobody: see HXWorker::wakeIfSleeping.
        ///
        /// With `publish` false the entry is linked in its place but
        /// `published` is not raised for it: watching workers do not notice
        /// it, and whoever walks the log still meets it in order (a worker's
        /// last look before it sleeps, a worker busy draining its mailbox,
        /// a monitor helper). For an announcement the announcing worker will
        /// take itself right away: watchers racing it for the entry would
        /// only move the task to another core. The next published entry, or
        /// publishTail(), covers it.
        std::uint64_t announce(std::shared_ptr<HXAnnouncement> announcement, bool publish = true);

        /// Raises `published` to the last linked entry: every entry linked
        /// so far, unpublished ones too, becomes visible to watchers.
        void publishTail();

        /// Sizes the group for `count` workers: how many of them may watch
        /// for work at a time (see HXWorker's run loop). Called before the
        /// first worker of the group starts, never after.
        void setWorkerCount(int count);

        /// Idle workers that may watch for work at once: a quarter of the
        /// workers, at least two. Constant once the workers run.
        int watchersAtMost() const { return watcherLimit; }

        /// A group of one worker: its log is only ever taken from under
        /// that worker's mailbox lock (by its thread or a monitor helper
        /// visiting it), so no two takers race for an entry. Constant once
        /// the workers run.
        bool alone() const { return workerCount == 1; }

        /// Whether its workers keep the log's frontier (see `frontier`):
        /// only in a group large enough that a worker falls far behind the
        /// others between two looks. A worker falls behind by about one
        /// entry per other worker between two looks. Jumping costs the
        /// frontier's lock and a reference count change on the frontier's
        /// entry; with four workers, passing the three entries cost less
        /// than that, from five on jumping took half the time (spawn from
        /// one thread, measured). Constant once the workers run.
        bool keepsFrontier() const { return workerCount >= 5; }

        // On a cache line of its own: the workers change idleAwake and read
        // `published` all the time, the poster changes the log; sharing a
        // line would make every one of them wait for the others' writes.
        alignas(64) std::atomic<int> idleAwake{0};
        // Workers blocked on their condition variable right now (raised just
        // before the wait, lowered just after). Read-mostly, on a line of its
        // own: a worker between two pieces of work reads it to choose its
        // path (see the run loop); it decides nothing about wake-ups.
        alignas(64) std::atomic<int> sleepers{0};
        // Workers that have set their `sleeping` flag and not yet cleared
        // their side of it (about to sleep, asleep, or just woken): raised
        // before the flag is set and the last look is taken, both
        // sequentially consistent. A waker that has published (or taken)
        // work and then reads zero here knows every worker that will sleep
        // sees that work first, so it has nobody to wake and need not test
        // each worker's flag.
        std::atomic<int> armed{0};

    private:
        friend class HXWorker;

        /// Raises `published` to `number` unless it is there or beyond
        /// already (posters publish outside the log's lock, so in any order).
        void raisePublished(std::uint64_t number);

        int watcherLimit = 2; // written by setWorkerCount before any worker thread starts
        int workerCount = 0;  // the same

        // The log's frontier: a place some worker has reached, so every
        // entry up to it (itself included) is taken (a worker passes only
        // taken entries and stops at one it takes). A worker whose place
        // passes it by frontierStride raises it; a worker behind it by more
        // than that jumps to it instead of passing each entry in between,
        // since every pass reads lines that other cores have just written.
        // The number is read without the lock for that test.
        alignas(64) std::atomic<std::uint64_t> frontierSequence{0}; // frontier's number; written under frontierMutex
        HXCompactLock frontierMutex;
        std::shared_ptr<HXAnnouncement> frontier; // guarded by frontierMutex

        alignas(64) HXCompactLock logMutex;
        std::shared_ptr<HXAnnouncement> tail;       // the last entry; guarded by logMutex
        std::uint64_t sequence = 0;                 // the last number given out; guarded by logMutex
        // The sequence of the last published entry, once linked; never
        // lowered. A worker's place in the log may be ahead of it (it passed
        // entries linked unpublished), so "something new" is published
        // greater than the sequence of the worker's place, never merely
        // unequal.
        alignas(64) std::atomic<std::uint64_t> published{0};
    };

    explicit HXWorker(HXQualityOfService qualityOfService, std::shared_ptr<Group> group = {});
    virtual ~HXWorker();
    HXWorker(const HXWorker&) = delete;
    HXWorker& operator=(const HXWorker&) = delete;

    /// Appends a function (copied; an empty one is copied unchanged).
    void post(const std::function<void()>& function);

    /// Wakes the thread if it is asleep on an empty mailbox; true if it was.
    /// Marks it awake at once, so the next caller picks another worker.
    bool wakeIfSleeping();

    /// Makes a worker asleep with at least `backlog` announcements up to
    /// `sequence` still ahead of it (all taken by other workers, or it would
    /// not sleep) let go of them. Called by a worker of the same group while
    /// every other worker of it sleeps, it moves the sleeper's place up to
    /// the caller's own, without waking it (see catchUpWith); otherwise it
    /// wakes the sleeper, which walks up to where the others are.
    void wakeIfBehind(std::uint64_t sequence, std::uint64_t backlog);

    /// Takes the oldest message, if it is not a Stop, and runs it on the
    /// calling thread. Announcements at the front that another worker has
    /// taken are passed first (their turns would do nothing), so the message
    /// run is the oldest that does something. Returns at once when the
    /// mailbox is empty or holds a Stop at its front (after what was passed).
    /// An exception of the function reaches the caller.
    void runOne();

    /// The id the worker's thread has for itself. Constant after construction.
    std::thread::id threadId() const { return id; }

    /// The log number of the announcement kept for the worker's thread
    /// while it finishes a task (0: none; see HXLibraryThread::setKeptSlot).
    std::uint64_t keptSequence() const { return mailbox->keptSequence.load(std::memory_order_relaxed); }

private:
    struct Mailbox {
        explicit Mailbox(std::shared_ptr<Group> group);

        const std::shared_ptr<Group> group; // may be empty (a worker of its own)
        std::mutex mutex;
        std::condition_variable condition; // only the worker's own thread waits on it
        std::deque<HXMessage, HXRecyclingAllocator<HXMessage>> messages; // guarded by mutex
        std::shared_ptr<HXAnnouncement> cursor;        // the last log entry passed; guarded by mutex
        std::atomic<std::uint64_t> cursorSequence{0};  // cursor's number; written under mutex
        std::uint64_t ownSequence = 0;                 // numbers of a worker without group; guarded by mutex
        // The thread waits on condition, or is about to (set before its last
        // look at the log). Written under mutex; read without it by a
        // poster's first test.
        std::atomic<bool> sleeping{false};
        std::atomic<std::size_t> count{0};             // messages.size(); written under mutex
        // The log number of the announcement kept for this worker's thread
        // (0: none); written by that thread only, read by the queue's monitor
        // (see HXLibraryThread::setKeptSlot). On a line of its own: posters
        // touch the fields above.
        alignas(64) std::atomic<std::uint64_t> keptSequence{0};
    };

    /// What one turn takes out of the mailbox.
    struct Work {
        // Claimed: an announcement whose turn took it, still to be done.
        enum class Kind { None, Stop, Function, Claimed } kind = Kind::None;
        std::function<void()> function;
        std::shared_ptr<HXAnnouncement> announcement;
        std::shared_ptr<HXAnnouncement> released; // log entries let go of, to release after the unlock
        std::shared_ptr<HXAnnouncement> releasedFrontier; // the group's frontier this turn replaced, the same
        void run();
        /// run() on the worker's own thread, where an exception has no
        /// caller to reach: it is dropped.
        void runContained() noexcept;
    };

    static void runLoop(std::shared_ptr<Mailbox> mailbox, HXQualityOfService qualityOfService);
    /// Watches for work without sleeping for a short while: true when some
    /// appeared (or was there), false when the time ran out.
    static bool spinForWork(Mailbox& mailbox);
    /// Takes the oldest message that does something, under the mailbox's
    /// lock: an announcement's turn is taken right there, and announcements
    /// another worker has taken are passed. A Stop at the front is reported
    /// and left in place.
    static void takeLocked(Mailbox& mailbox, Work& work);
    /// Moves the mailbox's place to its group's frontier if that is more
    /// than frontierStride ahead and the frontier's lock is free (the walk
    /// goes on from the old place otherwise). Called under the mailbox's
    /// lock.
    static void jumpToFrontier(Mailbox& mailbox, Work& work);
    /// Raises the group's frontier to the mailbox's place if that is
    /// frontierStride or more ahead of it. Called under the mailbox's lock,
    /// right after the place has moved by a walk.
    static void raiseFrontier(Mailbox& mailbox, Work& work);
    // Two, not more: with a wider stride the frontier lags the workers, and
    // a root releasing 10^3 to 10^5 dependents at eight and fourteen workers
    // took 15 to 50 per cent longer at four; one made a stream of functions
    // slower.
    static constexpr std::uint64_t frontierStride = 2;
    void append(HXMessage message);
    /// wakeIfBehind on a worker's thread: moves this (sleeping) worker's
    /// place to `caller`'s, if that is `backlog` or more ahead, and releases
    /// the entries passed so. False if it did not (the caller then wakes
    /// it).
    bool catchUpWith(Mailbox& caller, std::uint64_t backlog);

    std::shared_ptr<Mailbox> mailbox; // constant after construction
    HXOwnedThread thread;
    std::thread::id id;
};

} // namespace Corvane::Halvern::Foundation
