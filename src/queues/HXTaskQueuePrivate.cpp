#include "queues/HXTaskQueuePrivate.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "foundation/HXLibraryThread.h"
#include "foundation/HXOwnedSelf.h"
#include "foundation/HXRecycler.h"
#include "foundation/HXTaskQueueManager.h"
#include "tasks/HXTaskInternals.h"
#include "tasks/HXTaskPrivate.h"
#include "workers/HXMessage.h"
#include "workers/HXWorker.h"

namespace Corvane::Halvern::Foundation {

HXTaskQueue::HXTaskQueuePrivate::HXTaskQueuePrivate(HXQualityOfService qualityOfService,
                                                    std::shared_ptr<HXTaskQueueManager> manager)
    : qualityOfService(qualityOfService), manager(std::move(manager)),
      workerGroup(std::make_shared<WorkerGroup>()) {}

HXTaskQueue::HXTaskQueuePrivate::~HXTaskQueuePrivate() {
    // Ends the monitor and the workers below: joined, or under the loader
    // lock detached once they have left the library's code (HXOwnedThread).
    HXLibraryThread::publishKeptBeforeBlocking();
    if (monitorThread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(monitorMutex);
            stopMonitor.store(true);
        }
        monitorWake.notify_all();
        monitorThread.end();
    }
    // Tasks still listed are released unrun, after the unlock (releasing one
    // may run its destructor). Hand-offs reach this object through the
    // workers' group's weak reference, expired now; the lock only orders
    // this against a stale reader of a task's Listing.
    std::vector<std::shared_ptr<HXTask>> unlisted;
    for (Shard& shard : shards) {
        std::lock_guard<HXCompactLock> lock(shard.mutex);
        while (shard.head != nullptr) {
            unlisted.push_back(unlinkLocked(shard, shard.head));
        }
    }
    unlisted.clear();
    workerThreadIds.clear();
    // Each worker runs what was posted to it (hand-offs that now find this
    // object gone), takes its Stop and is joined; a worker destroyed on its
    // own thread ends by itself instead.
    workers.clear();
}

HXTaskQueue::HXTaskQueuePrivate::Shard& HXTaskQueue::HXTaskQueuePrivate::shardOf(const HXTask::HXTaskPrivate* task) {
    // Private objects come in blocks of at least 64 bytes: the bits below
    // that say nothing.
    return shards[(reinterpret_cast<std::uintptr_t>(task) >> 6) % shardCount];
}

std::shared_ptr<HXTask> HXTaskQueue::HXTaskQueuePrivate::unlinkLocked(Shard& shard, HXTask::HXTaskPrivate* task) {
    HXTask::HXTaskPrivate::Listing& listing = task->listing;
    if (listing.previous != nullptr) {
        listing.previous->listing.next = listing.next;
    } else {
        shard.head = listing.next;
    }
    if (listing.next != nullptr) {
        listing.next->listing.previous = listing.previous;
    }
    listing.previous = nullptr;
    listing.next = nullptr;
    listing.queue.store(nullptr, std::memory_order_release);
    return std::move(listing.task);
}

void HXTaskQueue::HXTaskQueuePrivate::listTask(const std::shared_ptr<HXTask>& task, HXTaskQueue& owner) {
    HXTask::HXTaskPrivate* entry = HXTaskInternals::privateOf(*task).get();
    HXTask::HXTaskPrivate::Listing& listing = entry->listing;
    Shard& shard = shardOf(entry);
    std::unique_lock<HXCompactLock> lock(shard.mutex);
    // Listed here already (added again): it is announced again, not listed
    // twice. Listed elsewhere cannot happen: addTask unlists it there first,
    // and addTask calls for one task are serialised.
    if (listing.queue.load(std::memory_order_acquire) != nullptr) {
        return;
    }
    listing.task = task;
    listing.previous = nullptr;
    listing.next = shard.head;
    if (shard.head != nullptr) {
        shard.head->listing.previous = entry;
    }
    shard.head = entry;
    listing.queue.store(this, std::memory_order_release);
    // Counted before the shard lock is let go: a claim, which counts
    // nothing, and the unlisting, which counts it out, both need the lock.
    added.fetch_add(1, std::memory_order_seq_cst);
    lock.unlock();
    // Fails only for a queue being destroyed, which then holds nothing.
    (void)keepHeld(owner);
}

std::shared_ptr<HXTask> HXTaskQueue::HXTaskQueuePrivate::claimTask(const std::shared_ptr<HXTask::HXTaskPrivate>& task) {
    Shard& shard = shardOf(task.get());
    std::lock_guard<HXCompactLock> lock(shard.mutex);
    // Only this queue stores itself here, under this lock: equal means the
    // task is listed here and the rest of its Listing is this queue's. The
    // task stays counted, as claimed, until accountFinished counts it out.
    if (task->listing.queue.load(std::memory_order_acquire) != this) {
        return std::shared_ptr<HXTask>();
    }
    return unlinkLocked(shard, task.get());
}

bool HXTaskQueue::HXTaskQueuePrivate::unlistTask(HXTask::HXTaskPrivate* task) {
    std::shared_ptr<HXTask> released; // released after the unlock
    {
        Shard& shard = shardOf(task);
        std::lock_guard<HXCompactLock> lock(shard.mutex);
        if (task->listing.queue.load(std::memory_order_acquire) != this) {
            return false;
        }
        released = unlinkLocked(shard, task);
    }
    if (inherited()) {
        return true; // counts nobody waits for: see waitTillIdle
    }
    // The caller owns this queue (addTask's caller, or the ending run's
    // reference to it): the hold may go here.
    const std::shared_ptr<HXTaskQueue> hold = countOut();
    return true;
}

std::shared_ptr<HXTaskQueue> HXTaskQueue::HXTaskQueuePrivate::countOut() {
    const std::uint64_t done = finished.fetch_add(1, std::memory_order_seq_cst) + 1;
    if (done < addedSeen.load(std::memory_order_relaxed)) {
        return std::shared_ptr<HXTaskQueue>(); // more was added: its last piece decides
    }
    const std::uint64_t now = added.load(std::memory_order_seq_cst);
    if (done != now) {
        addedSeen.store(now, std::memory_order_relaxed);
        return std::shared_ptr<HXTaskQueue>();
    }
    if (waiterCount.load(std::memory_order_seq_cst) != 0) {
        // A waiter that raised waiterCount holds `mutex` until it waits:
        // taking it here means the notification cannot come before the wait.
        // Notified after the unlock, as the waiter re-tests under the mutex.
        { std::lock_guard<std::mutex> lock(mutex); }
        condition.notify_all();
    }
    std::lock_guard<HXCompactLock> lock(holdMutex);
    if (!selfHold) {
        return std::shared_ptr<HXTaskQueue>();
    }
    // A poster that came in between keeps the hold: it is not idle any more,
    // or it rises before `holdPresent` is cleared (found again below), or it
    // finds the flag cleared and waits for this lock to take a hold anew.
    const std::uint64_t finishedNow = finished.load(std::memory_order_seq_cst);
    const std::uint64_t addedNow = added.load(std::memory_order_seq_cst);
    if (finishedNow != addedNow) {
        return std::shared_ptr<HXTaskQueue>();
    }
    holdPresent.store(false, std::memory_order_seq_cst);
    if (added.load(std::memory_order_seq_cst) != addedNow) {
        holdPresent.store(true, std::memory_order_seq_cst);
        return std::shared_ptr<HXTaskQueue>();
    }
    return std::move(selfHold);
}

bool HXTaskQueue::HXTaskQueuePrivate::holdSelf(HXTaskQueue& owner) {
    if (workers.empty()) {
        return true; // never runs anything; see selfHold
    }
    std::lock_guard<HXCompactLock> lock(holdMutex);
    if (selfHold || isIdle()) {
        return true;
    }
    selfHold = ownedSelf(&owner);
    if (!selfHold) {
        return false;
    }
    holdPresent.store(true, std::memory_order_seq_cst);
    return true;
}

void HXTaskQueue::HXTaskQueuePrivate::waitTillIdle() {
    if (inherited()) {
        // What it still counts ran, or runs, in the parent of this process.
        return;
    }
    HXLibraryThread::publishKeptBeforeBlocking();
    std::unique_lock<std::mutex> lock(mutex);
    waiterCount.fetch_add(1, std::memory_order_seq_cst);
    if (!isIdle()) {
        manager->setThreadWaiting(true);
        condition.wait(lock, [this] { return isIdle(); });
        manager->setThreadWaiting(false);
    }
    waiterCount.fetch_sub(1, std::memory_order_seq_cst);
}

namespace {
// Counts the workers a shutdown still waits for to come back to their
// mailboxes (HXTaskQueuePrivate::waitTillWorkersSettle).
struct SettleLatch {
    std::mutex mutex;
    std::condition_variable condition;
    std::size_t left = 0; // guarded by mutex
    void countDown() {
        std::lock_guard<std::mutex> lock(mutex);
        if (--left == 0) {
            condition.notify_all();
        }
    }
};

// Posts to `worker` the mark that tells the latch the worker has come back
// to its mailbox. A message in the worker's own order: it runs once the
// worker has finished what was posted or announced to it before. Only the
// worker's own thread taking it counts. A monitor's helper takes it when the
// worker is blocked (say, in a wait inside what its last function captured,
// for a task the helper runs): the worker is not back then, so the helper
// posts the mark again, behind what is in the mailbox now, for the worker
// to meet when it returns. The mark holds the worker weakly: it sits in the
// worker's own mailbox, and a strong reference there would keep the worker
// alive for ever.
void postSettleMark(const std::shared_ptr<HXWorker>& worker, const std::shared_ptr<SettleLatch>& latch) {
    try {
        worker->post([latch, weakWorker = std::weak_ptr<HXWorker>(worker)] {
            const std::shared_ptr<HXWorker> target = weakWorker.lock();
            if (target && std::this_thread::get_id() != target->threadId()) {
                postSettleMark(target, latch);
                return;
            }
            // On the worker's thread the turn hold is this queue's (a worker
            // serves one queue). Let go of here, while the shutdown still
            // holds the queue, it is never the last reference.
            if (HXLibraryThread::TurnHold* const turn = HXLibraryThread::turnHold()) {
                turn->release();
            }
            latch->countDown();
        });
    } catch (...) {
        latch->countDown(); // not posted: nothing to wait for there
    }
}
} // namespace

void HXTaskQueue::HXTaskQueuePrivate::waitTillWorkersSettle() {
    auto latch = std::make_shared<SettleLatch>();
    latch->left = workers.size();
    for (const std::shared_ptr<HXWorker>& worker : workers) {
        postSettleMark(worker, latch);
    }
    std::unique_lock<std::mutex> lock(latch->mutex);
    latch->condition.wait(lock, [&latch] { return latch->left == 0; });
}

// The hand-off of one ready task, announced once to all workers. Whichever
// worker's turn comes first takes it and hands the task over; the other
// workers find it taken and pass it without touching the queue's lists.
class HXTaskQueue::HXTaskQueuePrivate::HandOff final : public HXAnnouncement {
public:
    HandOff(std::shared_ptr<HXTask::HXTaskPrivate> task, WorkerGroup* group)
        : task(std::move(task)), group(group) {}

protected:
    void claim() override {
        // Only the winner touches the payload, and lets go of it at once:
        // the log keeps this object alive until every worker has passed it,
        // and must not keep the task's private object alive with it.
        std::shared_ptr<HXTask::HXTaskPrivate> ready = std::move(task);
        handOff(group->queue, ready);
    }

private:
    std::shared_ptr<HXTask::HXTaskPrivate> task;
    // Not owning: the group's log owns this object, so an owning reference
    // would be a cycle. Whoever takes a turn (a worker's thread, or a helper
    // holding that worker) holds the worker's mailbox, which holds the group.
    // The queue is reached through the group's weak reference.
    WorkerGroup* const group;
};

// The hand-off of a function given to addTask: the function runs as a task
// of its own would (inside a hand-off's scope, an exception dropped, counted
// until it has run and accounted before its copy is released), but
// without a task object around it. Nobody but the queue ever sees such a
// task, so it can have no dependencies, no dependents, no listeners and no
// other run: all the task's states, locks and events would be spent on
// nothing. It is counted in `added` from the moment it is added, and in
// `finished` once it has run, which keeps the queue busy exactly as long as
// a listed task would.
class HXTaskQueue::HXTaskQueuePrivate::FunctionHandOff final : public HXAnnouncement {
public:
    FunctionHandOff(HXTaskQueuePrivate* queue, std::function<void()>&& function)
        : queue(queue), function(std::move(function)) {}

protected:
    void claim() override {
        queue->countTaken();
        // Moved out at once, as HandOff does: the log keeps this object until
        // every worker has passed it, and must not keep what the function
        // captured alive with it.
        std::function<void()> work = std::move(function);
        {
            HXLibraryThread::Scope insideTask(nullptr, queue);
            try {
                work();
            } catch (...) {
                // As for a task's main(): no caller to reach on this thread;
                // dropped so the queue stays consistent and the worker goes on.
            }
        }
        std::shared_ptr<HXTaskQueue> hold = queue->countOut();
        // The function's copy goes after the accounting, then the queue's
        // hold, which may be the last reference: the queue is then destroyed
        // here, on its own worker, as after a task's run.
        work = nullptr;
        hold.reset();
    }

private:
    // Not owning: the queue's `selfHold` keeps it alive until this function
    // has been counted out.
    HXTaskQueuePrivate* const queue;
    std::function<void()> function;
};

bool HXTaskQueue::HXTaskQueuePrivate::addFunction(HXTaskQueue& owner, std::function<void()>&& function) {
    if (workers.empty()) {
        // Never run, as a listed task without workers; nothing will ever run
        // it, so nothing holds the queue for it either.
        const std::function<void()> dropped = std::move(function);
        added.fetch_add(1, std::memory_order_seq_cst);
        return true;
    }
    // Counted (and the hold taken) before the announcement: the queue cannot
    // go idle with this function before the hold is there.
    added.fetch_add(1, std::memory_order_seq_cst);
    if (!keepHeld(owner)) {
        // Being destroyed: its owners are gone, so nobody else can be adding
        // to it (or have work in flight, which would hold it).
        (void)countOut();
        return false;
    }
    auto announcement = makeRecycled<FunctionHandOff>(this, std::move(function));
    if (passesWakeUps()) {
        untaken.fetch_add(1, std::memory_order_seq_cst);
    }
    announce(std::move(announcement), false);
    return true;
}

void HXTaskQueue::HXTaskQueuePrivate::taskReadyToStart(const std::shared_ptr<HXTask::HXTaskPrivate>& task) {
    const std::size_t count = workers.size();
    // An inherited queue's workers do not exist in this process: the task
    // stays listed and unrun (see inherited()).
    if (count == 0 || inherited()) {
        return;
    }
    auto announcement = makeRecycled<HandOff>(task, workerGroup.get());
    // With a single worker nothing else untaken can stand in its way: the
    // worker meets everything before this entry first in any case, and there
    // is no other worker to leave it to.
    const bool nothingElseUntaken =
        !passesWakeUps() || untaken.fetch_add(1, std::memory_order_seq_cst) == 0;
    // Announced by one of this queue's own workers as its task ends (the
    // task was waiting for that one), and nothing else is untaken: the
    // worker goes back to its mailbox right away, where only taken (stale)
    // messages stand before this one. Only the first task it releases so is
    // left to it, with no worker woken and the entry not even published to
    // the watchers (racing that worker for it, they would only move the
    // task and its cache lines to another core); the others are announced
    // as usual, so a fan-out still spreads.
    const bool keptForThisThread = nothingElseUntaken && HXLibraryThread::workerGroup() == workerGroup.get() &&
                                   HXLibraryThread::takeEndingAnnouncement(&publishKept, this);
    const std::uint64_t sequence = announce(std::move(announcement), keptForThisThread);
    if (keptForThisThread) {
        HXLibraryThread::noteKeptSequence(sequence);
    }
}

std::uint64_t HXTaskQueue::HXTaskQueuePrivate::announce(std::shared_ptr<HXAnnouncement> announcement,
                                                        bool keptForThisThread) {
    const std::size_t count = workers.size();
    // One append serves every worker: each meets it in its mailbox order.
    const std::uint64_t sequence = workerGroup->announce(std::move(announcement), !keptForThisThread);
    // A sleeping worker keeps its place in the log, and with it every entry
    // after that place: every backlogLimit numbers, a worker asleep that far
    // behind lets go of what others took (moved up by this thread if it is
    // a worker of the queue, woken otherwise; see HXWorker::wakeIfBehind).
    // (`workers` is constant, so no lock is taken.)
    constexpr std::uint64_t backlogLimit = 256;
    if (sequence % backlogLimit == 0) {
        for (std::size_t i = 0; i < count; ++i) {
            workers[i]->wakeIfBehind(sequence, backlogLimit);
        }
    }
    if (keptForThisThread) {
        return sequence; // see taskReadyToStart; handOff publishes it if the thread may be held up
    }
    // Wake-ups. Each worker that is awake with nothing to do will run
    // through its mailbox, which holds every untaken hand-off, and will take
    // one before it can block in a task; as it takes it, it wakes another
    // worker if more is still untaken than idle workers are awake to reach
    // (countTaken). So while one such worker is counted, the poster wakes
    // nobody: the wake-ups a burst needs are passed on from turn to turn,
    // and a single submitter does not pay a wake-up for each piece its
    // workers were about to take anyway. (They are counted after the
    // announcement is published; a worker stops counting itself only after
    // it has looked at its mailbox again, so a worker counted here finds
    // this one, or takes earlier work and then counts the rest.)
    if (workerGroup->idleAwake.load(std::memory_order_seq_cst) > 0) {
        return sequence;
    }
    // Otherwise one sleeping worker is woken (the first found from a
    // rotating start); the other workers' messages would only find the task
    // taken. A worker busy with a task drains its mailbox before it sleeps,
    // and if every worker blocks in a wait the monitor steps in.
    wakeOneWorker();
    return sequence;
}

void HXTaskQueue::HXTaskQueuePrivate::countTaken() {
    if (!passesWakeUps()) {
        return;
    }
    const int left = untaken.fetch_sub(1, std::memory_order_seq_cst) - 1;
    // A poster that saw some worker idle and awake woke nobody (see
    // announce): that worker reaches the poster's work, or takes other work
    // first and then comes here, where it stopped counting itself before
    // (both sequentially consistent). So whenever more work is untaken than
    // idle workers are awake to reach it, the turn that makes it so wakes
    // one more, and every untaken piece keeps a worker on its way to it.
    // Passing the wake-up on keeps it off the poster: a stream of short
    // work does not make its single submitter wake a worker per piece.
    if (left > 0 && left > workerGroup->idleAwake.load(std::memory_order_seq_cst)) {
        wakeOneWorker();
    }
}

void HXTaskQueue::HXTaskQueuePrivate::wakeOneWorker() {
    const std::size_t count = workers.size();
    if (count == 0) {
        return;
    }
    if (workerGroup->armed.load(std::memory_order_seq_cst) == 0) {
        return; // nobody sleeps or is about to (see Group::armed)
    }
    const std::size_t wakeFrom = nextWake.fetch_add(1, std::memory_order_relaxed) % count;
    for (std::size_t i = 0; i < count; ++i) {
        if (workers[(wakeFrom + i) % count]->wakeIfSleeping()) {
            return;
        }
    }
}

void HXTaskQueue::HXTaskQueuePrivate::handOff(const std::weak_ptr<HXTaskQueuePrivate>& queue,
                                              const std::shared_ptr<HXTask::HXTaskPrivate>& task) {
    // Held until the end: the queue may lose its last other owner while the
    // task runs, and is then destroyed on this thread, after the task. A
    // worker's thread keeps the reference in its turn hold, from this
    // hand-off to the next, and lets go of it before it idles (which then
    // destroys the queue there); any other thread holds it for this
    // hand-off alone.
    HXLibraryThread::TurnHold* const turn = HXLibraryThread::turnHold();
    std::shared_ptr<HXTaskQueuePrivate> ownHold;
    HXTaskQueuePrivate* owner = nullptr;
    if (turn != nullptr && turn->key == &queue && turn->hold) {
        owner = static_cast<HXTaskQueuePrivate*>(turn->hold.get());
    } else {
        ownHold = queue.lock();
        if (!ownHold) {
            return; // nobody counts untaken work any more
        }
        owner = ownHold.get();
        if (turn != nullptr) {
            // A worker serves one queue, so whatever the hold had is that
            // queue's too, and expired (it would be this one otherwise):
            // nothing is destroyed by the replacement.
            turn->key = &queue;
            turn->hold = std::move(ownHold);
        }
    }
    owner->countTaken();
    std::shared_ptr<HXTask> claimed = owner->claimTask(task);
    if (!claimed) {
        return;
    }
    {
        HXLibraryThread::Scope insideTask(static_cast<const HXTask*>(claimed.get()), owner);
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
    // task, so that a queue without other owners goes after it, as it did
    // when the task's own reference was its last.
    std::shared_ptr<HXTaskQueue> hold = owner->accountFinished();
    // This hand-off made the queue idle: the worker's own reference goes
    // with its end too, as the queue's hold of itself does, instead of at
    // the worker's next look. A host that waited for the queue and drops it
    // right after then rarely finds a worker still holding it (the queue
    // would then be torn down on that worker instead of the host's thread).
    std::shared_ptr<void> turnHeld;
    if (hold && turn != nullptr && turn->key == &queue) {
        turnHeld = std::move(turn->hold);
        turn->key = nullptr;
    }
    // The first task this run's end released may have been left to this
    // thread, with no other worker woken (it goes back to its mailbox right
    // away). If this reference is the task's last, though, the task is
    // destroyed here first, and its destructor (or what its function
    // captured) is host code that may wait for that very task: with every
    // other worker asleep, nothing would ever run it. So the entry is
    // published to the watchers and another worker is woken for it then,
    // and only then.
    //
    // The count is only a snapshot: a host thread may let go of its own
    // reference right after this test, and the release below is then the
    // last one after all. So the mark stays set while the reference goes:
    // a wait of the library that the destructor blocks in publishes the
    // entry and wakes a worker first (HXLibraryThread::
    // publishKeptBeforeBlocking). Only then is the thread on its way back
    // to its mailbox.
    if (HXLibraryThread::hasKeptAnnouncement() && claimed.use_count() == 1) {
        HXLibraryThread::publishKeptBeforeBlocking();
    }
    claimed.reset();
    (void)HXLibraryThread::takeKeptAnnouncement();
    hold.reset();
    turnHeld.reset();
}

void HXTaskQueue::HXTaskQueuePrivate::publishKept(void* queue) {
    // `queue` is the queue whose hand-off runs on the calling thread (see
    // taskReadyToStart), held by that hand-off until its end.
    HXTaskQueuePrivate& owner = *static_cast<HXTaskQueuePrivate*>(queue);
    owner.workerGroup->publishTail();
    owner.wakeOneWorker();
}

} // namespace Corvane::Halvern::Foundation
