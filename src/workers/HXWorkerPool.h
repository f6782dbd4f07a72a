#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "HXQualityOfService.h"
#include "foundation/HXEventCount.h"
#include "foundation/HXLibraryThread.h"
#include "foundation/HXOutstandingWork.h"
#include "foundation/HXOwnedThread.h"
#include "foundation/HXWorkItem.h"
#include "workers/HXReadyQueue.h"

namespace Corvane::Halvern::Foundation {

/// The threads of one task queue and the ready work they share: a fixed
/// number of worker threads that take items, oldest first, from one ready
/// queue, and sleep on one event count when there is nothing to take.
///
/// An item goes to whichever thread reaches it first. The one exception is
/// a worker's continuation: the first task released by the end of the task
/// a worker has just run may become that worker's next item without going
/// through the ready queue, when nothing older is ready (so the order of
/// ready work is kept). A worker about to block in a wait of the library
/// publishes its continuation first; the monitor publishes one that stays
/// put for a whole period (its worker is held up outside the library).
///
/// Rescue: the pool counts its threads that are not blocked in a wait of
/// the library (`active`: workers and helpers, asleep or busy). When that
/// count falls to zero while ready work waits, the thread that blocked last
/// (or the thread that pushed the work, if it came later) asks the queue's
/// monitor for a helper at once; the monitor's periodic pass asks again as a
/// fallback. A helper runs ready items, on a thread of its own, while no
/// other thread of the pool is free.
///
/// Ownership: made by start() and held by the queue's private object, by
/// every worker thread and by every helper running its items, so it
/// outlives the queue when the queue is torn down on one of its own
/// threads. Items are owned by whoever holds them: the ready queue or a
/// continuation slot from push() until a thread takes them, then that
/// thread, which performs them (running or discarding, which releases).
///
/// Locks: the ready queue's lock (links only), the event count's mutex,
/// `rescueMutex` (the monitor's wake-up) and each worker's `controlMutex`
/// (its control messages) are leaves, held for a few instructions, never
/// while an item runs and never two at once.
///
/// A caller must not push after stop() has begun, nor call settle() or
/// stop() from inside an item of this pool on one of its helpers.
class HXWorkerPool final : public HXLibraryThread::BlockingObserver {
public:
    /// A piece of work (see HXWorkItem).
    using Item = HXWorkItem;

    /// Starts `count` (at least 1) workers at the priority of the class.
    /// If a thread cannot be started, the ones started are stopped and
    /// joined and the std::system_error passes to the caller.
    static std::shared_ptr<HXWorkerPool> start(HXQualityOfService qualityOfService, int count);

    explicit HXWorkerPool(int count);
    ~HXWorkerPool();
    HXWorkerPool(const HXWorkerPool&) = delete;
    HXWorkerPool& operator=(const HXWorkerPool&) = delete;

    /// Appends ready work; any thread. Wakes a sleeping worker if no worker
    /// is watching for work, or asks for a rescue if every thread of the
    /// pool is blocked.
    void push(Item* item);

    /// Makes `item` the calling thread's continuation instead of pushing it,
    /// if the calling thread is a worker of this pool ending the task its
    /// hand-off runs (HXLibraryThread::takeContinuation), its slot is free
    /// and nothing is ready. False, taking nothing, otherwise.
    bool offerContinuation(Item* item) noexcept;

    /// Stops the pool: every worker runs what is ready, then ends and is
    /// joined; a worker that is the calling thread is left to end by itself
    /// after the item it is in. Items taken after that are dropped unrun.
    /// Called once, by the owner of the pool, before it goes.
    void stop();

    /// Blocks until every worker has come back from what it was doing when
    /// the call began (to take its next item or to sleep). Only a worker's
    /// own thread counts as its return. The caller must not be one of the
    /// pool's threads.
    void settle();

    /// True when every thread of the pool is blocked in a wait of the
    /// library while ready work waits.
    bool needsRescue() const noexcept {
        return active.load(std::memory_order_seq_cst) == 0 && !ready.looksEmpty();
    }
    /// For the monitor: waits until a rescue is asked for or `period` has
    /// passed (`requested` says which); false once stopMonitor() was called.
    bool waitForRescueRequest(std::chrono::milliseconds period, bool& requested);
    /// Ends every waitForRescueRequest(), now and later, and sends the
    /// spare helpers away.
    void stopMonitor();
    /// For the monitor: hands the rescue to a spare helper, if one waits, or
    /// finds a spare called for it already and not up yet. False if neither
    /// (the monitor starts a helper thread then).
    bool wakeSpareHelper();
    /// For the monitor, right after a rescue was asked for: true if no
    /// spare helper waits uncalled or is being started, and marks one as
    /// being started: the monitor then starts a helper thread ahead of the
    /// next rescue (a pool that needed one will likely need another soon: a
    /// cascade of nested waits), so that it costs a wake-up instead of a
    /// thread start.
    /// cancelSpareStart() if the thread could not be started.
    bool claimSpareStart();
    void cancelSpareStart();
    /// Sends the spare helpers away (they end their threads); a shutdown
    /// does it before it joins the helpers.
    void dismissSpareHelpers();
    /// Runs ready items as a helper while no other thread of the pool is
    /// free (gives up at once if one is), on the calling thread.
    void runAsHelper();
    /// The body of a helper thread: runs ready items while no other thread
    /// of the pool is free, then waits as a spare for the next rescue for a
    /// while (`spareLimit` spares per pool at most), and ends.
    /// `startedAsSpare`: started after a claimSpareStart().
    void serveAsHelper(bool startedAsSpare);
    /// For the monitor's pass: pushes every continuation that has stayed in
    /// its slot since the previous pass. Only the monitor thread calls it.
    void publishStuckContinuations();

    /// The work the pool's queue has outstanding: counted here, where every
    /// thread that finishes a piece can still reach it after the queue went.
    HXOutstandingWork& work() noexcept { return outstanding; }

    int size() const noexcept { return static_cast<int>(workers.size()); }
    /// The id of worker `index`'s thread.
    std::thread::id threadId(std::size_t index) const { return workers[index]->id; }

    void blockingBegins() noexcept override;
    void blockingEnds() noexcept override;

private:
    struct alignas(64) Worker {
        HXOwnedThread thread;
        std::thread::id id;                          // constant once started
        std::atomic<Item*> continuation{nullptr};    // this worker's next item, if any
        Item* continuationSeen = nullptr;            // the monitor's last look; used by the monitor only
        std::atomic<bool> controlPending{false};     // control non-empty; written under controlMutex
        std::mutex controlMutex;
        std::vector<std::function<void()>> control; // guarded by controlMutex
    };

    static void workerMain(std::shared_ptr<HXWorkerPool> pool, Worker* worker, HXQualityOfService qualityOfService);
    void runLoop(Worker& worker);
    /// Waits for work: watches for a while (taking an item that comes, which
    /// it returns), then sleeps; returns null when there may be work, a
    /// control message, or the pool stops.
    Item* idle(Worker& worker);
    /// Sleeps with the announcement `key` unless there is something for the
    /// worker now; true if it slept.
    bool sleepUnlessWork(Worker& worker, HXEventCount::Key key);
    /// Right after a sleep: takes a ready item unless a control message or
    /// the continuation comes first, and wakes another sleeper if more work
    /// waits behind it with nobody watching.
    Item* takeAfterWakeUp(Worker& worker);
    bool hasWorkFor(const Worker& worker) const noexcept {
        return !ready.looksEmpty() || worker.controlPending.load(std::memory_order_seq_cst) ||
               worker.continuation.load(std::memory_order_seq_cst) != nullptr ||
               stopping.load(std::memory_order_seq_cst);
    }
    void perform(Item* item) noexcept;
    void runControl(Worker& worker);
    /// Wakes a sleeper for work that no watching worker will take.
    void wakeForReadyWork();
    void requestRescue();
    /// The calling thread's worker record, if it is a worker of this pool.
    Worker* callingWorker() const noexcept;

    std::vector<std::unique_ptr<Worker>> workers; // complete once start() returns; then constant
    const int watchersAtMost; // workers that watch for work before sleeping, at once

    HXOutstandingWork outstanding;
    HXReadyQueue ready;
    HXEventCount sleepers;
    alignas(64) std::atomic<int> watching{0}; // workers watching for work right now
    alignas(64) std::atomic<int> active;      // threads not blocked in a wait of the library
    std::atomic<bool> stopping{false};
    std::atomic<bool> ownerGone{false};       // set at the end of stop(): items are dropped from then on

    std::mutex rescueMutex;
    std::condition_variable rescueWake;       // the monitor waits on it, with rescueMutex
    bool rescueWanted = false;                // guarded by rescueMutex
    bool monitorStopped = false;              // guarded by rescueMutex
    std::condition_variable spareWake;        // spare helpers wait on it, with rescueMutex
    int spareHelpers = 0;                     // helpers waiting as spares; guarded by rescueMutex
    int spareCalls = 0;                       // rescues handed to spares, not yet taken; guarded by rescueMutex
    std::uint64_t spareDismissals = 0;        // raised to send every spare away; guarded by rescueMutex
    // Spares a pool keeps, waiting or starting: one covers a cascade of
    // nested waits as long as the next is started while it helps.
    static constexpr int spareLimit = 1;
    int spareStarting = 0;                    // spares' threads started, not parked yet; guarded by rescueMutex

};

} // namespace Corvane::Halvern::Foundation
