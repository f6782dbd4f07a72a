#pragma once

#include <memory>

#include "HXQualityOfService.h"

namespace Corvane::Halvern::Foundation {

class HXTaskQueue;

/// What the manager needs of a registered queue for a shutdown: waiting for
/// it to be idle and for its workers to come back. Implemented by the
/// queue's private object; the manager reaches it through the registry,
/// which holds the queue's public object weakly and this interface by a
/// plain pointer that is valid while the public object lives.
///
/// Its address is also the queue's identity in a thread's hand-off scopes
/// (HXLibraryThread::Scope::queue).
class HXRegisteredQueue {
public:
    /// Blocks until the queue is idle.
    virtual void waitTillIdle() = 0;
    /// Blocks until every worker is back from what it was doing (see
    /// HXTaskQueuePrivate::waitTillWorkersSettle).
    virtual void waitTillWorkersSettle() = 0;

protected:
    ~HXRegisteredQueue() = default;
};

/// Makes a queue (HXTaskQueue::createQueue): what the manager calls to make
/// a global queue, handed to it by the caller above.
using HXQueueMaker = std::shared_ptr<HXTaskQueue> (*)(HXQualityOfService qualityOfService, int count);

} // namespace Corvane::Halvern::Foundation
