#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace Corvane::Halvern::Foundation {

/// The one way threads of the library sleep until there is something for
/// them: an event count. A waiter announces itself before its last look at
/// the condition it waits for, and sleeps only if no notification came since
/// that announcement; a notifier changes the condition first and wakes only
/// when somebody is announced. So a notification can never fall between a
/// waiter's last look and its sleep, and a notifier pays one load when
/// nobody sleeps.
///
/// Use, on the waiting side:
///
///     for (;;) {
///         if (condition()) break;            // the cheap look
///         const auto key = events.prepareWait();
///         if (condition()) { events.cancelWait(); break; }
///         events.commitWait(key);            // returns once notified since prepareWait
///     }
///
/// and on the notifying side: make the condition true (with a sequentially
/// consistent store or read-modify-write, or under a lock whose release the
/// waiter's look acquires), then notifyOne() or notifyAll().
///
/// Ordering: prepareWait() and the notifiers' look at the waiter count are
/// sequentially consistent read-modify-writes and loads of one word, so
/// either the notifier sees the waiter announced, or the waiter's second
/// look (which follows its announcement) sees the condition the notifier
/// made true before it looked.
///
/// One wake-up at a time: notifyOne() marks the word "a wake-up is on its
/// way" (in the same read-modify-write that moves the epoch) and does
/// nothing while the mark is there; the first announced waiter to withdraw
/// (cancelWait, or leaving commitWait) clears it. So notifiers that come
/// faster than a thread wakes up pay one wake-up between them, and each of
/// them may rely on a waiter coming back and looking at the condition after
/// their change: the waiter that clears the mark does so after the
/// notifier's look, and looks afterwards. For that, a notification is never
/// lost to a waiter that announced itself after it: commitWait() also
/// returns on a wake-up token, which the notifier leaves under the mutex
/// for a thread asleep there (never more tokens than such threads: a token
/// left over would let a later sleeper return without a notification), so
/// whichever sleeping thread the condition variable wakes comes back.
///
/// Ownership: a member of whatever its threads share. Locks: `mutex` pairs
/// with `condition` only; it is held for a few instructions, never while
/// anything else runs, and no other lock is taken under it. A caller must
/// not hold a lock a notifier needs while it sits in commitWait().
class HXEventCount {
public:
    using Key = std::uint32_t;

    HXEventCount() = default;
    HXEventCount(const HXEventCount&) = delete;
    HXEventCount& operator=(const HXEventCount&) = delete;

    /// Announces the calling thread as about to wait; returns the key to
    /// commit (or cancel) with. The caller must look at its condition again
    /// after this, and then call exactly one of cancelWait() or commitWait().
    Key prepareWait() noexcept {
        const std::uint64_t was = state.fetch_add(1, std::memory_order_seq_cst);
        return static_cast<Key>(was >> epochShift);
    }

    /// Withdraws the announcement: the condition held after all.
    void cancelWait() noexcept { withdraw(); }

    /// Sleeps until a notification made after prepareWait() returned `key`
    /// (returns at once if one came already), then withdraws the
    /// announcement. A return does not say the condition holds: look again.
    void commitWait(Key key);

    /// Wakes one announced waiter, if any and if no wake-up is on its way
    /// already (see the class comment). One load, no lock, when nobody
    /// waits or a wake-up is on its way.
    void notifyOne();
    /// Wakes every announced waiter.
    void notifyAll();

    /// Threads announced right now (a snapshot).
    std::uint32_t waiters() const noexcept {
        return static_cast<std::uint32_t>(state.load(std::memory_order_seq_cst) & waiterMask);
    }

private:
    // Withdraws one announcement and clears the wake-up mark.
    void withdraw() noexcept {
        if (state.fetch_sub(1, std::memory_order_seq_cst) & wakingBit) {
            state.fetch_and(~wakingBit, std::memory_order_seq_cst);
        }
    }
    void signal(bool all);

    static constexpr unsigned epochShift = 32;
    static constexpr std::uint64_t wakingBit = std::uint64_t(1) << 31;
    static constexpr std::uint64_t waiterMask = wakingBit - 1;
    static constexpr std::uint64_t epochStep = std::uint64_t(1) << epochShift;

    // The epoch (high half, raised by every notification that finds a
    // waiter), the wake-up mark (bit 31) and the announced waiters (the
    // bits below), in one word so that a waiter's announcement and a
    // notifier's look are ordered against each other.
    std::atomic<std::uint64_t> state{0};
    std::mutex mutex;
    std::condition_variable condition; // waited on with `mutex`
    int tokens = 0;                    // wake-ups of notifyOne not yet taken, at most `sleeping`; guarded by mutex
    int sleeping = 0;                  // threads inside commitWait's wait; guarded by mutex
};

} // namespace Corvane::Halvern::Foundation
