// The library's side of fork() on POSIX systems: the pthread_atfork handlers,
// registered when the library is loaded, and the fork generation.
//
// The child of a fork() has one thread, the one that called fork(). Every
// other thread of the parent is gone wherever it was: holding a lock, halfway
// through what the lock guards, waiting on a condition, counted somewhere.
// The handlers make what the child's use of the library needs free and
// consistent there.
//
// Locks that guard data are taken in the standard way: the prepare handler
// takes them, in the library's lock order, so that no other thread is
// halfway through a change of what they guard when the process is copied,
// and the parent's and the child's handlers let go of them. They are:
//   - the manager slot's mutex (what HXTaskQueueManager::instance reads,
//     the way to the global queues and the queue registry);
//   - the recycler depot's lock (HXRecycler), which allocations of the
//     library take; its holder takes no other lock (it may park).
// What guards no data of its own is made anew in the child instead:
//   - the mutexes and conditions of the wait stripes (HXWaitStripe: a
//     task's waiters, a compact lock's parked threads), which only order a
//     waiter against a notifier on the objects' own atomics; a condition
//     the parent's threads waited on still counts them;
//   - the global-queue table (HXGlobalQueueUse): it forgets the parent's
//     global queues and the other threads' uses, and its wait's lock is
//     made free. That lock is not taken around the fork: its holder waits
//     for dispatches, which may need the locks above.
// The parent's manager is set aside for good in the child, and with it its
// own locks (its recursive mutex, its helpers'),
// which the child never takes: its registry, global queues and helpers
// name threads the child does not have, and the child's next use of the
// library makes a fresh manager (HXTaskQueueManager::unlockSlotAfterFork).
// Last, the fork generation rises: every queue made before the fork is
// inherited and inert in the child (HXTaskQueuePrivate::inherited). It
// refuses work, never makes a wait wait and is never destroyed, so its own
// locks (its pool's ready queue, event count and counts) are not taken
// there either.
//
// Each of these is made on first use; the prepare handler makes what does
// not exist yet (or waits for the thread making it), so the child never
// finds one half made.
//
// Not covered: a task's own locks are held for a few instructions at a time,
// and one that another thread held at the fork stays held in the child; a
// child must not use a task the parent was changing at that moment. A
// fork() from inside a task leaves the child running on a copy of that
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
    HXWaitStripe::prepareForFork();
    HXTaskQueueManager::lockSlotForFork();
    HXRecycler::lockDepotForFork();
}

void afterForkInParent() {
    HXRecycler::unlockDepotAfterFork();
    HXTaskQueueManager::unlockSlotAfterFork(false);
}

void afterForkInChild() {
    generation.fetch_add(1, std::memory_order_relaxed);
    // The stripes first: letting go of the depot's lock wakes the threads
    // parked on it (none here) through a parking stripe.
    HXWaitStripe::renewInChild();
    HXRecycler::unlockDepotAfterFork();
    HXTaskQueueManager::unlockSlotAfterFork(true);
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
