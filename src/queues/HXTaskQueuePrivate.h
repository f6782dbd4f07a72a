#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "HXSharedObject.h"
#include "HXTaskQueue.h"
#include "foundation/HXVisibility.h"
#include "tasks/HXTaskStateChanging.h"
#include "workers/HXWorker.h"

namespace Corvane::Halvern::Foundation {

class HXTaskQueueManager;

/// All state of one queue: its workers, the tasks listed and not yet claimed,
/// the count of claimed tasks not yet accounted, and the monitor.
///
/// Ownership: held by its HXTaskQueue's `d`, and for the length of one
/// hand-off by the hand-off function (which otherwise keeps only a weak
/// reference). It owns its workers, its monitor thread and every listed task.
/// A listed task's private object holds the HXTaskQueue in turn, so a queue
/// with a listed task stays alive until that task has run. So does the
/// hand-off of a function not yet run: it holds the HXTaskQueue from
/// addTask until its claim, although this object owns it (through the
/// workers' announcement log), a cycle that the claim breaks. The monitor and
/// its helpers hold no reference to it: the monitor is joined by the
/// destructor, and a helper holds only the workers it visits.
///
/// Locks: `mutex` guards tasks, listedCount, runningCount and waiterCount
/// (pendingFunctions is atomic; see there);
/// it is taken after the manager's mutex and before the waiting-thread set's
/// lock, and never held while calling into a task, posting to a worker or
/// notifying. `monitorMutex` only pairs with `monitorWake`.
class CRVHX_HIDDEN HXTaskQueue::HXTaskQueuePrivate : public HXSharedObject<HXTaskQueue::HXTaskQueuePrivate>,
                                                     public HXTaskStateChangingInternal {
public:
    HXTaskQueuePrivate(HXQualityOfService qualityOfService, std::shared_ptr<HXTaskQueueManager> manager);
    ~HXTaskQueuePrivate() override;

    /// Posts one hand-off function per worker for a task that became ready.
    /// Runs on the thread that made the task ready.
    void taskReadyToStart(const std::shared_ptr<HXTask::HXTaskPrivate>& task) override;

    /// Hands a function to the workers as a piece of work of its own,
    /// counted in pendingFunctions from now until it has run (see
    /// FunctionHandOff). `owner` is this queue's public object, held by the
    /// hand-off until the function has run, as a listed task holds its queue.
    void addFunction(std::shared_ptr<HXTaskQueue> owner, const std::function<void()>& function);

    /// Lists a task. A task is listed at most once: adding it again while it
    /// is listed here only announces it again. The caller (addTask) has taken
    /// it off any other queue first.
    void listTask(const std::shared_ptr<HXTask>& task);
    /// Takes the task off the list and counts it running; empty if the task
    /// is not listed.
    std::shared_ptr<HXTask> claimTask(const std::shared_ptr<HXTask::HXTaskPrivate>& task);
    /// Takes the task off the list without running it (the task moved to
    /// another queue).
    void unlistTask(HXTask::HXTaskPrivate* task);
    /// Counts a claimed task out and wakes the waiters if the queue is idle.
    void accountFinished();
    /// Blocks until the queue is idle.
    void waitTillIdle();
    /// True when nothing is listed or running.
    bool isIdle();

    /// Starts the monitor thread; called once `workers` is complete.
    void startMonitor();

    const HXQualityOfService qualityOfService;
    const std::shared_ptr<HXTaskQueueManager> manager;
    std::vector<std::shared_ptr<HXWorker>> workers; // complete before the monitor starts; then constant
    std::weak_ptr<HXTaskQueuePrivate> self;          // set once by HXTaskQueue's constructor; then constant
    const std::shared_ptr<HXWorker::Group> workerGroup; // shared by this queue's workers

private:
    class HandOff;
    friend class HandOff;
    class FunctionHandOff;
    friend class FunctionHandOff;

    /// Appends an announcement to the workers' log and wakes a worker if one
    /// is needed for it. Called after `untaken` counts it.
    void announce(std::shared_ptr<HXAnnouncement> announcement, int untaken, bool keptForThisThread);
    /// Wakes one sleeping worker, if any sleeps (the first found from a
    /// rotating start).
    void wakeOneWorker();

    static void handOff(const std::weak_ptr<HXTaskQueuePrivate>& queue,
                        const std::shared_ptr<HXTask::HXTaskPrivate>& task);
    void monitorLoop();
    bool idleLocked() const {
        return listedCount == 0 && runningCount <= 0 && pendingFunctions.load(std::memory_order_seq_cst) == 0;
    }
    /// Counts a function hand-off out; wakes the waiters if that made the
    /// queue idle.
    void accountFunctionFinished();
    /// Takes a task listed here off the list; returns the queue's reference.
    std::shared_ptr<HXTask> unlinkLocked(HXTask::HXTaskPrivate* task);

    std::vector<std::thread::id> workerThreadIds; // the monitor's copy; written only by the monitor thread
    std::atomic<std::size_t> nextWake{0};          // spreads wake-ups over the workers

    // The listed tasks, linked through their private objects' Listing (no
    // allocation per task; a claim finds its task in constant time, whatever
    // the order of announcement). Unordered.
    HXTask::HXTaskPrivate* listHead = nullptr;                 // guarded by mutex
    int listedCount = 0;                                       // guarded by mutex
    int runningCount = 0;                                      // guarded by mutex
    int waiterCount = 0;                                       // guarded by mutex
    // Function hand-offs added and not yet run, counted without the lock
    // (submitters would otherwise queue up on it). A waiter reads it under
    // `mutex`; whoever brings it to zero takes `mutex` before it looks for
    // waiters, so a waiter either saw it non-zero and is waiting by then, or
    // sees it zero.
    alignas(64) std::atomic<long> pendingFunctions{0};
    std::mutex mutex;
    std::condition_variable condition; // notified when the queue becomes idle

    std::atomic<bool> stopMonitor{false};
    std::mutex monitorMutex;
    std::condition_variable monitorWake; // lets the destructor end a monitor sleep early
    std::shared_ptr<std::thread> monitorThread;

    friend struct HXTaskQueueInternals;
};

/// The library's own access to a queue's private object.
struct HXTaskQueueInternals {
    static const std::shared_ptr<HXTaskQueue::HXTaskQueuePrivate>& privateOf(const HXTaskQueue& queue) {
        return queue.d;
    }
};

} // namespace Corvane::Halvern::Foundation
