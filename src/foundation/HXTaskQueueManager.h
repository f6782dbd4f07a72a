#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "HXHelperThreads.h"
#include "HXQualityOfService.h"
#include "foundation/HXRegisteredQueue.h"

namespace Corvane::Halvern::Foundation {

class HXTaskQueue;

/// The one object the whole library shares: the global queues, the registry
/// of every queue made by createQueue (weak references, so a shutdown can
/// wait for them) and the helper threads the queue monitors start.
///
/// Ownership: one static owner, released when the library is unloaded (see
/// releaseAtUnload in the source), by a handler registered at the library's
/// first use. Each queue also holds the manager it registered with, so a
/// queue the host keeps past unload never reaches a destroyed manager; the
/// cycle manager -> global queue -> manager is broken by waitAllQueues() or
/// abandonAll(), which every shutdown and the unload perform. In a child of
/// fork() the parent's manager is set aside for good: it holds itself and is
/// never used, waited for or destroyed there (see unlockSlotAfterFork).
///
/// Locks, outermost first: `mutex` (recursive; guards globalQueues and
/// queues), then a queue's or a task's own mutex. `helpers` has
/// a lock of its own, never held with another. No queue is waited for, no
/// queue is destroyed and no helper is joined while `mutex` is held, so a
/// task that makes a queue or dispatches during a shutdown cannot deadlock
/// it.
class HXTaskQueueManager {
public:
    /// The one manager, made on the first call. Late calls after unload get
    /// the manager that queues still alive hold, or a fresh one.
    static std::shared_ptr<HXTaskQueueManager> instance();

    HXTaskQueueManager();
    virtual ~HXTaskQueueManager();
    HXTaskQueueManager(const HXTaskQueueManager&) = delete;
    HXTaskQueueManager& operator=(const HXTaskQueueManager&) = delete;

    /// Appends a weak reference to the registry (and now and then drops the
    /// entries of queues that are gone).
    void registerQueue(const std::shared_ptr<HXTaskQueue>& queue, HXRegisteredQueue* handle);

    /// The global queue of a class, made on first use.
    HXTaskQueue* globalQueue(HXQualityOfService qualityOfService, HXQueueMaker make);
    /// The same, as an owning pointer: what the dispatch functions use, so a
    /// shutdown on another thread cannot destroy the queue under them.
    std::shared_ptr<HXTaskQueue> sharedGlobalQueue(HXQualityOfService qualityOfService, HXQueueMaker make);

    /// Waits, one after another, for every queue registered when the call
    /// starts and still alive to be idle and for its workers to come back to
    /// look for work, then forgets every registration, releases the global
    /// queues and joins those queues' monitor helpers started until then.
    /// From a thread that runs a task of a registered queue it waits for
    /// nothing (a task of a queue no longer registered waits as a host
    /// does); on a worker's or a monitor helper's thread outside a task, for
    /// the queues' idleness only (see the definition).
    void waitAllQueues();

    /// The helper threads the queue monitors start, kept so a shutdown can
    /// wait for them.
    HXHelperThreads& helperThreads() { return helpers; }

    /// Used by the library's unload handling: forget everything without
    /// waiting and without destroying any queue (their threads may be gone
    /// or may be the caller). The global queues are let go of for ever.
    void abandonAll();

    /// fork() support (see HXForkPosix.cpp). Before a fork, takes the lock
    /// of the slot instance() reads, so that no other thread is halfway
    /// through a change of it when the process is copied; after the fork
    /// the parent lets go of it. The child first sets the parent's manager
    /// aside (and a manager of the parent that queues still hold after an
    /// unload): its registry, global queues and helper threads name threads
    /// that do not exist in the child, so nothing there may wait for them,
    /// join them or destroy them. Such a manager holds itself
    /// (`inheritedHold`) and is never destroyed; the child's next
    /// instance() makes a fresh one, with fresh locks. Its own mutex is not
    /// taken around the fork: the child never uses it, and a recursive
    /// mutex cannot be released in the child (its owner is a thread id,
    /// which the fork changes). Allocates nothing and destroys nothing.
    static void lockSlotForFork();
    static void unlockSlotAfterFork(bool inChild);

    /// Worker count of a new global queue for n reported hardware threads.
    static int globalQueueWorkerCount(unsigned hardwareThreads);

    /// Number of registry entries (expired ones not pruned yet included);
    /// for tests.
    std::size_t registeredCount();
    /// Whether the global queue of a class exists now; for tests.
    bool hasGlobalQueue(HXQualityOfService qualityOfService);

private:
    /// One registration: the queue and its number in the order of
    /// registration. A shutdown forgets the entries numbered below the count
    /// it read when it started; a queue registered while it waits stays
    /// registered.
    struct Registration {
        std::weak_ptr<HXTaskQueue> queue;
        HXRegisteredQueue* handle; // valid while `queue` lives
        std::uint64_t number;
    };
    /// Drops the entries whose queue is gone, so a process that makes and
    /// drops queues without ever shutting down does not grow the registry.
    /// Amortised: it runs when the registry has doubled since the last
    /// pruning (at least `pruneFloor` entries), so each registration pays
    /// for a constant number of entries looked at. Called with `mutex` held;
    /// it releases no queue (an expired entry's queue is gone already).
    void pruneExpiredLocked();
    static constexpr std::size_t pruneFloor = 64;

    /// Whether the calling thread runs a hand-off of one of `registered`
    /// (in any of its nested hand-off scopes). Called without `mutex`.
    static bool servesAnyOf(const std::vector<Registration>& registered);


    std::map<HXQualityOfService, std::shared_ptr<HXTaskQueue>> globalQueues; // guarded by mutex
    std::vector<Registration> queues;                                        // guarded by mutex; in number order
    std::uint64_t registrations = 0; // registrations made so far, the next number; guarded by mutex
    std::size_t pruneAt = pruneFloor; // registry size at which the next pruning runs; guarded by mutex
    std::recursive_mutex mutex;
    HXHelperThreads helpers; // its own lock, innermost
    // Set once, in a child of fork(), by the fork handler: a manager of the
    // parent holds itself, so the child never destroys it.
    std::shared_ptr<HXTaskQueueManager> inheritedHold;
};

} // namespace Corvane::Halvern::Foundation
