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

/// What a task tells the queue it is attached to. Implemented by
/// HXTaskQueue::HXTaskQueuePrivate; called with no lock of the task held,
/// while the queue counts the task as outstanding (see HXTaskPrivate).
class HXTaskStateChangingInternal {
public:
    /// The task is ready to start. Runs on the thread that made it ready.
    virtual void taskReadyToStart(std::shared_ptr<HXTask::HXTaskPrivate> task) = 0;
    /// The task left this queue without the queue's hand-off running it (it
    /// moved to another queue, or the host's run() ended it): a queue that
    /// still lists it takes it off, or it would stay busy for ever. True when
    /// it was listed here. `hold` gets what the caller drops once it no
    /// longer touches the queue (it may be the queue's last reference).
    virtual bool taskLeft(HXTask::HXTaskPrivate* task, std::shared_ptr<void>& hold) = 0;
    /// True in a child of fork() for a queue made before the fork: nothing
    /// there runs the task or ends its run.
    virtual bool inheritedFromParent() const = 0;

protected:
    ~HXTaskStateChangingInternal() = default;
};

} // namespace Corvane::Halvern::Foundation
