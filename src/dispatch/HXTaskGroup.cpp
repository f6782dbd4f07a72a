#include "HXTaskGroup.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <utility>

#include "foundation/HXCompactLock.h"
#include "HXDispatch.h"
#include "foundation/HXLibraryThread.h"
#include "foundation/HXPlatform.h"
#include "foundation/HXSpinWait.h"
#include "foundation/HXWaitStripe.h"
#include "queues/HXTaskQueuePrivate.h"
#include "tasks/HXTaskInternals.h"
#include "tasks/HXTaskStateChanging.h"

namespace Corvane::Halvern::Foundation {

namespace {

/// The part of a group that its work in flight reaches: the count of work
/// added and not yet run, its waiters, and the first exception kept for
/// wait().
///
/// Ownership: shared by the group's private object and by every piece of
/// its work (each callable's call, each task's watch), so a piece that ends
/// after the group is gone still counts itself out here.
///
/// Handshake (the wait stripe's, see HXWaitStripe): a finisher lowers
/// `pending` and then reads `waiters`; a waiter raises `waiters` under the
/// stripe's mutex and then reads `pending`. Lock: `failureLock` (compact, a
/// leaf) guards `failure` only.
class Progress {
public:
    void countIn() noexcept { pending.fetch_add(1, std::memory_order_seq_cst); }

    /// One piece has ended. The caller holds this object for the call: the
    /// last count may let a waiter return and drop the group.
    void countOut() noexcept {
        if (pending.fetch_sub(1, std::memory_order_seq_cst) == 1 && waiters.load(std::memory_order_seq_cst) != 0) {
            HXWaitStripe::of(this).wakeAll();
        }
    }

    /// Keeps `exception` for the next wait(), unless one is kept already.
    void fail(std::exception_ptr exception) noexcept {
        std::lock_guard<HXCompactLock> lock(failureLock);
        if (!failure) {
            failure = std::move(exception);
        }
    }

    /// The exception kept for wait(), taken away (empty if none).
    std::exception_ptr takeFailure() noexcept {
        std::lock_guard<HXCompactLock> lock(failureLock);
        return std::exchange(failure, nullptr);
    }

    /// Blocks until nothing is pending. Counted as blocked for the calling
    /// thread's pool from the start, as a task's wait is; watches for a
    /// moment first (the group's last piece is often about to end), then
    /// sleeps on the object's wait stripe.
    void waitIdle() {
        if (idle()) {
            return;
        }
        HXLibraryThread::Blocked blocked;
        constexpr auto watchBudget = std::chrono::microseconds(20);
        if (watchFor(watchBudget, [this] { return idle(); })) {
            return;
        }
        HXWaitStripe::sleepUntil(this, waiters, [this] { return idle(); });
    }

private:
    // What the pieces wrote before counting out is visible once the count
    // is seen at zero: every count out is a read-modify-write, so the last
    // one carries all of them.
    bool idle() const noexcept { return pending.load(std::memory_order_seq_cst) == 0; }

    std::atomic<std::size_t> pending{0}; // work added and not yet run
    std::atomic<int> waiters{0};         // threads asleep (or about to be) in waitIdle
    HXCompactLock failureLock;
    std::exception_ptr failure; // guarded by failureLock
};

/// One callable of a group, as its queue runs it: the callable's exception
/// is kept for the group, the callable is destroyed, and only then is the
/// piece counted out, so a wait() that returns finds what it captured gone.
/// A call destroyed unrun (refused by the queue, or dropped with it) counts
/// itself out all the same.
class GroupCall {
public:
    GroupCall(Detail::HXUniqueFunction&& function, std::shared_ptr<Progress> progress)
        : function(std::move(function)), progress(std::move(progress)) {}
    GroupCall(GroupCall&&) noexcept = default;
    GroupCall& operator=(GroupCall&&) = delete;
    GroupCall(const GroupCall&) = delete;
    GroupCall& operator=(const GroupCall&) = delete;
    ~GroupCall() {
        function.reset();
        if (progress) {
            progress->countOut();
        }
    }

    void operator()() {
        try {
            function();
        } catch (...) {
            progress->fail(std::current_exception());
        }
        function.reset();
        const std::shared_ptr<Progress> counted = std::move(progress);
        counted->countOut();
    }

private:
    Detail::HXUniqueFunction function;
    std::shared_ptr<Progress> progress; // empty once counted out (or moved from)
};

/// A task of a group, as the group follows it: a listener of the task that
/// counts the task out when its run has ended or it is destroyed, or when
/// the group's add() was refused; once, whichever comes first.
///
/// Ownership: held by itself (`self`) until it has counted out; the task
/// holds it only weakly. A task that never runs keeps its watch, as it
/// keeps its queue, busy for ever.
class TaskWatch final : public HXTaskStateChanging {
public:
    static std::shared_ptr<TaskWatch> make(std::shared_ptr<Progress> progress) {
        auto watch = std::make_shared<TaskWatch>(std::move(progress));
        watch->self = watch;
        watch->progress->countIn();
        return watch;
    }

    explicit TaskWatch(std::shared_ptr<Progress> progress) : progress(std::move(progress)) {}

    void taskStarted(const std::shared_ptr<HXTask>&) override {}
    void taskFinished(const std::shared_ptr<HXTask>&) override { end(); }
    void taskDestroyed(HXTask*) override { end(); }

    void end() noexcept {
        if (ended.exchange(true, std::memory_order_acq_rel)) {
            return;
        }
        // Kept to the end of this call: dropping the hold may destroy this
        // object (the broadcast calling it holds it too, add() as well).
        const std::shared_ptr<TaskWatch> keep = std::move(self);
        progress->countOut();
    }

private:
    const std::shared_ptr<Progress> progress;
    std::shared_ptr<TaskWatch> self; // set by make(), taken by the first end()
    std::atomic<bool> ended{false};
};

} // namespace

/// A group's private object: where its work goes, and the progress its work
/// shares.
///
/// Ownership: held by the public group only; `progress` is shared with the
/// work in flight. Every field is constant after construction: no lock.
class HXTaskGroup::HXTaskGroupPrivate {
public:
    HXTaskGroupPrivate(std::shared_ptr<HXTaskQueue> queue, HXQualityOfService qualityOfService, bool global)
        : queue(std::move(queue)), qualityOfService(qualityOfService), global(global) {}

    /// False for a group that cannot take work: one without a queue, or one
    /// made by the parent of this fork() child (its work is the parent's).
    bool accepting() const { return (global || queue) && generation == HXPlatform::forkGeneration(); }

    const std::shared_ptr<HXTaskQueue> queue;    // null for a class's global queue
    const HXQualityOfService qualityOfService;  // the class, for a global queue
    const bool global;
    const std::uint32_t generation = HXPlatform::forkGeneration(); // of the process that made the group
    const std::shared_ptr<Progress> progress = std::make_shared<Progress>();
};

HXTaskGroup::HXTaskGroup(std::shared_ptr<HXTaskQueue> queue)
    : d(std::make_shared<HXTaskGroupPrivate>(std::move(queue), HXQualityOfService::Normal, false)) {}

HXTaskGroup::HXTaskGroup(HXQualityOfService qualityOfService)
    : d(std::make_shared<HXTaskGroupPrivate>(nullptr, qualityOfService, true)) {}

HXTaskGroup::~HXTaskGroup() {
    if (d->generation == HXPlatform::forkGeneration()) {
        d->progress->waitIdle();
    }
}

bool HXTaskGroup::add(const std::shared_ptr<HXTask>& task) {
    if (!task || !d->accepting()) {
        return false;
    }
    // Listening before the task is added: its run may end as soon as it is.
    const std::shared_ptr<TaskWatch> watch = TaskWatch::make(d->progress);
    HXTaskInternals::addEndListener(*task, watch);
    const bool added = d->global ? dispatchAsync(task, d->qualityOfService) : d->queue->addTask(task);
    if (!added) {
        // Refused: the watch goes (a run on another thread that ended
        // meanwhile may have counted it out already; end() counts once).
        HXTaskInternals::removeListener(*task, watch.get());
        watch->end();
    }
    return added;
}

bool HXTaskGroup::addFunction(Detail::HXUniqueFunction&& function) {
    if (!function || !d->accepting()) {
        return false;
    }
    d->progress->countIn();
    // Counted out by the call, whether it runs or is destroyed unrun (also
    // when the carrier cannot be made, or the queue refuses it).
    Detail::HXUniqueFunction call(GroupCall(std::move(function), d->progress));
    if (d->global) {
        return Detail::dispatchUniqueFunction(std::move(call), d->qualityOfService);
    }
    return HXTaskQueueInternals::addUniqueFunction(*d->queue, std::move(call));
}

void HXTaskGroup::wait() {
    if (d->generation != HXPlatform::forkGeneration()) {
        return;
    }
    d->progress->waitIdle();
    if (std::exception_ptr failure = d->progress->takeFailure()) {
        std::rethrow_exception(failure);
    }
}

} // namespace Corvane::Halvern::Foundation
