// The library's side of fork() on POSIX systems: the pthread_atfork handlers,
// registered when the library is loaded, and the fork generation.
//
// The child of a fork() has one thread, the one that called fork(). Every
// other thread of the parent is gone wherever it was: holding a lock, halfway
// through what the lock guards, waiting on a condition, counted somewhere.
// The handlers make what the child's use of the library needs free and
// consistent, in the standard way: the prepare handler takes the library's
// process-wide locks in the library's lock order, so that no other thread is
// inside one of them when the process is copied, and the parent's and the
// child's handlers let go of them again, in the reverse order. Taken,
// outermost first:
//   - the mutexes of the tasks' wait stripes (HXWaitStripe::of): a waiter
//     takes the manager slot's lock under its stripe's;
//   - the manager slot's mutex (what HXTaskQueueManager::instance reads);
//   - the recycler depot's lock (HXRecycler): every allocation of the
//     library may need it; its holder takes nothing else (it may park);
//   - the mutexes of the compact locks' parking stripes (HXWaitStripe::
//     ofLock), leaves: a thread parked on a lock holds none of them.
// Each is made on first use: the prepare handler makes what does not exist
// yet, or waits for a thread that is making it, so the child never finds one
// half made.
//
// The child does more than let go of them:
//   - every stripe's condition is made anew (the parent's waiters on it do
//     not exist in the child, but it still counts them);
//   - the parent's manager is set aside for good, and with it its own locks
//     (its recursive mutex, its waiting-thread set's, its helpers'), which
//     the child never takes: its registry, global queues and helpers name
//     threads the child does not have, and its next use of the library makes
//     a fresh manager (HXTaskQueueManager::unlockSlotAfterFork);
//   - the global-queue table (HXGlobalQueueUse) forgets the parent's global
//     queues and the other threads' uses, and its wait's lock is made free:
//     that lock is not taken around the fork, since its holder waits for
//     dispatches, which may need the locks above;
//   - the fork generation rises, which makes every queue made before the
//     fork inherited and inert in the child (HXTaskQueuePrivate::inherited):
//     it refuses work, never makes a wait wait and is never destroyed, so
//     its own locks (its shards', workers' mailboxes', log's) and those of
//     its workers' threads are never taken there either.
// A task's own locks are held for a few instructions at a time; one that
// another thread held at the fork stays held in the child, so a child must
// not use a task the parent was changing at that moment.
//
// A fork() from inside a task leaves the child running on a copy of that
// worker, in the middle of a queue of the parent: such a child should only
// exec or end.
#if !defined(_WIN32)

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "foundation/HXGlobalQueueUse.h"
#include "foundation/HXPlatform.h"
#include "foundation/HXRecycler.h"
#include "foundation/HXTaskQueueManager.h"
#include "foundation/HXWaitStripe.h"

namespace Corvane::Halvern::Foundation {

namespace {

// Raised only by the child's handler, while the child has one thread: every
// thread the child starts later sees it.
std::atomic<std::uint32_t> generation{0};

void prepareFork() {
    HXWaitStripe::lockAllForFork(false);
    HXTaskQueueManager::lockSlotForFork();
    HXRecycler::lockDepotForFork();
    HXWaitStripe::lockAllForFork(true);
}

void afterForkInParent() {
    HXWaitStripe::unlockAllAfterFork(true, false);
    HXRecycler::unlockDepotAfterFork();
    HXTaskQueueManager::unlockSlotAfterFork(false);
    HXWaitStripe::unlockAllAfterFork(false, false);
}

void afterForkInChild() {
    generation.fetch_add(1, std::memory_order_relaxed);
    // The parking stripes first: letting go of the depot's lock wakes the
    // threads parked on it (none here), through their stripe.
    HXWaitStripe::unlockAllAfterFork(true, true);
    HXRecycler::unlockDepotAfterFork();
    HXTaskQueueManager::unlockSlotAfterFork(true);
    HXWaitStripe::unlockAllAfterFork(false, true);
    HXGlobalQueueUse::resetInChild();
}

// At load, before any thread of the library (or of a host using it) can
// hold one of the locks. A failure (no memory for the entry) leaves fork()
// as it is without the handlers.
struct ForkHandlers {
    ForkHandlers() { (void)pthread_atfork(&prepareFork, &afterForkInParent, &afterForkInChild); }
};
const ForkHandlers forkHandlers;

} // namespace

std::uint32_t HXPlatform::forkGeneration() { return generation.load(std::memory_order_relaxed); }

} // namespace Corvane::Halvern::Foundation

#endif
