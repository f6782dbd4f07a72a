#include "workers/HXWorker.h"

#include <chrono>

#include "foundation/HXAdaptiveLock.h"
#include "foundation/HXLibraryThread.h"
#include "foundation/HXPlatform.h"
#include "foundation/HXThreadLocal.h"

namespace Corvane::Halvern::Foundation {

HXAnnouncement::~HXAnnouncement() {
    // Each entry owns the next: released by plain recursion, a long log
    // (a worker far behind) would exhaust the stack. Entries nobody else
    // holds are unlinked one at a time instead. Being the only owner means
    // nothing can gain a new one (entries are only reached through their
    // owners). It is tested with a copy: the copy's increment is an
    // acquiring read-modify-write, so whatever the last other owner did with
    // the entry before letting go happens before this thread unlinks it (a
    // plain use_count() read would not order that).
    //
    // An entry another owner still holds (nearly always: the next worker's
    // place, or the log's tail) ends the walk without the probe's two
    // changes of its count. Should that owner let go right after this read,
    // the release below is the last one and the entry's own destructor
    // walks on from there, as it does when the probe itself comes too late.
    std::shared_ptr<HXAnnouncement> rest = std::move(nextOwner);
    while (rest) {
        if (rest.use_count() != 1) {
            break;
        }
        bool onlyOwner = false;
        {
            const std::shared_ptr<HXAnnouncement> probe(rest);
            onlyOwner = probe.use_count() == 2;
        }
        if (!onlyOwner) {
            break;
        }
        std::shared_ptr<HXAnnouncement> after = std::move(rest->nextOwner);
        rest = std::move(after);
    }
}

namespace {
// The log's first entry: every worker starts behind it, and it is no work.
class LogStart final : public HXAnnouncement {
public:
    LogStart() { markTaken(); }

protected:
    void claim() override {}
};

// The mailbox of the worker whose thread this is (an HXWorker::Mailbox;
// null on every other thread). Set by the run loop for the thread's life;
// the thread holds the mailbox for that long.
CRVHX_THREAD_LOCAL void* callingMailboxAddress = nullptr;
} // namespace

HXWorker::Group::Group() : tail(std::make_shared<LogStart>()) {}

HXWorker::Group::~Group() = default;

void HXWorker::Group::setWorkerCount(int count) {
    // Every watcher races for each new entry and pulls its cache lines to
    // its own core; a few watchers keep a stream of short tasks from
    // waiting for wake-ups, and more of them only add that traffic (two for
    // four workers, four for fourteen measured best).
    const int quarter = (count + 2) / 4;
    watcherLimit = quarter > 2 ? quarter : 2;
    workerCount = count;
}

std::uint64_t HXWorker::Group::announce(std::shared_ptr<HXAnnouncement> announcement, bool publish) {
    HXAnnouncement* entry = announcement.get();
    std::shared_ptr<HXAnnouncement> previous; // released after the unlock
    std::uint64_t number = 0;
    {
        // Only the number and the place at the tail are taken under the
        // lock, both on the lock's own line: the link is written into the
        // previous entry after the unlock, so posters do not wait, one after
        // the other, for that entry's line to come from the core that made
        // it. Until it is linked, the entry and those after it are not
        // reachable: readers stop before the gap and find them once it is
        // closed (its poster publishes and wakes after linking, as before).
        std::lock_guard<HXCompactLock> lock(logMutex);
        number = ++sequence;
        entry->sequence = number;
        previous = std::exchange(tail, announcement);
    }
    // nextOwner before next: a reader that sees `next` may copy nextOwner,
    // which is never written again. `previous` stays alive meanwhile: this
    // thread holds it, and no worker can pass it before the link.
    previous->nextOwner = std::move(announcement);
    previous->next.store(entry, std::memory_order_release);
    // Published after the link, and sequentially consistent with the
    // poster's later look at idleAwake: see spinForWork. Outside the lock
    // (the line is read by every watching worker, and its transfer would
    // lengthen every poster's hold), so `published` is only raised: a poster
    // that finds a larger number published already is covered by it. That
    // entry may have been linked before this one (behind the gap this one
    // closes now), but a worker that sees a number published beyond its
    // place does not sleep until it has passed it (or a worker counted idle
    // and awake, which does the same, is left to it), so it walks on to
    // this entry once the link is visible.
    if (publish) {
        raisePublished(number);
    }
    return number;
}

void HXWorker::Group::raisePublished(std::uint64_t number) {
    std::uint64_t seen = published.load(std::memory_order_seq_cst);
    while (seen < number &&
           !published.compare_exchange_weak(seen, number, std::memory_order_seq_cst, std::memory_order_seq_cst)) {
    }
}

void HXWorker::Group::publishTail() {
    // The tail's number, not `sequence`: that may be a worker's own message,
    // which is not in the log, and no worker's place would ever reach it.
    std::uint64_t number = 0;
    {
        std::lock_guard<HXCompactLock> lock(logMutex);
        number = tail ? tail->sequence : 0;
    }
    raisePublished(number);
}

HXWorker::Mailbox::Mailbox(std::shared_ptr<Group> owner) : group(std::move(owner)) {
    if (group) {
        std::lock_guard<HXCompactLock> lock(group->logMutex);
        cursor = group->tail;
        cursorSequence.store(cursor->sequence, std::memory_order_relaxed);
    }
}

HXWorker::HXWorker(HXQualityOfService qualityOfService, std::shared_ptr<Group> group)
    : mailbox(std::make_shared<Mailbox>(std::move(group))) {
    // The mailbox exists before the thread starts, and the thread holds its
    // own reference to it (let go of when the run loop returns).
    thread = HXOwnedThread([box = mailbox, qualityOfService]() mutable { runLoop(std::move(box), qualityOfService); });
    id = thread.id();
}

HXWorker::~HXWorker() {
    append(HXMessage{HXMessage::Type::Stop, 0, {}});
    if (std::this_thread::get_id() == id) {
        // Destroyed inside one of this worker's own functions: a thread
        // cannot join itself. It runs what is ahead of the Stop once the
        // current function returns, then ends on its own; the mailbox lives
        // on through the thread's reference.
        thread.detach();
    } else {
        HXLibraryThread::publishKeptBeforeBlocking();
        // Everything ahead of the Stop has run when this returns (also under
        // the loader lock, where the thread is detached once it has left it).
        thread.end();
    }
}

void HXWorker::post(const std::function<void()>& function) {
    append(HXMessage{HXMessage::Type::Execute, 0, function});
}

void HXWorker::append(HXMessage message) {
    Mailbox& box = *mailbox;
    bool wake = false;
    {
        // The number is drawn and the message stored under the log's lock,
        // once every announcement numbered before it is linked (waited for
        // below); none numbered after it is yet, so the worker's order is the
        // posting order.
        std::unique_lock<HXCompactLock> log;
        if (box.group) {
            log = std::unique_lock<HXCompactLock>(box.group->logMutex);
        }
        HXBriefLock lock(box.mutex);
        if (box.group && box.cursor) {
            // Announcements link themselves after the log's lock, so one
            // numbered before this message may not be reachable yet: walk
            // to the tail, waiting at any gap. No new one is numbered
            // meanwhile (the lock is held), and linking takes no lock. Only
            // the worker's own messages (the Stop of its destruction) pay
            // this walk.
            const HXAnnouncement* const last = box.group->tail.get();
            const HXAnnouncement* at = box.cursor.get();
            while (at != last) {
                const HXAnnouncement* const after = at->next.load(std::memory_order_acquire);
                if (after == nullptr) {
                    CRVHX_CPU_RELAX();
                    continue;
                }
                at = after;
            }
        }
        message.sequence = box.group ? ++box.group->sequence : ++box.ownSequence;
        box.messages.push_back(std::move(message));
        box.count.store(box.messages.size(), std::memory_order_release);
        // Only a sleeping thread needs a wake-up; one that is busy looks at
        // the mailbox under the lock before it sleeps again.
        if (box.sleeping.load(std::memory_order_relaxed)) {
            box.sleeping.store(false, std::memory_order_relaxed);
            wake = true;
        }
    }
    if (wake) {
        box.condition.notify_all();
    }
}

bool HXWorker::wakeIfSleeping() {
    // Tested first without the lock: a busy worker (the common case) costs
    // the poster no lock. A thread about to sleep sets the flag before its
    // last look at the log, so a poster that published first and finds the
    // flag clear knows that look will see its announcement.
    if (!mailbox->sleeping.load(std::memory_order_seq_cst)) {
        return false;
    }
    {
        HXBriefLock lock(mailbox->mutex);
        if (!mailbox->sleeping.load(std::memory_order_relaxed)) {
            return false;
        }
        mailbox->sleeping.store(false, std::memory_order_relaxed);
    }
    mailbox->condition.notify_all();
    return true;
}

void HXWorker::wakeIfBehind(std::uint64_t sequence, std::uint64_t backlog) {
    // Tested first without the lock, as in wakeIfSleeping: the poster asks
    // every worker at once, and a worker that is awake may hold its lock for
    // a long walk of the log; the poster must not queue up behind it for a
    // wake-up that only bounds memory. A worker that falls asleep right
    // after this test is asked again at the next backlog step.
    if (!mailbox->sleeping.load(std::memory_order_relaxed) ||
        sequence < mailbox->cursorSequence.load(std::memory_order_relaxed) + backlog) {
        return;
    }
    // Moved up by the calling worker only while every other worker of the
    // group sleeps: the entries passed are then the caller's own, whose
    // lines its cache has. With others awake, those entries are theirs, and
    // releasing them here would cost the caller a transfer of each; the
    // sleeper is woken to do it, as by any other thread.
    Mailbox* const caller = static_cast<Mailbox*>(callingMailboxAddress);
    Group* const group = mailbox->group.get();
    if (caller != nullptr && caller != mailbox.get() && group != nullptr && caller->group.get() == group &&
        group->sleepers.load(std::memory_order_relaxed) + 1 >= group->workerCount &&
        catchUpWith(*caller, backlog)) {
        return;
    }
    {
        HXBriefLock lock(mailbox->mutex);
        const std::uint64_t at = mailbox->cursorSequence.load(std::memory_order_relaxed);
        if (!mailbox->sleeping.load(std::memory_order_relaxed) || sequence < at + backlog) {
            return;
        }
        mailbox->sleeping.store(false, std::memory_order_relaxed);
    }
    mailbox->condition.notify_all();
}

// A worker of the group announcing work while the others sleep (a chain of
// tasks running on one worker, say) used to wake each sleeper every backlog
// step, only for it to walk the entries the announcer had taken, let go of
// them and spin before it slept again: three system calls and three threads
// spinning per step at four workers, pulling the announcer's lines to their
// cores. Instead the announcer moves the sleeper's place to its own. Every
// entry up to a worker's place is taken (a worker passes only taken entries
// and stops at the one it takes), so the sleeper would have passed each of
// them without a turn; what it finds when it wakes is the same. The entries
// let go of are released here, on the announcer's thread: taken entries hold
// nothing of a host's (a hand-off lets go of its task's private object, and
// of a function, as its turn takes it), and with every other worker asleep
// they are the announcer's own, whose lines its cache has.
//
// Locks: the caller's mailbox lock, let go of, then this worker's; never
// both at once, so no order between two mailboxes' locks arises.
bool HXWorker::catchUpWith(Mailbox& caller, std::uint64_t backlog) {
    std::shared_ptr<HXAnnouncement> place;
    {
        // Copied under the caller's own lock (a monitor helper visiting the
        // caller moves it under that lock); never both locks at once.
        HXBriefLock lock(caller.mutex);
        place = caller.cursor;
    }
    if (!place) {
        return false;
    }
    std::shared_ptr<HXAnnouncement> passed;
    {
        HXBriefLock lock(mailbox->mutex);
        if (!mailbox->sleeping.load(std::memory_order_relaxed)) {
            return true; // awake again: it walks by itself
        }
        if (!mailbox->cursor || place->sequence < mailbox->cursor->sequence + backlog) {
            return false; // the caller is not far enough ahead: woken as before
        }
        passed = std::move(mailbox->cursor);
        mailbox->cursor = std::move(place);
        mailbox->cursorSequence.store(mailbox->cursor->sequence, std::memory_order_release);
    }
    return true; // `passed` goes here, after the unlock
}

void HXWorker::jumpToFrontier(Mailbox& box, Work& work) {
    Group& group = *box.group;
    const std::uint64_t at = box.cursorSequence.load(std::memory_order_relaxed);
    if (group.frontierSequence.load(std::memory_order_acquire) <= at + frontierStride) {
        return;
    }
    // The frontier and its number change together under the lock and only
    // rise, so the entry copied here is set and numbered at least what was
    // read above: beyond this worker's place.
    std::shared_ptr<HXAnnouncement> target;
    {
        // Only tried: the jump is a shortcut, and a worker that finds the
        // lock held walks instead of queueing (and maybe parking) behind it
        // with its own mailbox locked. A grid of dependent tasks at
        // fourteen workers took about 8 per cent less time so; a stream of
        // functions, whose raises keep the frontier close, took the same.
        // Raises still wait for the lock: skipping those left the frontier
        // behind, and every jump then walked the distance.
        std::unique_lock<HXCompactLock> lock(group.frontierMutex, std::try_to_lock);
        if (!lock.owns_lock()) {
            return;
        }
        target = group.frontier;
    }
    // Everything skipped is taken: passing it would do nothing, also where a
    // message of the worker's own comes between (it is run before the next
    // entry numbered after it, as ever). The first place let go of keeps
    // every later entry alive until `work` is released, after the unlock,
    // as in takeLocked.
    if (!work.released) {
        work.released = std::move(box.cursor);
    }
    box.cursor = std::move(target);
    box.cursorSequence.store(box.cursor->sequence, std::memory_order_release);
}

void HXWorker::raiseFrontier(Mailbox& box, Work& work) {
    Group& group = *box.group;
    const std::uint64_t reached = box.cursor->sequence;
    if (reached < group.frontierSequence.load(std::memory_order_relaxed) + frontierStride) {
        return;
    }
    std::shared_ptr<HXAnnouncement> replaced;
    {
        std::lock_guard<HXCompactLock> lock(group.frontierMutex);
        if (reached <= group.frontierSequence.load(std::memory_order_relaxed)) {
            return;
        }
        replaced = std::move(group.frontier);
        group.frontier = box.cursor;
        group.frontierSequence.store(reached, std::memory_order_release);
    }
    // The oldest frontier replaced in this turn keeps every later one alive
    // until `work` is released, after the unlock (the frontier only rises).
    if (!work.releasedFrontier) {
        work.releasedFrontier = std::move(replaced);
    }
}

void HXWorker::takeLocked(Mailbox& box, Work& work) {
    // A single worker takes an entry without testing it first: nobody races
    // it. Only a group large enough keeps a frontier (see keepsFrontier).
    const bool contested = box.group != nullptr && !box.group->alone();
    const bool frontier = box.group != nullptr && box.group->keepsFrontier();
    for (;;) {
        if (frontier) {
            jumpToFrontier(box, work);
        }
        HXAnnouncement* next = box.cursor ? box.cursor->next.load(std::memory_order_acquire) : nullptr;
        HXMessage* own = box.messages.empty() ? nullptr : &box.messages.front();
        if (next != nullptr && (own == nullptr || next->sequence < own->sequence)) {
            // Entries other workers have taken are passed by plain pointer:
            // the cursor owns the rest of the chain (each entry owns the
            // next), so they stay alive while it is held. The cursor then
            // moves once, to the entry whose turn was taken here or to the
            // last one passed: every worker passes every entry, and moving
            // a shared reference across each would make all of them change
            // the same reference counts, one cache line passed from core to
            // core, for every entry.
            HXAnnouncement* before = box.cursor.get();
            bool took = false;
            for (;;) {
                // The turn is taken here, under the lock: a worker that
                // finds the work gone passes on at once and stays counted
                // as idle, instead of leaving for a turn that does nothing
                // (and making a poster wake a sleeper meanwhile).
                if (next->take(contested)) {
                    took = true;
                    break;
                }
                HXAnnouncement* after = next->next.load(std::memory_order_acquire);
                if (after == nullptr || (own != nullptr && !(after->sequence < own->sequence))) {
                    break;
                }
                before = next;
                next = after;
            }
            std::shared_ptr<HXAnnouncement> entry = before->nextOwner; // owns `next`
            // The first entry let go of keeps every later one alive until
            // `work` is released, after the unlock: releasing an entry may
            // release the last reference to a task, and with it a queue.
            if (!work.released) {
                work.released = std::move(box.cursor);
            }
            box.cursor = std::move(entry);
            box.cursorSequence.store(next->sequence, std::memory_order_release);
            if (frontier) {
                raiseFrontier(box, work);
            }
            if (!took) {
                continue;
            }
            work.kind = Work::Kind::Claimed;
            work.announcement = box.cursor;
            return;
        }
        if (own == nullptr) {
            work.kind = Work::Kind::None;
            return;
        }
        if (own->type == HXMessage::Type::Stop) {
            work.kind = Work::Kind::Stop;
            return;
        }
        work.kind = Work::Kind::Function;
        work.function = std::move(own->function);
        box.messages.pop_front();
        box.count.store(box.messages.size(), std::memory_order_relaxed);
        return;
    }
}

void HXWorker::Work::run() {
    if (kind == Kind::Function) {
        // An empty function raises std::bad_function_call here, as calling
        // it does anywhere: runOne passes it to its caller, the worker's own
        // loop drops it and goes on.
        function();
    } else if (kind == Kind::Claimed) {
        announcement->claim();
    }
}

void HXWorker::Work::runContained() noexcept {
    try {
        run();
    } catch (...) {
        // A function that throws must not end the process: the hand-off
        // accounts its task itself, and any other exception is dropped so
        // the worker goes on with its next message.
    }
}

void HXWorker::runOne() {
    Work work;
    {
        HXBriefLock lock(mailbox->mutex);
        // A Stop is left in place: taken here it would leave the worker's
        // thread, and the destructor joining it, waiting for ever. Turns on
        // announcements other workers have taken are no-ops and are passed,
        // as the worker's own thread passes them: a helper that ran only one
        // of those per visit would move nothing.
        takeLocked(*mailbox, work);
    }
    work.run();
    // The message's copy is released here, on this thread, right after the
    // call (or by unwinding, after the unlock, if it threw).
}

// A worker that has just run out of work watches for more for a short while
// (at most spinBudget, without system calls) before it goes to sleep: under
// a steady stream of work this saves a sleep and a wake-up, two system calls
// and a context switch, per message. The budget is small, so an idle worker
// is soon blocked on its condition variable and uses no processor time.
bool HXWorker::spinForWork(Mailbox& box) {
    constexpr auto spinBudget = std::chrono::microseconds(50);
    Group* group = box.group.get();
    const auto available = [&box, group] {
        return box.count.load(std::memory_order_acquire) != 0 ||
               (group != nullptr && group->published.load(std::memory_order_seq_cst) >
                                        box.cursorSequence.load(std::memory_order_relaxed));
    };
    return watchFor(spinBudget, available);
}

void HXWorker::runLoop(std::shared_ptr<Mailbox> box, HXQualityOfService qualityOfService) {
    // Before the first message, so the first function already runs at the
    // class's priority.
    HXPlatform::setCurrentThreadPriority(qualityOfService);
    HXLibraryThread::setWorkerGroup(box->group.get());
    HXLibraryThread::setKeptSlot(&box->keptSequence);
    struct CallingMailboxScope {
        explicit CallingMailboxScope(Mailbox* box) { callingMailboxAddress = box; }
        ~CallingMailboxScope() { callingMailboxAddress = nullptr; }
        CallingMailboxScope(const CallingMailboxScope&) = delete;
        CallingMailboxScope& operator=(const CallingMailboxScope&) = delete;
    } callingMailbox(box.get());
    // The queue's reference its hand-offs keep from one to the next (see
    // HXLibraryThread::TurnHold). Let go of before the thread watches for
    // work, sleeps or ends, outside every lock: it may be the queue's last
    // reference, whose destruction destroys this worker too (then its Stop
    // is what the thread finds next).
    struct TurnHoldScope {
        HXLibraryThread::TurnHold hold;
        TurnHoldScope() { HXLibraryThread::setTurnHold(&hold); }
        ~TurnHoldScope() {
            HXLibraryThread::setTurnHold(nullptr);
            release();
        }
        TurnHoldScope(const TurnHoldScope&) = delete;
        TurnHoldScope& operator=(const TurnHoldScope&) = delete;
        void release() { hold.release(); }
    } turnHold;
    // Counted in the group's idleAwake while the thread is between two
    // pieces of work and not asleep (spinning, or on its way through the
    // mailbox): such a thread reaches every announcement published before it
    // stops counting itself, and it stops only right before it runs work or
    // before its last look at the mailbox ahead of a sleep. A poster that
    // publishes first and then sees the count raised therefore knows that
    // thread will still find its announcement. (Both sides use sequentially
    // consistent operations for the count and the publication.)
    Group* group = box->group.get();
    bool counted = false;
    const auto countIdle = [group, &counted](bool idle) {
        if (group != nullptr && counted != idle) {
            group->idleAwake.fetch_add(idle ? 1 : -1, std::memory_order_seq_cst);
        }
        counted = idle;
    };
    for (;;) {
        // First one look at the mailbox, before any watching: a worker goes
        // straight on from one piece of work to the next while there is
        // more, and this look is how it finds the announcement its last
        // task's end kept for it unpublished (see Group::announce) at once.
        // Whatever it finds is what the idle path's first look would find:
        // the mailbox order is the same.
        //
        // While no worker of the group sleeps, the look is made without
        // counting as idle, so a stream of work costs no change of idleAwake
        // (a line every poster reads) per piece. Not counting errs only on
        // the safe side: a poster that sees fewer idle workers wakes a
        // sleeper sooner, never later, and with nobody asleep there is
        // nobody to wake. With sleepers, the worker counts as idle while it
        // looks, so posters do not wake them for work it takes itself.
        {
            if (group != nullptr && group->sleepers.load(std::memory_order_relaxed) != 0) {
                countIdle(true);
            }
            Work next;
            {
                HXBriefLock lock(box->mutex);
                takeLocked(*box, next);
            }
            if (next.kind == Work::Kind::Function || next.kind == Work::Kind::Claimed) {
                countIdle(false);
                next.runContained();
                continue;
            }
            // Nothing (or a Stop, which the idle path takes): entries passed
            // on the way are let go of here, outside the lock.
        }
        turnHold.release();
        Work work;
        countIdle(true);
        // Watching for work goes on while work keeps coming: the thread
        // sleeps only after a whole spin found nothing.
        // Only a few workers of a group watch at a time (this one counted):
        // every watcher reads the log's publication and races for each new
        // entry, pulling its cache lines (and the announcing worker's) to
        // its own core, which made a chain of tasks slower the more workers
        // its queue had. The few keep a burst of work from waiting for a
        // wake-up; the others sleep at once, and a poster wakes them when
        // more work is untaken than idle workers are awake to reach.
        bool watch = (group == nullptr ||
                      group->idleAwake.load(std::memory_order_relaxed) <= group->watchersAtMost()) &&
                     spinForWork(*box);
        {
            lockBriefly(box->mutex);
            std::unique_lock<std::mutex> lock(box->mutex, std::adopt_lock);
            bool armed = false; // `sleeping` set, last look pending or done; counted in group->armed
            const auto disarm = [group, &armed] {
                if (group != nullptr) {
                    group->armed.fetch_sub(1, std::memory_order_relaxed);
                }
                armed = false;
            };
            for (;;) {
                takeLocked(*box, work);
                if (work.kind != Work::Kind::None) {
                    break;
                }
                if (work.released || work.releasedFrontier) {
                    // Passed entries (and a frontier replaced) are let go of
                    // before sleeping, outside the lock; then the mailbox is
                    // looked at again. Held across a sleep, they would keep
                    // every later entry of the log alive.
                    lock.unlock();
                    work.released.reset();
                    work.releasedFrontier.reset();
                    lock.lock();
                    continue;
                }
                if (watch) {
                    // What the spin saw was taken by another worker (or the
                    // thread was woken for work another took first): watch
                    // for the next before sleeping. Counted meanwhile, so
                    // posters do not wake a sleeper for it.
                    break;
                }
                if (counted) {
                    // Not counted any more, then one more look: whatever was
                    // published before the poster saw this is found now.
                    countIdle(false);
                    continue;
                }
                if (!armed) {
                    // The flag first, then one more look (both sequentially
                    // consistent against the poster's publication and its
                    // test of the flag): either the look finds the
                    // announcement or the poster finds the flag.
                    if (group != nullptr) {
                        group->armed.fetch_add(1, std::memory_order_seq_cst);
                    }
                    box->sleeping.store(true, std::memory_order_seq_cst);
                    armed = true;
                    continue;
                }
                if (!box->sleeping.load(std::memory_order_relaxed)) {
                    // A waker cleared the flag while the lock was let go
                    // (to release passed entries): this thread counts as
                    // woken, and must not wait with the flag clear, where
                    // no later waker would see it.
                    disarm();
                    watch = true;
                    continue;
                }
                // Published after the last walk: looked at again, unless a
                // worker counted idle and awake is sure to reach it. That
                // worker reaches every entry published before it stops
                // counting itself (it stops only to run work, taking one
                // entry and passing the wake-up on if more is untaken than
                // idle workers are awake, or before a last look of its own,
                // in which it is not counted), so this thread may sleep as
                // if the poster had seen it counted; this one is armed and
                // flagged already, so a passed-on wake-up finds it. Without
                // this, a stream of work keeps every worker of the group
                // chasing each new entry instead of sleeping.
                if (group != nullptr &&
                    group->published.load(std::memory_order_seq_cst) >
                        box->cursorSequence.load(std::memory_order_relaxed) &&
                    group->idleAwake.load(std::memory_order_seq_cst) == 0) {
                    continue;
                }
                if (group != nullptr) {
                    group->sleepers.fetch_add(1, std::memory_order_relaxed);
                }
                box->condition.wait(lock);
                if (group != nullptr) {
                    group->sleepers.fetch_sub(1, std::memory_order_relaxed);
                }
                box->sleeping.store(false, std::memory_order_relaxed);
                disarm();
                watch = true;
            }
            if (armed) {
                box->sleeping.store(false, std::memory_order_relaxed);
                disarm();
            }
            if (work.kind == Work::Kind::None) {
                continue;
            }
            if (work.kind == Work::Kind::Stop) {
                // Everything posted before the Stop has run; what came after
                // it is released unrun, outside the lock, and so is this
                // worker's place in the log.
                std::deque<HXMessage, HXRecyclingAllocator<HXMessage>> discarded;
                discarded.swap(box->messages);
                box->count.store(0, std::memory_order_relaxed);
                std::shared_ptr<HXAnnouncement> place = std::move(box->cursor);
                lock.unlock();
                countIdle(false);
                return;
            }
        }
        countIdle(false);
        work.runContained();
        // What the turn held goes here, on this thread, before the next
        // message.
    }
}

} // namespace Corvane::Halvern::Foundation
