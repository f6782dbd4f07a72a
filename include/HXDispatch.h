#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "CrvHxDispatchExport.h"
#include "HXCallable.h"
#include "HXFuture.h"
#include "HXQualityOfService.h"
#include "HXTask.h"

namespace Corvane::Halvern::Foundation {

/// Adds a task to the global queue of a class and returns at once. False for
/// an empty pointer (the global queue is still made) or a task that is not
/// NotStarted.
CRVHX_EXPORT bool dispatchAsync(const std::shared_ptr<HXTask>& task, HXQualityOfService qualityOfService);

/// Adds a function to the global queue of a class and returns at once. False
/// for an empty function; no queue is then touched.
CRVHX_EXPORT bool dispatchAsync(const std::function<void()>& function, HXQualityOfService qualityOfService);

/// The same, taking the function over instead of copying it (what a lambda or
/// another temporary gets). `function` is moved from unless it was empty.
CRVHX_EXPORT bool dispatchAsync(std::function<void()>&& function, HXQualityOfService qualityOfService);

/// As dispatchAsync, but on success returns only after the task has finished.
/// Also works from inside a task of the very same global queue: if all its
/// workers are blocked, the queue's monitor runs the task.
CRVHX_EXPORT bool dispatchSync(const std::shared_ptr<HXTask>& task, HXQualityOfService qualityOfService);

/// As dispatchAsync, but on success returns only after the function has run.
CRVHX_EXPORT bool dispatchSync(const std::function<void()>& function, HXQualityOfService qualityOfService);

namespace Detail {
/// dispatchAsync of a callable taken over by a carrier: false, touching no
/// queue, for an empty carrier.
CRVHX_EXPORT bool dispatchUniqueFunction(HXUniqueFunction&& function, HXQualityOfService qualityOfService);
} // namespace Detail

/// Adds a callable that takes no arguments (copyable or move-only) to the
/// global queue of a class and returns the future of its result: get()
/// returns what it returned, or rethrows its exception (see HXFuture). The
/// callable is copied or taken over (a move-only one must be an rvalue),
/// runs once on a worker and is destroyed on that thread right after the
/// run, before the future's waits return. An invalid future (valid() false)
/// for an empty callable (a null pointer, or an object whose explicit
/// conversion to bool gives false); no queue is then touched. A task of the
/// same global queue may wait for the future: it does not wait for a
/// monitor period, even when every worker of the queue waits.
///
/// \code
/// HXFuture<std::vector<int>> primes = dispatchFuture([] { return primesBelow(1000); }, HXQualityOfService::Normal);
/// HXFuture<void> saved = dispatchFuture([data = std::move(data)] { save(data); }, HXQualityOfService::Low);
/// use(primes.get());
/// saved.get(); // rethrows what save() threw, if it threw
/// \endcode
template <class Function, std::enable_if_t<Detail::isTaskCallable<Function>, int> = 0>
HXFuture<Detail::HXResultOf<Function>> dispatchFuture(Function&& function, HXQualityOfService qualityOfService) {
    static_assert(!Detail::isMoveOnlyCallable<Function> || !std::is_lvalue_reference_v<Function>,
                  "a move-only callable is taken over: pass it as an rvalue (std::move)");
    if (Detail::isEmptyCallable(function)) {
        return {};
    }
    auto task = Detail::HXFutureAccess::makeTask(std::forward<Function>(function));
    if (!dispatchAsync(std::shared_ptr<HXTask>(task), qualityOfService)) {
        return {};
    }
    return Detail::HXFutureAccess::makeFuture<Detail::HXResultOf<Function>>(std::move(task));
}

/// dispatchAsync of a callable that cannot be copied (one std::function
/// cannot hold, such as a lambda that captures a std::unique_ptr), with the
/// results and rules of dispatchAsync(std::function): it runs once on a
/// worker of the class's global queue, an exception it throws is dropped,
/// and it is destroyed (with what it captured) on that worker right after
/// the run. It is taken over: pass it as an rvalue. False for an empty
/// callable; no queue is then touched. Copyable callables keep going to
/// the std::function overloads.
///
/// \code
/// dispatchAsync([file = std::make_unique<File>("log.txt")] { file->flush(); }, HXQualityOfService::Low);
/// \endcode
template <class Function, std::enable_if_t<Detail::isMoveOnlyCallable<Function>, int> = 0>
bool dispatchAsync(Function&& function, HXQualityOfService qualityOfService) {
    static_assert(!std::is_lvalue_reference_v<Function>,
                  "a move-only callable is taken over: pass it as an rvalue (std::move)");
    return Detail::dispatchUniqueFunction(Detail::HXUniqueFunction(std::forward<Function>(function)),
                                          qualityOfService);
}

/// dispatchSync of a callable that cannot be copied: as dispatchAsync of
/// it, but on success returns only after it has run; an exception it throws
/// is dropped, and what it captured has been destroyed (on the worker) when
/// this returns. False for an empty callable. A task of the same global
/// queue may call it: it does not wait for a monitor period.
///
/// \code
/// auto request = std::make_unique<Request>();
/// dispatchSync([request = std::move(request)] { request->send(); }, HXQualityOfService::High);
/// \endcode
template <class Function, std::enable_if_t<Detail::isMoveOnlyCallable<Function>, int> = 0>
bool dispatchSync(Function&& function, HXQualityOfService qualityOfService) {
    static_assert(!std::is_lvalue_reference_v<Function>,
                  "a move-only callable is taken over: pass it as an rvalue (std::move)");
    const auto done = dispatchFuture(std::forward<Function>(function), qualityOfService);
    if (!done.valid()) {
        return false;
    }
    done.wait();
    return true;
}

/// Waits until every queue registered when it starts (the global queues and
/// those made with createQueue) is idle and its workers are done with what
/// they ran (what a function captured is destroyed), then forgets those
/// queues and releases the global queues, joining their threads and the
/// queue monitors' helper threads of those queues. Dispatching afterwards
/// makes new global queues. Nothing else waits for it: dispatches and
/// createQueue go on meanwhile, and queues made meanwhile stay registered
/// for the next shutdown. Work that keeps a queue busy without a pause keeps
/// it waiting. Called from inside a task that a registered queue runs, it
/// waits for nothing (the caller's own queue could never become idle) and
/// only forgets and releases; from a task of a queue an earlier shutdown
/// forgot, it waits as on any other thread. Called on a worker's or a queue
/// monitor helper's thread outside a task (a destructor of what a function
/// captured), it waits for the queues to be idle only.
CRVHX_EXPORT void dispatchSafeShutdown();

} // namespace Corvane::Halvern::Foundation
