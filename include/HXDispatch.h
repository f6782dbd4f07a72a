#pragma once

#include <functional>
#include <memory>

#include "CrvHxDispatchExport.h"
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
