#include "foundation/HXCompactLock.h"

#include <mutex>

#include "foundation/HXSpinWait.h"
#include "foundation/HXWaitStripe.h"

namespace Corvane::Halvern::Foundation {

void HXCompactLock::lockContended() {
    // The holder of a lock like this lets go within instructions: waiting
    // for that is far cheaper than a sleep and a wake-up. Only reads while
    // it is held, so the waiting threads do not take the line from the
    // holder.
    for (int attempt = 0; attempt < 100; ++attempt) {
        CRVHX_CPU_RELAX();
        std::uint8_t expected = free;
        if (state.load(std::memory_order_relaxed) == free &&
            state.compare_exchange_weak(expected, held, std::memory_order_acquire, std::memory_order_relaxed)) {
            return;
        }
    }
    // Parked. From here the lock is taken marked contended, whether or not
    // another thread still waits, so its release wakes the stripe: a release
    // never leaves a parked thread behind, at the price of a spare
    // notification now and then.
    // Locks share the parking stripes (HXWaitStripe::ofLock): most are never
    // contended, and a mutex and condition of their own would cost each of
    // them far more than its byte. Locks that share a stripe wake each
    // other's waiters now and then, who find their lock still held and
    // park again.
    HXWaitStripe& parking = HXWaitStripe::ofLock(this);
    while (state.exchange(contended, std::memory_order_acquire) != free) {
        std::unique_lock<std::mutex> lock(parking.mutex);
        // The release lets go first and then takes this mutex to notify: if
        // it let go before this test, the test sees it (the mutex orders
        // the two); if after, it cannot notify before this thread waits.
        if (state.load(std::memory_order_relaxed) == contended) {
            parking.condition.wait(lock);
        }
    }
}

void HXCompactLock::wakeParked(const void* address) {
    HXWaitStripe::ofLock(address).wakeAll();
}

} // namespace Corvane::Halvern::Foundation
