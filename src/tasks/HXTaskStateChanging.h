#pragma once

#include <memory>

#include "HXTask.h"

namespace Corvane::Halvern::Foundation {

/// What a task tells the tasks that depend on it. Implemented by
/// HXTask::HXTaskPrivate. Called on the thread that causes the event, with no
/// lock of the calling task held. Never deleted through this interface.
class HXTaskStateChanging {
public:
    virtual void taskStarted(const std::shared_ptr<HXTask>& task) = 0;
    virtual void taskFinished(const std::shared_ptr<HXTask>& task) = 0;
    /// `task` only identifies the task: its derived parts are already gone.
    virtual void taskDestroyed(HXTask* task) = 0;

protected:
    ~HXTaskStateChanging() = default;
};

/// What a task tells the queue it waits in: that it is ready to start.
/// Implemented by HXTaskQueue::HXTaskQueuePrivate; called on the thread that
/// made the task ready, with no lock of the task held.
class HXTaskStateChangingInternal {
public:
    virtual void taskReadyToStart(const std::shared_ptr<HXTask::HXTaskPrivate>& task) = 0;
    /// The task's run ended on a thread that was not this listener's
    /// hand-off (the host called run()) while it was attached here: a queue
    /// that still lists it takes it off, or it would stay busy for ever.
    virtual void taskRanElsewhere(HXTask::HXTaskPrivate* task) = 0;

protected:
    ~HXTaskStateChangingInternal() = default;
};

} // namespace Corvane::Halvern::Foundation
