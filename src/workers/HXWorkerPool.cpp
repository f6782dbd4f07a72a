#include "workers/HXWorkerPool.h"

#include <system_error>

#include "foundation/HXSpinWait.h"
#include "foundation/HXPlatform.h"
#include "foundation/HXThreadLocal.h"

namespace Corvane::Halvern::Foundation {

namespace {
// How long an idle worker watches the ready queue before it sleeps: a
// stream of short work keeps coming within that, and a sleep and a wake-up
// cost a system call each (see docs/design.md for the measurement).
constexpr std::chrono::microseconds watchBudget{50};

// The calling worker thread's record in its pool (that pool is
// HXLibraryThread::workerPool()); null on every other thread.
CRVHX_THREAD_LOCAL void* ownWorker = nullptr;

int watcherLimit(int count) {
    // Every watcher races for each new item; a few keep a stream of short
    // work from waiting for wake-ups, more only move its cache lines about.
    const int quarter = (count + 2) / 4;
    return quarter > 2 ? quarter : (count < 2 ? count : 2);
}

// Counts down the workers a settle() waits for.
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
} // namespace

HXWorkerPool::HXWorkerPool(int count, void* context)
    : watchersAtMost(watcherLimit(count)), active(count), context(context) {}

HXWorkerPool::~HXWorkerPool() = default;

std::shared_ptr<HXWorkerPool> HXWorkerPool::start(HXQualityOfService qualityOfService, int count, void* context) {
    auto pool = std::make_shared<HXWorkerPool>(count, context);
    pool->workers.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        pool->workers.push_back(std::make_unique<Worker>());
    }
    try {
        for (const std::unique_ptr<Worker>& worker : pool->workers) {
            worker->thread = HXOwnedThread([pool, record = worker.get(), qualityOfService] {
                workerMain(pool, record, qualityOfService);
            });
            worker->id = worker->thread.id();
        }
    } catch (...) {
        pool->stop();
        throw;
    }
    return pool;
}

void HXWorkerPool::workerMain(std::shared_ptr<HXWorkerPool> pool, Worker* worker, HXQualityOfService qualityOfService) {
    // Before the first item: a priority set from outside later could come
    // too late for it.
    HXPlatform::setCurrentThreadPriority(qualityOfService);
    HXLibraryThread::setWorkerPool(pool.get());
    HXLibraryThread::setBlockingObserver(pool.get());
    ownWorker = worker;
    pool->runLoop(*worker);
    HXLibraryThread::setBlockingObserver(nullptr);
    HXLibraryThread::setWorkerPool(nullptr);
    ownWorker = nullptr;
    // `pool` goes last, on this thread: the pool may outlive its queue.
}

HXWorkerPool::Worker* HXWorkerPool::callingWorker() const noexcept {
    return HXLibraryThread::workerPool() == this ? static_cast<Worker*>(ownWorker) : nullptr;
}

void HXWorkerPool::runLoop(Worker& worker) {
    // Whether the worker comes back from sleeping, not from an item.
    bool woken = false;
    for (;;) {
        if (worker.controlPending.load(std::memory_order_acquire)) {
            runControl(worker);
        }
        Item* item = nullptr;
        if (worker.continuation.load(std::memory_order_relaxed) != nullptr) {
            item = worker.continuation.exchange(nullptr, std::memory_order_acquire);
        }
        if (item == nullptr) {
            item = static_cast<Item*>(ready.tryPop());
            if (item != nullptr && woken) {
                // Woken for work: more of it may be ready, and the thread
                // that woke this one woke nobody else for it.
                wakeForReadyWork();
            }
        }
        woken = false;
        if (item == nullptr && !stopping.load(std::memory_order_seq_cst)) {
            item = idle(worker);
            woken = item == nullptr;
        }
        if (item != nullptr) {
            perform(item);
            continue;
        }
        if (stopping.load(std::memory_order_seq_cst)) {
            // Everything ready has run (the other workers may still be
            // running the last of it), and no control message waits.
            if (ready.looksEmpty() && !worker.controlPending.load(std::memory_order_seq_cst) &&
                worker.continuation.load(std::memory_order_seq_cst) == nullptr) {
                return;
            }
        }
    }
}

void HXWorkerPool::perform(Item* item) noexcept {
    item->perform(item, context, !ownerGone.load(std::memory_order_acquire));
}

HXWorkerPool::Item* HXWorkerPool::idle(Worker& worker) {
    // A watcher stays counted until it has taken an item: the others keep
    // watching, and a pusher that sees any of them counted wakes nobody.
    if (watching.load(std::memory_order_relaxed) < watchersAtMost) {
        watching.fetch_add(1, std::memory_order_seq_cst);
        Item* taken = nullptr;
        const bool found = watchFor(watchBudget, [this, &worker, &taken] {
            // tryPop() on an empty queue only reads the claim index and the
            // cell it names (no line the pushers write until they publish).
            taken = static_cast<Item*>(ready.tryPop());
            if (taken != nullptr) {
                return true;
            }
            return worker.controlPending.load(std::memory_order_relaxed) ||
                   worker.continuation.load(std::memory_order_relaxed) != nullptr ||
                   stopping.load(std::memory_order_relaxed);
        });
        if (found) {
            // The last watcher to leave for work, leaving more behind it,
            // wakes a sleeper to take it: so the pool wakes up one worker at
            // a time, as far as its work keeps them busy, and the pusher of
            // a stream finds a watcher and pays for no wake-up. With nothing
            // left behind, the next push finds no watcher and wakes one.
            if (watching.fetch_sub(1, std::memory_order_seq_cst) == 1 && taken != nullptr &&
                !ready.looksEmpty() && sleepers.waiters() != 0) {
                sleepers.notifyOne();
            }
            return taken;
        }
        // Announced as a sleeper before it stops counting as a watcher: a
        // pusher that finds no watcher then finds the sleeper (see push).
        const HXEventCount::Key key = sleepers.prepareWait();
        watching.fetch_sub(1, std::memory_order_seq_cst);
        return sleepUnlessWork(worker, key) ? takeAfterWakeUp(worker) : nullptr;
    }
    if (!ready.looksEmpty()) {
        return nullptr; // the caller takes it
    }
    return sleepUnlessWork(worker, sleepers.prepareWait()) ? takeAfterWakeUp(worker) : nullptr;
}

HXWorkerPool::Item* HXWorkerPool::takeAfterWakeUp(Worker& worker) {
    if (worker.controlPending.load(std::memory_order_relaxed) ||
        worker.continuation.load(std::memory_order_relaxed) != nullptr) {
        return nullptr;
    }
    Item* const item = static_cast<Item*>(ready.tryPop());
    // Woken for work that is still piling up: the wake-up is passed on, so
    // the pool's threads come up one after another as fast as they wake,
    // and the pushers pay for none of it.
    if (item != nullptr && !ready.looksEmpty() && watching.load(std::memory_order_seq_cst) == 0) {
        sleepers.notifyOne();
    }
    return item;
}

bool HXWorkerPool::sleepUnlessWork(Worker& worker, HXEventCount::Key key) {
    if (hasWorkFor(worker)) {
        sleepers.cancelWait();
        return false;
    }
    sleepers.commitWait(key);
    return true;
}

void HXWorkerPool::wakeForReadyWork() {
    // A watcher takes the work by itself; a sleeper needs waking; with
    // every thread blocked, only a helper can take it. Looked at in the
    // order of how rarely each changes.
    if (sleepers.waiters() != 0) {
        if (watching.load(std::memory_order_seq_cst) == 0) {
            sleepers.notifyOne();
        }
    } else if (active.load(std::memory_order_seq_cst) == 0 && !ready.looksEmpty()) {
        requestRescue();
    }
}

void HXWorkerPool::push(Item* item) {
    ready.push(item);
    wakeForReadyWork();
}

void HXWorkerPool::pushBurst(Item* const* items, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        ready.push(items[i]);
    }
    // The items are pushed (sequentially consistent) before the sleepers
    // are looked at, as in wakeForReadyWork. Sleepers woken for nothing
    // find the ready queue empty and sleep again.
    if (count > 1 && sleepers.waiters() != 0 &&
        count > static_cast<std::size_t>(watching.load(std::memory_order_seq_cst))) {
        sleepers.notifyAll();
    } else if (count != 0) {
        wakeForReadyWork();
    }
}

bool HXWorkerPool::offerContinuation(Item* item) noexcept {
    Worker* const worker = callingWorker();
    if (worker == nullptr || worker->continuation.load(std::memory_order_relaxed) != nullptr ||
        !ready.looksEmpty() || !HXLibraryThread::takeContinuation()) {
        return false;
    }
    worker->continuation.store(item, std::memory_order_release);
    return true;
}

void HXWorkerPool::blockingBegins() noexcept {
    // Nobody else can take this thread's continuation while it is blocked.
    if (Worker* const worker = callingWorker()) {
        if (Item* const kept = worker->continuation.exchange(nullptr, std::memory_order_acq_rel)) {
            ready.push(kept);
            wakeForReadyWork();
        }
    }
    if (active.fetch_sub(1, std::memory_order_seq_cst) == 1 && !ready.looksEmpty()) {
        requestRescue();
    }
}

void HXWorkerPool::blockingEnds() noexcept { active.fetch_add(1, std::memory_order_seq_cst); }

void HXWorkerPool::requestRescue() {
    // A spare helper is called here and now, one wake-up instead of two (the
    // monitor's, then the spare's); the monitor is told all the same, to
    // start the next spare, or a helper if no spare waits.
    bool spareCalled = false;
    {
        std::lock_guard<std::mutex> lock(rescueMutex);
        rescueWanted = true;
        if (spareHelpers > spareCalls) {
            ++spareCalls;
            spareCalled = true;
        }
    }
    if (spareCalled) {
        spareWake.notify_one();
    }
    rescueWake.notify_one();
}

bool HXWorkerPool::waitForRescueRequest(std::chrono::milliseconds period, bool& requested) {
    std::unique_lock<std::mutex> lock(rescueMutex);
    rescueWake.wait_for(lock, period, [this] { return rescueWanted || monitorStopped; });
    requested = rescueWanted;
    rescueWanted = false;
    return !monitorStopped;
}

void HXWorkerPool::stopMonitor() {
    {
        std::lock_guard<std::mutex> lock(rescueMutex);
        monitorStopped = true;
        ++spareDismissals;
    }
    rescueWake.notify_all();
    spareWake.notify_all();
}

bool HXWorkerPool::wakeSpareHelper() {
    {
        std::lock_guard<std::mutex> lock(rescueMutex);
        if (spareCalls > 0) {
            return true; // called already (by requestRescue), not up yet
        }
        if (spareHelpers == 0) {
            return false;
        }
        ++spareCalls;
    }
    spareWake.notify_one();
    return true;
}

bool HXWorkerPool::claimSpareStart() {
    std::lock_guard<std::mutex> lock(rescueMutex);
    if (monitorStopped || spareHelpers - spareCalls + spareStarting >= spareLimit) {
        return false;
    }
    ++spareStarting;
    return true;
}

void HXWorkerPool::cancelSpareStart() {
    std::lock_guard<std::mutex> lock(rescueMutex);
    --spareStarting;
}

void HXWorkerPool::dismissSpareHelpers() {
    {
        std::lock_guard<std::mutex> lock(rescueMutex);
        ++spareDismissals;
    }
    spareWake.notify_all();
}

void HXWorkerPool::serveAsHelper(bool startedAsSpare) {
    // How long a spare waits for a rescue before its thread ends: long
    // enough to cover a cascade of nested waits, short enough that an idle
    // pool keeps no extra thread for long.
    constexpr std::chrono::milliseconds sparePatience{200};
    // Started for a rescue; or as a spare, which stops counting as starting
    // at once: should it help right away and block there, the monitor may
    // start the next spare meanwhile.
    bool called = true;
    if (startedAsSpare) {
        std::lock_guard<std::mutex> lock(rescueMutex);
        --spareStarting;
        called = needsRescue();
    }
    for (;;) {
        if (called) {
            runAsHelper();
        }
        std::unique_lock<std::mutex> lock(rescueMutex);
        if (monitorStopped || spareHelpers >= spareLimit) {
            return;
        }
        ++spareHelpers;
        const std::uint64_t dismissals = spareDismissals;
        const bool woken = spareWake.wait_for(lock, sparePatience, [this, dismissals] {
            return spareCalls > 0 || spareDismissals != dismissals;
        });
        --spareHelpers;
        // A rescue handed over is served even by a spare sent away
        // meanwhile: the monitor counted on it.
        (void)woken;
        called = spareCalls > 0;
        if (!called) {
            return;
        }
        --spareCalls;
    }
}

void HXWorkerPool::runAsHelper() {
    HXLibraryThread::setBlockingObserver(this);
    // Counted as a thread of the pool while it helps; gives up at once if
    // some other thread came free since the rescue was asked for.
    if (active.fetch_add(1, std::memory_order_seq_cst) == 0) {
        while (Item* item = static_cast<Item*>(ready.tryPop())) {
            perform(item);
            if (active.load(std::memory_order_seq_cst) > 1) {
                break; // another thread is free: it takes what is left
            }
        }
    }
    HXLibraryThread::setBlockingObserver(nullptr);
    if (active.fetch_sub(1, std::memory_order_seq_cst) == 1 && !ready.looksEmpty()) {
        requestRescue();
    }
}

void HXWorkerPool::publishStuckContinuations() {
    for (const std::unique_ptr<Worker>& worker : workers) {
        Item* seen = worker->continuation.load(std::memory_order_acquire);
        if (seen != nullptr && seen == worker->continuationSeen &&
            worker->continuation.compare_exchange_strong(seen, nullptr, std::memory_order_acq_rel)) {
            ready.push(seen);
            wakeForReadyWork();
            seen = nullptr;
        }
        worker->continuationSeen = seen;
    }
}

void HXWorkerPool::runControl(Worker& worker) {
    std::vector<std::function<void()>> messages;
    {
        std::lock_guard<std::mutex> lock(worker.controlMutex);
        messages.swap(worker.control);
        worker.controlPending.store(false, std::memory_order_release);
    }
    for (std::function<void()>& message : messages) {
        message();
    }
}

void HXWorkerPool::settle() {
    auto latch = std::make_shared<SettleLatch>();
    latch->left = workers.size();
    for (const std::unique_ptr<Worker>& worker : workers) {
        std::lock_guard<std::mutex> lock(worker->controlMutex);
        worker->control.emplace_back([latch] { latch->countDown(); });
        worker->controlPending.store(true, std::memory_order_seq_cst);
    }
    sleepers.notifyAll();
    HXLibraryThread::Blocked blocked;
    std::unique_lock<std::mutex> lock(latch->mutex);
    latch->condition.wait(lock, [&latch] { return latch->left == 0; });
}

void HXWorkerPool::stop() {
    stopping.store(true, std::memory_order_seq_cst);
    sleepers.notifyAll();
    const std::thread::id self = std::this_thread::get_id();
    for (const std::unique_ptr<Worker>& worker : workers) {
        if (!worker->thread.joinable()) {
            continue; // never started
        }
        if (worker->id == self) {
            // Torn down inside one of this worker's own items: a thread
            // cannot join itself. It ends by itself after that item.
            worker->thread.detach();
        } else {
            // Joined, or under the loader lock let go of once it has left
            // the library's code (HXOwnedThread).
            HXLibraryThread::Blocked blocked;
            worker->thread.end();
        }
    }
    ownerGone.store(true, std::memory_order_release);
}

} // namespace Corvane::Halvern::Foundation
