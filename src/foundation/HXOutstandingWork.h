#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "foundation/HXCompactLock.h"

namespace Corvane::Halvern::Foundation {

/// The work a queue still has (tasks listed, tasks claimed and not yet
/// accounted, functions not yet run), the waiters for the queue's idleness,
/// and the queue's hold of itself while any work is outstanding.
///
/// Ownership: a member of the queue's pool, which every thread that runs
/// the queue's work holds; so a thread that counts a piece out may still
/// touch this object after another thread's count made the queue idle and
/// let the queue go. The hold (`ownerHold`) owns the queue's public object
/// while work is outstanding: a cycle that the return to idle breaks.
///
/// Counts: `added` rises with every piece that comes, `finished` with every
/// piece that goes; the queue is idle when they are equal. Only posters
/// write `added` and only finishers `finished`, each on its own line, so a
/// submitter and a worker do not take one line from each other per piece.
/// A finisher reads `added` only when `finished` has caught up with the last
/// value it saw there (`addedSeen`), and only the one whose count makes them
/// equal goes on to wake the waiters and drop the hold.
///
/// Handshakes (all sequentially consistent): a waiter raises `waiterCount`
/// under `mutex` and then reads the counts; the finisher that makes them
/// equal reads `waiterCount` and takes `mutex` before it notifies. A poster
/// raises `added` and then reads `holdPresent`; the finisher dropping the
/// hold clears `holdPresent` and then reads `added` again, keeping the hold
/// if it rose. A poster that finds the flag clear takes the hold under
/// `holdMutex` unless it is there or the queue has become idle meanwhile
/// (its piece has run).
///
/// Locks: `holdMutex` (compact, a leaf) guards `ownerHold`; `mutex` only
/// pairs with `condition`. Neither is held while the other is taken, nor
/// while the hold is dropped. A caller must not wait for idleness from a
/// thread whose own work keeps the queue busy.
class HXOutstandingWork {
public:
    /// Makes the hold of the owner: an owning pointer to it, or empty if it
    /// is being destroyed. Called with `holdMutex` held.
    using HoldMaker = std::shared_ptr<void> (*)(void* owner);

    HXOutstandingWork() = default;
    HXOutstandingWork(const HXOutstandingWork&) = delete;
    HXOutstandingWork& operator=(const HXOutstandingWork&) = delete;

    /// Counts a piece in and makes sure the owner is held for it. False if
    /// the hold was needed and `makeHold(owner)` gave none (the owner is
    /// being destroyed): the piece is counted all the same, and the caller
    /// counts it out again.
    bool countIn(HoldMaker makeHold, void* owner);

    /// Counts a piece out; wakes the waiters if that made the queue idle,
    /// and then returns the owner's hold, which the caller drops once it no
    /// longer touches the owner (it may be the last reference).
    std::shared_ptr<void> countOut();

    bool isIdle() const noexcept {
        const std::uint64_t done = finished.load(std::memory_order_seq_cst);
        return done == added.load(std::memory_order_seq_cst);
    }

    /// Blocks until the queue is idle; marked blocked for the pool of the
    /// calling thread (HXLibraryThread::Blocked).
    void waitIdle();

    /// Takes the hold away (empty if there is none), for a test that has to
    /// reach the destructor of a queue that still counts work.
    std::shared_ptr<void> takeHold();

private:
    alignas(64) std::atomic<std::uint64_t> added{0};
    alignas(64) std::atomic<std::uint64_t> finished{0};
    // A value `added` had when a finisher last read it; never above `added`.
    std::atomic<std::uint64_t> addedSeen{0};
    alignas(64) std::atomic<bool> holdPresent{false}; // mirrors ownerHold; written under holdMutex
    std::atomic<int> waiterCount{0};
    HXCompactLock holdMutex;
    std::shared_ptr<void> ownerHold; // guarded by holdMutex
    alignas(64) std::mutex mutex;
    std::condition_variable condition; // notified when the queue becomes idle, with `mutex`
};

} // namespace Corvane::Halvern::Foundation
