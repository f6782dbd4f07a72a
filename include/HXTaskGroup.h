#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include "CrvHxDispatchExport.h"
#include "HXCallable.h"
#include "HXQualityOfService.h"
#include "HXTask.h"
#include "HXTaskQueue.h"

namespace Corvane::Halvern::Foundation {

/// Work added to one queue that can be waited for apart from the rest of
/// that queue: wait() returns once everything added to the group has run,
/// and waits for nothing else the queue does. The first exception a
/// callable of the group throws comes out of the next wait().
///
/// Ownership: the group holds its queue (a queue given to it; for a class,
/// the global queue of the moment, found anew for every add). Its state
/// (`d`) is shared with the work it added: that work reaches the state after
/// the group is gone, so destroying a group never leaves a callable with a
/// dangling group. Destroying the group waits for its work first (see the
/// destructor).
///
/// Threads: add() and wait() may be called from any thread, also from
/// inside the group's own work (a callable may add more to its group), and
/// several threads may wait at once.
///
/// Waits: wait() (and the destructor) are waits of the library: on a worker
/// of the group's queue, or one of its monitor helpers, they count that
/// thread as blocked, so a task of the queue that waits for its group while
/// every worker waits has the group's work rescued at once, not after a
/// monitor period.
///
/// Requirements: the caller must not wait for a group from inside work of
/// that group (it would wait for itself), nor add to a group work that can
/// never run (a task with a dependency that never finishes). Guarantees:
/// when wait() returns, everything the group's work wrote is visible to the
/// caller and what its callables captured has been destroyed.
///
/// After fork(): a group made before the fork is inert in the child, as a
/// queue is: add() returns false and wait() returns at once.
///
/// \code
/// HXTaskGroup group(HXQualityOfService::Normal);
/// for (Image& image : images) {
///     group.add([&image] { image.decode(); });
/// }
/// group.wait(); // every image decoded; rethrows the first decode() failure
/// \endcode
class CRVHX_EXPORT HXTaskGroup {
public:
    class HXTaskGroupPrivate;

    /// A group whose work goes to `queue`. With an empty pointer every
    /// add() returns false.
    explicit HXTaskGroup(std::shared_ptr<HXTaskQueue> queue);
    /// A group whose work goes to the global queue of a class, as
    /// dispatchAsync's does (made on first use).
    explicit HXTaskGroup(HXQualityOfService qualityOfService);
    /// Waits as wait() does for the work added and not yet run, then lets
    /// go of the group; an exception a callable threw meanwhile is dropped,
    /// never thrown here. Safe as soon as it returns: work still on its way
    /// out of a worker holds only the group's shared state.
    ~HXTaskGroup();
    HXTaskGroup(const HXTaskGroup&) = delete;
    HXTaskGroup& operator=(const HXTaskGroup&) = delete;

    /// Adds a task to the group's queue (HXTaskQueue::addTask, with its
    /// results and rules); wait() covers it until its run has ended. False,
    /// changing nothing, for an empty pointer or a task the queue refuses
    /// (one that is Running or Finished). An exception the task's main()
    /// throws is dropped by its queue, as always: it does not reach wait().
    bool add(const std::shared_ptr<HXTask>& task);

    /// Adds a callable that takes no arguments (copyable or move-only) to
    /// the group's queue: it runs once on a worker, is destroyed there right
    /// after the run, and an exception it throws is kept for wait() (the
    /// first one; later ones are dropped). It is copied or taken over (a
    /// move-only one must be an rvalue). False for an empty callable (a
    /// null pointer, or an object whose explicit conversion to bool gives
    /// false) and when the queue refuses it; a refused callable that was
    /// taken over is destroyed.
    ///
    /// \code
    /// group.add([buffer = std::make_unique<Buffer>()] { buffer->fill(); });
    /// \endcode
    template <class Function, std::enable_if_t<Detail::isTaskCallable<Function>, int> = 0>
    bool add(Function&& function) {
        static_assert(!Detail::isMoveOnlyCallable<Function> || !std::is_lvalue_reference_v<Function>,
                      "a move-only callable is taken over: pass it as an rvalue (std::move)");
        return addFunction(Detail::HXUniqueFunction(std::forward<Function>(function)));
    }

    /// Blocks until everything added to the group has run: what was added
    /// before the call, and what is added while it waits (by the group's
    /// own work, say), so it returns at a moment the group has nothing
    /// left. Returns at once if nothing is pending. Then rethrows the first
    /// exception a callable of the group threw that no earlier wait()
    /// rethrew: each is rethrown once at most (the next wait() does not
    /// throw it again), and those thrown while one is kept are dropped. The
    /// group can be used again afterwards.
    void wait();

private:
    /// add() of a callable taken over by a carrier; false for an empty one.
    bool addFunction(Detail::HXUniqueFunction&& function);

    std::shared_ptr<HXTaskGroupPrivate> d;
};

} // namespace Corvane::Halvern::Foundation
