#pragma once

#include <memory>

#include "CrvHxDispatchExport.h"
#include "HXSharedObject.h"
#include "HXTaskState.h"
#include "HXTaskStateChangingBroadcaster.h"

namespace Corvane::Halvern::Foundation {

class HXTask;
extern template class CRVHX_EXPORT HXSharedObject<HXTask>;

/// A unit of work: subclass it and implement main(). A task runs at most
/// once, through run(), moving from NotStarted through Running to Finished.
///
/// Ownership: tasks live on the heap and are shared through
/// std::shared_ptr<HXTask>. A queue holds a task from addTask until a worker
/// claims it, and the claiming worker holds it for the whole run; a host
/// keeps its own reference only if it wants to look at the task afterwards.
/// The task's changing state lives inside the task object (one allocation
/// per task), in storage whose layout only the library knows.
///
/// Dependencies: a task is started only once every task it depends on has
/// finished or been destroyed. A task does not keep its dependencies alive.
///
/// Threads: run() runs main() on the calling thread with no lock of the task
/// held; getTaskState() and waitTillFinished() may be called from any thread.
///
/// A caller must not: add a dependency that has already finished (it then
/// holds the task back until it is destroyed or removed), build dependency
/// cycles (the tasks in a cycle start only once one of them is destroyed or a
/// dependency is removed), or wait for a task from a task that it depends on.
class CRVHX_EXPORT HXTask : public HXSharedObject<HXTask>, public HXTaskStateChangingBroadcaster {
public:
    class HXTaskPrivate;

    HXTask();
    /// Tells the tasks that depend on this one that it is gone (which
    /// releases them), then releases the private object.
    ~HXTask() override;
    HXTask(const HXTask&) = delete;
    HXTask& operator=(const HXTask&) = delete;

    /// Runs the task on the calling thread: true when main() ran, false when
    /// the run was refused (the task is not NotStarted, a dependency is
    /// pending, another thread is already starting it, or no std::shared_ptr
    /// owns the task). A refused run changes nothing and sends nothing.
    ///
    /// If main() throws, the task still becomes Finished, its waiters wake,
    /// its dependents are released and its queue is detached; then the
    /// exception leaves run() unchanged.
    bool run();

    /// The current state.
    HXTaskState getTaskState();

    /// Blocks until the task is Finished; returns at once if it is. No
    /// timeout. When it returns, everything main() wrote is visible to the
    /// caller. In a child of fork(), a task added to a queue made before the
    /// fork is not waited for (see HXTaskQueue): it returns at once.
    void waitTillFinished();

    /// Makes this task wait for `dependency`. False, changing nothing, for an
    /// empty pointer, for the task itself (it could never start), for a task
    /// already added to a queue (until its run has ended), for a
    /// dependency recorded already and for a task that no std::shared_ptr
    /// owns (the dependency could not tell it of its end). A dependency that
    /// finishes while this call runs always releases the task; one found
    /// Finished when the call first looks at it is recorded all the same and
    /// holds the task back until it is destroyed or removed.
    bool addDependency(std::shared_ptr<HXTask> dependency);

    /// Strikes `dependency` out: true when it was pending. If it was the last
    /// one and the task waits in a queue, the task is handed to the queue on
    /// the calling thread before this returns. `dependency` must stay alive
    /// for the call.
    bool removeDependency(HXTask* dependency);

protected:
    /// The task's work, called once by run().
    virtual void main() = 0;

private:
    friend struct HXTaskInternals;

    /// \cond INTERNAL
    /// Room for the private object, made in it by the constructor and
    /// destroyed by the destructor; the library checks that it fits.
    static constexpr unsigned privateSize = 168;
    alignas(8) unsigned char d[privateSize];
    /// \endcond
};

} // namespace Corvane::Halvern::Foundation
