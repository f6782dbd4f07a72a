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

#include "foundation/HXCompactLock.h"
#include "HXSharedObject.h"
#include "HXTaskQueue.h"
#include "foundation/HXPlatform.h"
#include "foundation/HXOwnedThread.h"
#include "foundation/HXRegisteredQueue.h"
#include "foundation/HXVisibility.h"
#include "tasks/HXTaskStateChanging.h"
#include "workers/HXWorkerPool.h"

namespace Corvane::Halvern::Foundation {

class HXTaskQueueManager;

/// All state of one queue: its pool of workers, the count of its
/// outstanding work, its hold of itself and its monitor.
///
/// Ownership: held by its HXTaskQueue's `d`. It owns its pool (which its
/// worker threads hold too) and its monitor thread. While any work is
/// outstanding (a listed task, a claimed task not yet accounted, a function
/// not yet run) this queue holds its public object itself (the pool's
/// HXOutstandingWork): a cycle that the queue's return to idle breaks. That
/// hold is what keeps a queue alive for its listed tasks, which point to it
/// without owning it (see HXTaskPrivate). A hand-off in the pool's ready queue
/// holds the task's private object, not the queue: it reaches the queue by
/// a plain pointer, which is valid whenever the hand-off runs (the pool
/// drops hand-offs unrun once the queue is gone), and it touches the queue
/// only after its claim shows the task still listed here (so held here).
///
/// Locks: none of its own. The counts, the idle waiters and the hold of
/// itself live in the pool (HXOutstandingWork); a task's listing is guarded
/// by the task's own mutex (see HXTaskPrivate::Listing).
class CRVHX_HIDDEN HXTaskQueue::HXTaskQueuePrivate : public HXSharedObject<HXTaskQueue::HXTaskQueuePrivate>,
                                                     public HXTaskStateChangingInternal,
                                                     public HXRegisteredQueue {
public:
    HXTaskQueuePrivate(HXQualityOfService qualityOfService, std::shared_ptr<HXTaskQueueManager> manager);
    ~HXTaskQueuePrivate() override;

    /// Hands a task that became ready to the pool. Runs on the thread that
    /// made the task ready.
    void taskReadyToStart(std::shared_ptr<HXTask::HXTaskPrivate> task) override;
    /// Takes a task that left off the list (see HXTaskStateChangingInternal).
    bool taskLeft(HXTask::HXTaskPrivate* task, std::shared_ptr<void>& hold) override {
        return unlistTask(task, hold);
    }
    bool inheritedFromParent() const override { return inherited(); }

    /// Hands a function to the workers as a piece of work of its own,
    /// outstanding (counted in `added`, not yet in `finished`) from now
    /// until it has run (see FunctionHandOff). `owner` is this queue's
    /// public object (see countIn). False, with `function` untouched, if
    /// `owner` has no owner left (it is being destroyed).
    bool addFunction(HXTaskQueue& owner, std::function<void()>&& function);

    /// Lists a task. A task is listed at most once: adding it again while it
    /// is listed here only announces it again. The caller (addTask) has taken
    /// it off any other queue first. `owner` is this queue's public object
    /// (see countIn). False, listing nothing, if `owner` has no owner left
    /// (it is being destroyed).
    bool listTask(const std::shared_ptr<HXTask>& task, HXTaskQueue& owner);
    /// Takes the task off the list and counts it running, if it is listed
    /// here and ready; empty otherwise.
    std::shared_ptr<HXTask> claimTask(HXTask::HXTaskPrivate& task);
    /// Takes the task off the list without running it (the task moved to
    /// another queue, or was run by another thread). False if it was not
    /// listed here (never, or claimed by a hand-off of this queue already).
    /// Its count is given back once no announcement of it is on its way
    /// here; `hold` gets the queue's hold of itself if that made the queue
    /// idle, for the caller to drop where destroying the queue is safe.
    bool unlistTask(HXTask::HXTaskPrivate* task, std::shared_ptr<void>& hold);
    /// Blocks until the queue is idle. In a child of fork() an inherited
    /// queue's work ran, or runs, in the parent: it returns at once.
    void waitTillIdle() override {
        if (!inherited()) {
            pool->work().waitIdle();
        }
    }
    /// Blocks until every worker has come back from what it was doing when
    /// the call began: the end of a hand-off included (the release of the
    /// task and of what its function captured, which follows the queue's
    /// return to idle). For a shutdown, after the queue is idle: the caller
    /// then holds the last references, so releasing a global queue destroys
    /// it on the caller's thread and joins its workers. The caller must hold
    /// the queue and must not be one of its workers, nor a helper of it.
    void waitTillWorkersSettle() override;
    /// The queue as its tasks know it (see HXTaskPrivate::Listing).
    const HXTaskStateChangingInternal* identityAsListener() const { return this; }
    /// The queue's identity in a thread's hand-off scopes and in the
    /// manager's registry.
    const HXRegisteredQueue* identity() const { return this; }
    /// True when nothing is listed, claimed and unaccounted, or pending.
    bool isIdle() const { return pool->work().isIdle(); }

    /// True in a child of fork() for a queue made before the fork: its
    /// workers and its monitor do not exist in this process. Such a queue
    /// refuses work, its waits (and waits for the tasks attached to it)
    /// return at once, a task of it that becomes ready is not handed off,
    /// and destroying it destroys nothing (see HXTaskQueue's destructor).
    bool inherited() const { return generation != HXPlatform::forkGeneration(); }
    /// Called by the destructor of an inherited queue's public object: this
    /// object holds itself and is never destroyed, since that would join
    /// threads the process does not have and destroy conditions that still
    /// count their waiters. Its memory is left to the process's end.
    void keepInherited(std::shared_ptr<HXTaskQueuePrivate> self) { inheritedHold = std::move(self); }

    /// Starts the workers and the monitor; called once, by HXTaskQueue's
    /// constructor.
    void start(int count);

    int workerCount() const { return pool->size(); }
    /// The pool; constant once started.
    const std::shared_ptr<HXWorkerPool>& workerPool() const { return pool; }

    const HXQualityOfService qualityOfService;
    const std::uint32_t generation = HXPlatform::forkGeneration(); // of the process that made the queue
    const std::shared_ptr<HXTaskQueueManager> manager;

private:
    class HandOff;
    friend class HandOff;
    class FunctionHandOff;
    friend class FunctionHandOff;

    static void performSlot(HXWorkItem* item, bool run) noexcept;
    /// Claims and runs the task of a hand-off, on the thread that took it.
    void runHandOff(std::shared_ptr<HXTask::HXTaskPrivate> task);
    void monitorLoop();
    /// Counts a piece of work in, holding the queue for it (see
    /// HXOutstandingWork). False if `owner` has no owner left (it is being
    /// destroyed); the piece is then counted out again.
    bool countIn(HXTaskQueue& owner);
    /// Counts a piece of work out; returns the queue's hold of itself if
    /// that made the queue idle, for the caller to drop once it no longer
    /// touches the queue (it may be the last reference).
    std::shared_ptr<void> countOut() { return pool->work().countOut(); }

    std::shared_ptr<HXWorkerPool> pool; // set once by start(); then constant
    HXOwnedThread monitorThread;        // started by start(), ended by the destructor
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
        return std::static_pointer_cast<HXTaskQueue>(queue.pool->work().takeHold());
    }
    /// The holds of queues that addTask gives back, any of which may be a
    /// queue's last reference: the queue the task leaves (it had been added
    /// to another one before), and this queue's when the task is taken back.
    struct LeftQueue {
        std::shared_ptr<void> previousHold;
        std::shared_ptr<void> ownHold;
    };
    /// HXTaskQueue::addTask, handing the references to the queue the task
    /// leaves to `left` instead of dropping them. Destroying a queue joins
    /// its workers: a caller that holds something a worker may wait for (a
    /// dispatch holding its global queue's use, which a shutdown on a worker
    /// waits for) destroys `left` only after letting go of it.
    static bool addTask(HXTaskQueue& queue, const std::shared_ptr<HXTask>& task, LeftQueue& left);
};

} // namespace Corvane::Halvern::Foundation
