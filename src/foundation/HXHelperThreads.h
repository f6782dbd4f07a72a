#pragma once

#include <atomic>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "HXOwnedThread.h"

namespace Corvane::Halvern::Foundation {

/// The short-lived threads the queue monitors start to run a blocked
/// worker's messages. The monitor never waits for one; a shutdown does, so
/// that when dispatchSafeShutdown returns no helper of the queues it waited
/// for is still running or still ending. (A host that exits next would
/// otherwise stop a helper in the middle of its thread's teardown, which
/// frees memory: where the process's end then needs the allocator's lock
/// the stopped thread held, it never ends.)
///
/// Ownership: one per manager. Each helper is a joinable thread kept in
/// `helpers` until it is joined: the finished ones by the next start(), the
/// ones of the queues a shutdown waited for by joinStarted(). The destructor
/// detaches what is left without waiting: it runs when the process ends or
/// a task's thread calls exit(), where a helper may be gone already or may
/// be the caller.
///
/// Locks: `mutex` guards `helpers` and is held only to add, find or splice
/// entries, never while a thread is started or joined, and no other lock is
/// taken under it. A caller must not call joinStarted() while holding a lock
/// a helper's work may take.
class HXHelperThreads {
public:
    HXHelperThreads() = default;
    ~HXHelperThreads();
    HXHelperThreads(const HXHelperThreads&) = delete;
    HXHelperThreads& operator=(const HXHelperThreads&) = delete;

    /// Starts a thread running `work` for `owner` (the queue whose monitor
    /// starts it; only compared, never followed) and keeps it. `work` must
    /// not throw (an exception leaving a thread ends the process). Throws
    /// what std::thread and allocation throw; nothing is kept then.
    void start(const void* owner, std::function<void()> work);

    /// Joins every helper of one of `owners` started before this call,
    /// except the calling thread itself (which stays listed). Helpers
    /// started meanwhile belong to work that runs beside the caller, and
    /// other queues' helpers to work the caller does not wait for: both are
    /// left listed.
    void joinStarted(const std::vector<const void*>& owners);

    /// Helpers listed now, finished or not; for tests.
    std::size_t listedCount();

private:
    struct Helper {
        const void* owner = nullptr;
        // Marks itself finished as its last step before its thread ends
        // (the mark is shared with the thread, not owned by the list: a
        // helper's work may drop the last reference to the manager, and so
        // destroy this registry, before the helper sets it). Ended by a
        // join, or under the loader lock by a wait for that mark.
        HXOwnedThread thread;
    };

    /// Takes the listed helpers for which `wanted` holds out of the list,
    /// under the lock, for the caller to join outside it.
    template <typename Predicate>
    std::list<Helper> takeOut(Predicate wanted) {
        std::list<Helper> taken;
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = helpers.begin(); it != helpers.end();) {
            auto next = std::next(it);
            if (wanted(*it)) {
                taken.splice(taken.end(), helpers, it);
            }
            it = next;
        }
        return taken;
    }

    std::mutex mutex;
    std::list<Helper> helpers; // guarded by mutex
};

} // namespace Corvane::Halvern::Foundation
