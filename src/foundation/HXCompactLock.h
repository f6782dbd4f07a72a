#pragma once

#include <atomic>
#include <cstdint>

namespace Corvane::Halvern::Foundation {

/// A one-byte mutual-exclusion lock for the library's many small locks held
/// for a few instructions at a time: a task's state, a listener list, a
/// queue's hold of itself. Every task carries several of them, so
/// size and the uncontended path matter: taking and releasing it are one
/// atomic instruction each, inline, where a std::mutex is 40 bytes and two
/// calls into the threads library.
///
/// Under contention a thread retries briefly (the holder is about to let
/// go), then parks: it marks the lock contended and blocks on one of a small
/// set of mutex-and-condition pairs that the whole process shares, chosen by
/// the lock's address. The release that finds the lock marked wakes the
/// parked threads of that pair, which try again. So a holder that is not
/// running (a thread preempted, or of low priority) is waited for without
/// burning a processor. Not fair, not recursive; meets the standard's
/// Lockable requirements (std::lock_guard, std::unique_lock).
///
/// A caller must not destroy a lock while another thread may still lock it
/// (as for any mutex). It may destroy it right after its own unlock(): the
/// release reads nothing of the lock after it has let go.
class HXCompactLock {
public:
    HXCompactLock() = default;
    HXCompactLock(const HXCompactLock&) = delete;
    HXCompactLock& operator=(const HXCompactLock&) = delete;

    /// Blocks until this thread holds the lock (spinning briefly, then
    /// parked). Must not be called by the thread that holds it already.
    void lock() {
        std::uint8_t expected = free;
        if (!state.compare_exchange_strong(expected, held, std::memory_order_acquire, std::memory_order_relaxed)) {
            lockContended();
        }
    }

    /// Takes the lock if it is free; never blocks.
    bool try_lock() {
        std::uint8_t expected = free;
        return state.compare_exchange_strong(expected, held, std::memory_order_acquire, std::memory_order_relaxed);
    }

    /// Lets go of the lock held by this thread and wakes a thread parked on
    /// it, if any.
    void unlock() {
        // The address is taken before the release: once the lock is free
        // another thread may take it, let go and destroy it.
        const void* const address = this;
        if (state.exchange(free, std::memory_order_release) == contended) {
            wakeParked(address);
        }
    }

private:
    static constexpr std::uint8_t free = 0;
    static constexpr std::uint8_t held = 1;
    static constexpr std::uint8_t contended = 2; // held, and a thread may be parked on it

    void lockContended();
    static void wakeParked(const void* address);

    std::atomic<std::uint8_t> state{free};
};

} // namespace Corvane::Halvern::Foundation
