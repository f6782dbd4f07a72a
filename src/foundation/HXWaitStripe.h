#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "foundation/HXVisibility.h"

namespace Corvane::Halvern::Foundation {

/// Mutex and condition pairs shared by everything a thread may block on
/// while waiting for a flag (a task to finish), chosen by the address of
/// the awaited object. Most objects are never waited for, so none of them
/// carries a condition variable of its own (48 bytes and a reference count
/// change on destruction each); a waiter and its notifier meet on the
/// stripe of the object instead.
///
/// The protocol, for a flag and a waiter count of the object's own (both
/// atomic, both sides sequentially consistent):
///   waiter:   lock the stripe; raise the count; re-test the flag; wait on
///             the stripe's condition until the flag holds; lower the count.
///   notifier: set the flag; if the count is raised, lock and unlock the
///             stripe, then notify all of its waiters.
/// Either the waiter sees the flag, or the notifier sees the count and
/// cannot notify before the waiter waits (the waiter holds the stripe's
/// mutex until then). Waiters of other objects on the same stripe wake too,
/// find their flag unchanged and wait again.
///
/// Compact locks (HXCompactLock) park their contended waiters the same way,
/// on a second table of their own: a thread parks for a lock while it may
/// hold other locks of the library, so it must never share a mutex with a
/// task's waiters. A parking stripe's mutex is a leaf: nothing else is
/// taken under it.
///
/// Ownership: one table of each kind for the process, made on first use
/// and never destroyed, so a waiter at process exit (or a detached worker
/// releasing a lock) never meets a destroyed mutex. The child of a fork()
/// gets the tables with every mutex free and every condition new (see
/// renewInChild).
/// Lock: a stripe's mutex is held by a waiter only to count itself and test
/// the flag (it marks itself blocked before it takes the mutex), and by a
/// notifier for no more than locking and unlocking it. A caller must not hold any other
/// lock of the library when it takes it, nor call host code under it.
struct CRVHX_HIDDEN HXWaitStripe {
    std::mutex mutex;
    std::condition_variable condition;

    /// The stripe of the object at `address`.
    static HXWaitStripe& of(const void* address);

    /// The waiter's side of the protocol above for the object at
    /// `address`: sleeps until `done()` holds, counted in `waiters` (any
    /// atomic count) meanwhile. The caller has marked itself blocked
    /// (HXLibraryThread::Blocked) already.
    template <class Count, class Done>
    static void sleepUntil(const void* address, Count& waiters, Done done) {
        HXWaitStripe& stripe = of(address);
        std::unique_lock<std::mutex> lock(stripe.mutex);
        waiters.fetch_add(1, std::memory_order_seq_cst);
        stripe.condition.wait(lock, done);
        waiters.fetch_sub(1, std::memory_order_seq_cst);
    }
    /// The parking stripe of the compact lock at `address`.
    static HXWaitStripe& ofLock(const void* address);

    /// fork() support (see HXForkPosix.cpp). prepareForFork(), before a
    /// fork, makes both tables if they do not exist yet (or waits for the
    /// thread making one), so that the child never finds one half made.
    /// renewInChild(), in the child, makes every mutex and condition of
    /// both tables anew: the parent's other threads do not exist in the
    /// child, and one of them may have held a stripe's mutex at the fork,
    /// or still be counted by a condition it waited on (which can keep a
    /// notifier, or the condition's destruction, waiting for ever). A
    /// stripe guards no data of its own, only the order of a waiter's test
    /// against a notifier (the flags and counts are the objects' own
    /// atomics), so nothing it guards is left half done; its mutexes are not
    /// taken around the fork for that reason (and one thread holding all 128
    /// is more than the thread sanitizer can follow).
    static void prepareForFork();
    static void renewInChild();

    /// The notifier's side of the protocol, once it has seen a waiter:
    /// locks and unlocks the mutex, then wakes every waiter of the stripe.
    void wakeAll() {
        { std::lock_guard<std::mutex> lock(mutex); }
        condition.notify_all();
    }
};

} // namespace Corvane::Halvern::Foundation
