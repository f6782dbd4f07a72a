#include "foundation/HXOutstandingWork.h"

#include "foundation/HXLibraryThread.h"

namespace Corvane::Halvern::Foundation {

bool HXOutstandingWork::countIn(HoldMaker makeHold, void* owner) {
    added.fetch_add(1, std::memory_order_seq_cst);
    if (holdPresent.load(std::memory_order_seq_cst)) {
        return true;
    }
    std::lock_guard<HXCompactLock> lock(holdMutex);
    if (ownerHold || isIdle()) {
        return true;
    }
    ownerHold = makeHold(owner);
    if (!ownerHold) {
        return false;
    }
    holdPresent.store(true, std::memory_order_seq_cst);
    return true;
}

std::shared_ptr<void> HXOutstandingWork::countOut() {
    const std::uint64_t done = finished.fetch_add(1, std::memory_order_seq_cst) + 1;
    if (done < addedSeen.load(std::memory_order_relaxed)) {
        return std::shared_ptr<void>(); // more was added: its last piece decides
    }
    const std::uint64_t now = added.load(std::memory_order_seq_cst);
    if (done != now) {
        addedSeen.store(now, std::memory_order_relaxed);
        return std::shared_ptr<void>();
    }
    if (waiterCount.load(std::memory_order_seq_cst) != 0) {
        // A waiter that raised waiterCount holds `mutex` until it waits:
        // taking it here means the notification cannot come before the wait.
        { std::lock_guard<std::mutex> lock(mutex); }
        condition.notify_all();
    }
    std::lock_guard<HXCompactLock> lock(holdMutex);
    if (!ownerHold) {
        return std::shared_ptr<void>();
    }
    // A poster that came in between keeps the hold: it is not idle any more,
    // or it rises before `holdPresent` is cleared (found again below), or it
    // finds the flag cleared and waits for this lock to take a hold anew.
    const std::uint64_t finishedNow = finished.load(std::memory_order_seq_cst);
    const std::uint64_t addedNow = added.load(std::memory_order_seq_cst);
    if (finishedNow != addedNow) {
        return std::shared_ptr<void>();
    }
    holdPresent.store(false, std::memory_order_seq_cst);
    if (added.load(std::memory_order_seq_cst) != addedNow) {
        holdPresent.store(true, std::memory_order_seq_cst);
        return std::shared_ptr<void>();
    }
    return std::move(ownerHold);
}

void HXOutstandingWork::waitIdle() {
    if (isIdle()) {
        return;
    }
    // Counted as blocked before `mutex` is taken: what the pool does then
    // may take a compact lock, which parks on a wait stripe.
    HXLibraryThread::Blocked blocked;
    std::unique_lock<std::mutex> lock(mutex);
    waiterCount.fetch_add(1, std::memory_order_seq_cst);
    condition.wait(lock, [this] { return isIdle(); });
    waiterCount.fetch_sub(1, std::memory_order_seq_cst);
}

std::shared_ptr<void> HXOutstandingWork::takeHold() {
    std::lock_guard<HXCompactLock> lock(holdMutex);
    holdPresent.store(false, std::memory_order_seq_cst);
    return std::move(ownerHold);
}

} // namespace Corvane::Halvern::Foundation
