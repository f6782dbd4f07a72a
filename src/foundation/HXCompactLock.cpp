#include "HXCompactLock.h"

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "foundation/HXAdaptiveLock.h"

namespace Corvane::Halvern::Foundation {

namespace {

// Where threads wait for a contended lock. Shared by all locks: most locks
// are never contended, and a lock of its own would cost every one of them a
// mutex and a condition. Locks that share a pair wake each other's waiters
// now and then, who find their lock still held and park again.
//
// A pair's mutex is a leaf: nothing else is locked while it is held, and it
// is held only to test a lock's state and to wait, or (by a release) to
// lock and unlock it before notifying.
struct Parking {
    std::mutex mutex;
    std::condition_variable condition;
};

constexpr std::size_t parkingCount = 64;

Parking& parkingOf(const void* address) {
    // Never destroyed: a lock may be released by a thread that outlives
    // static destruction (a detached worker at process exit).
    static Parking* const table = new Parking[parkingCount];
    const std::uint64_t bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(address));
    return table[static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ull) >> 58) % parkingCount];
}

} // namespace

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
    // another thread still waits, so its release wakes the pair: a release
    // never leaves a parked thread behind, at the price of a spare
    // notification now and then.
    Parking& parking = parkingOf(this);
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
    Parking& parking = parkingOf(address);
    { std::lock_guard<std::mutex> lock(parking.mutex); }
    parking.condition.notify_all();
}

} // namespace Corvane::Halvern::Foundation
