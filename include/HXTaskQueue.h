#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "CrvHxDispatchExport.h"
#include "HXCallable.h"
#include "HXFuture.h"
#include "HXQualityOfService.h"
#include "HXSharedObject.h"
#include "HXTask.h"

namespace Corvane::Halvern::Foundation {

class HXTaskQueue;
extern template class CRVHX_EXPORT HXSharedObject<HXTaskQueue>;

/// A queue with a fixed number of worker threads of one quality-of-service
/// class. It runs each task added to it once the task is ready, on whichever
/// worker reaches it first (a monitor helper when all of them are blocked),
/// never inside addTask and never on a host thread; a worker adding work to
/// its own queue may be the one that runs it next.
///
/// Ownership: queues are made only by createQueue and held by
/// std::shared_ptr. The queue owns its workers and its monitor thread; a task
/// waiting in the queue keeps the queue alive until it has run, so a queue
/// with a task that never becomes ready lives (and keeps its threads) for
/// ever, and a shutdown or unload that waits for it never returns. Destroying
/// the queue (dropping the last reference once nothing waits in it) stops the
/// monitor, lets every worker finish what was handed to it and joins the
/// worker threads. The last reference may go on one of the queue's own
/// workers (inside a task): that worker's thread is then left to end by
/// itself instead of being joined. So may a worker's own brief hold: the
/// worker that ran the last piece of work still holds the queue for a
/// moment after waitTillFinished() has returned, and a host that drops its
/// reference right then leaves the teardown to that worker.
///
/// The monitor: every 200 ms it checks whether every worker is blocked in a
/// waitTillFinished; if so, a short-lived helper thread runs one pending
/// message of each worker, so a queue whose tasks wait for each other keeps
/// moving.
///
/// After fork(): the child has none of the parent's threads, so a queue made
/// before the fork is inert there. Its addTask returns false (a function
/// given to it is left untouched), its waitTillFinished and the
/// waitTillFinished of a task added to it return at once, and destroying it
/// joins nothing (its memory is left to the process's end). The child gets
/// fresh global queues and may make queues of its own.
///
/// A caller must not: wait for a queue from a task that runs on it (the task
/// itself keeps the queue busy), or add a task that depends on work that can
/// never finish (it keeps the queue busy for ever).
class CRVHX_EXPORT HXTaskQueue : public HXSharedObject<HXTaskQueue> {
public:
    class HXTaskQueuePrivate;

    /// Makes and registers a queue whose `count` workers already run. A count
    /// below 1 means the number of hardware threads less one, at least 1; a
    /// count is never capped. When the system cannot provide the threads,
    /// the std::system_error of the failed thread start reaches the caller,
    /// after every thread made for the queue has ended and been joined;
    /// nothing is registered.
    static std::shared_ptr<HXTaskQueue> createQueue(HXQualityOfService qualityOfService, int count);

    /// The library's global queue of a class, made on first use with
    /// max(1, ceil((hardware threads - 1) / 4)) workers. The pointer is not
    /// owned by the caller and stays valid until the next
    /// dispatchSafeShutdown or library unload.
    static HXTaskQueue* getGlobalQueue(HXQualityOfService qualityOfService);

    /// Stops the monitor, lets every worker finish what was handed to it and
    /// joins the workers.
    ~HXTaskQueue() override;
    HXTaskQueue(const HXTaskQueue&) = delete;
    HXTaskQueue& operator=(const HXTaskQueue&) = delete;

    /// Lists a NotStarted task and hands it to the workers once it is ready
    /// (at once if it is ready now). False, changing nothing, for an empty
    /// pointer and for a task that is Running or Finished. A task added to a
    /// second queue leaves the first one.
    bool addTask(const std::shared_ptr<HXTask>& task);

    /// Adds a function as a task of its own. False for an empty function.
    bool addTask(const std::function<void()>& function);
    /// The same, taking the function over instead of copying it (what a
    /// lambda or another temporary gets). `function` is moved from unless it
    /// was empty.
    bool addTask(std::function<void()>&& function);

    /// Adds a callable that cannot be copied (one std::function cannot
    /// hold, such as a lambda that captures a std::unique_ptr) as a task of
    /// its own, with the results and rules of addTask(std::function): it
    /// runs once on a worker, keeps the queue busy until it has run, an
    /// exception it throws is dropped, and it is destroyed (with what it
    /// captured) on the thread that ran it, right after the run. It is
    /// taken over: pass it as an rvalue. False for an empty callable (a
    /// null pointer, or an object whose explicit conversion to bool gives
    /// false); an accepted or refused callable is moved from unless it was
    /// empty. Copyable callables keep going to the std::function overloads.
    ///
    /// \code
    /// auto buffer = std::make_unique<Buffer>();
    /// queue->addTask([buffer = std::move(buffer)] { buffer->fill(); });
    /// \endcode
    template <class Function, std::enable_if_t<Detail::isMoveOnlyCallable<Function>, int> = 0>
    bool addTask(Function&& function) {
        static_assert(!std::is_lvalue_reference_v<Function>,
                      "a move-only callable is taken over: pass it as an rvalue (std::move)");
        return addUniqueFunction(Detail::HXUniqueFunction(std::forward<Function>(function)));
    }

    /// Adds a callable that takes no arguments (copyable or move-only) as a
    /// task of this queue and returns the future of its result: get()
    /// returns what it returned, or rethrows its exception. The callable is
    /// copied or taken over (a move-only one must be an rvalue), runs once
    /// on a worker and is destroyed on that thread right after the run,
    /// before the future's waits return. An invalid future (valid() false)
    /// for an empty callable, or when the queue refuses the task (see
    /// addTask). A worker of this queue may wait for the future (see
    /// HXFuture): it does not wait for a monitor period.
    ///
    /// \code
    /// HXFuture<std::string> name = queue->addFuture([] { return loadName(); });
    /// show(name.get());
    /// \endcode
    template <class Function, std::enable_if_t<Detail::isTaskCallable<Function>, int> = 0>
    HXFuture<Detail::HXResultOf<Function>> addFuture(Function&& function) {
        static_assert(!Detail::isMoveOnlyCallable<Function> || !std::is_lvalue_reference_v<Function>,
                      "a move-only callable is taken over: pass it as an rvalue (std::move)");
        if (Detail::isEmptyCallable(function)) {
            return {};
        }
        auto task = Detail::HXFutureAccess::makeTask(std::forward<Function>(function));
        if (!addTask(std::shared_ptr<HXTask>(task))) {
            return {};
        }
        return Detail::HXFutureAccess::makeFuture<Detail::HXResultOf<Function>>(std::move(task));
    }

    /// Blocks until no task is listed or running. Everything the tasks wrote
    /// is visible to the caller when it returns.
    void waitTillFinished();

    /// The class the queue was made with (any value, also one outside the
    /// four classes).
    HXQualityOfService getQualityOfService() const;
    /// The number of worker threads.
    int getConcurrencyCount() const;

private:
    HXTaskQueue(HXQualityOfService qualityOfService, int count);

    /// addTask of a callable taken over by a carrier; false for an empty one.
    bool addUniqueFunction(Detail::HXUniqueFunction&& function);

    friend struct HXTaskQueueInternals;
    std::shared_ptr<HXTaskQueuePrivate> d;
};

} // namespace Corvane::Halvern::Foundation
