#pragma once

#include <atomic>
#include <memory>

#include "HXQualityOfService.h"
#include "foundation/HXRegisteredQueue.h"
#include "foundation/HXVisibility.h"

namespace Corvane::Halvern::Foundation {

class HXTaskQueue;

/// One dispatch's use of a global queue, from finding it to the end of the
/// call that adds work to it: while the use lives, no shutdown destroys the
/// queue it found.
///
/// Why: every dispatch from every thread needs the global queue of its class.
/// Found through the manager (instance() and the manager's lock, then a
/// std::shared_ptr copy), that is four shared lines changed by every
/// submitting thread for every piece of work, and submitting threads queue up
/// on both locks. Here the global queues of the four standard classes are
/// also published as plain pointers, and a use only counts itself in a
/// counter of its own thread's stripe (a line that thread mostly has to
/// itself) around reading the pointer: no lock, and no line that other
/// submitters write.
///
/// The protocol (both sides sequentially consistent): a use raises its
/// stripe's count for the current epoch, then reads the published pointer;
/// the manager unpublishes the pointer, then moves to the next epoch and
/// waits until every stripe's count for the epoch it left has been seen
/// without uses of other threads, and only then lets go of the queue. So either the use
/// finds the pointer empty (and takes the manager's path, which makes a new
/// queue if there is none), or the manager sees it counted and waits for it.
/// A thread that runs a shutdown from inside its own use (a destructor that
/// the added work released) does not wait for itself.
///
/// Other classes (values outside 0 to 3) always take the manager's path.
///
/// Ownership: the published pointers own nothing; the manager's map of
/// global queues holds the queues. The table is static, never destroyed.
/// A caller must not keep the pointer past the use, nor wait inside a use for
/// a shutdown on another thread (which would wait for it in turn).
class CRVHX_HIDDEN HXGlobalQueueUse {
public:
    /// `make` makes the queue if the class has none yet (see
    /// HXTaskQueueManager::sharedGlobalQueue).
    HXGlobalQueueUse(HXQualityOfService qualityOfService, HXQueueMaker make);
    ~HXGlobalQueueUse();
    HXGlobalQueueUse(const HXGlobalQueueUse&) = delete;
    HXGlobalQueueUse& operator=(const HXGlobalQueueUse&) = delete;

    HXTaskQueue* operator->() const { return queue; }
    HXTaskQueue& operator*() const { return *queue; }

    /// The published queue of a class, or null (none published, or not one
    /// of the standard classes). Unprotected: for getGlobalQueue, whose
    /// pointer is documented valid only until the next shutdown anyway.
    static HXTaskQueue* published(HXQualityOfService qualityOfService);

    /// Called by the manager under its lock: `queue` (held by the manager's
    /// map) becomes the published global queue of its class.
    static void publish(HXQualityOfService qualityOfService, HXTaskQueue* queue);
    /// Called by the manager under its lock: no global queue is published
    /// any more. Uses that found one may still be running: see
    /// waitForUses().
    static void unpublishAll();
    /// Returns once every use that may have found a queue published before
    /// the last unpublishAll() has ended (the calling thread's own uses
    /// excepted). Called without the manager's lock.
    static void waitForUses();

    /// fork() support (see HXForkPosix.cpp), called in the child before
    /// anything else may run there: no global queue is published any more
    /// (the parent's belong to the parent's manager and have no workers in
    /// the child), the counts hold only the forking thread's own uses, and
    /// the wait's lock is free. Other threads of the parent may have been
    /// counted, or in a wait, at the fork: they do not exist in the child.
    static void resetInChild();

private:
    std::atomic<long>* counted = nullptr; // the stripe's half this use counts in; null on the manager's path
    unsigned half = 0;                    // which half
    HXTaskQueue* queue = nullptr;
    std::shared_ptr<HXTaskQueue> owner; // the manager's path: an owning reference
};

} // namespace Corvane::Halvern::Foundation
