#include "HXDispatch.h"

#include "HXTaskBlock.h"
#include "HXTaskQueue.h"
#include "foundation/HXGlobalQueueUse.h"
#include "foundation/HXRecycler.h"
#include "foundation/HXTaskQueueManager.h"
#include "queues/HXTaskQueuePrivate.h"

namespace Corvane::Halvern::Foundation {

// Each dispatch holds its global queue through an HXGlobalQueueUse while it
// adds its work: a dispatchSafeShutdown on another thread may release the
// manager's reference meanwhile, and a plain pointer would then dangle. Once
// the work is added it holds its queue itself (a listed or running task, a
// function counted as outstanding), so a waiting dispatchSync lets go first.

namespace {
bool addToGlobalQueue(const std::shared_ptr<HXTask>& task, HXQualityOfService qualityOfService) {
    // A task that moves here from a queue of its own may hold that queue's
    // last reference, and destroying the queue joins its workers. One of
    // them may be in a shutdown (called from a destructor it runs), which
    // waits for this use: so that queue is let go of only after the use,
    // declared first so that it is destroyed last.
    HXTaskQueueInternals::LeftQueue left;
    const HXGlobalQueueUse queue(qualityOfService, &HXTaskQueue::createQueue);
    return HXTaskQueueInternals::addTask(*queue, task, left);
}
} // namespace

bool dispatchAsync(const std::shared_ptr<HXTask>& task, HXQualityOfService qualityOfService) {
    return addToGlobalQueue(task, qualityOfService);
}

bool dispatchAsync(const std::function<void()>& function, HXQualityOfService qualityOfService) {
    if (!function) {
        return false;
    }
    return dispatchAsync(std::function<void()>(function), qualityOfService);
}

bool dispatchAsync(std::function<void()>&& function, HXQualityOfService qualityOfService) {
    if (!function) {
        return false;
    }
    const HXGlobalQueueUse queue(qualityOfService, &HXTaskQueue::createQueue);
    return queue->addTask(std::move(function));
}

bool Detail::dispatchUniqueFunction(HXUniqueFunction&& function, HXQualityOfService qualityOfService) {
    if (!function) {
        return false;
    }
    const HXGlobalQueueUse queue(qualityOfService, &HXTaskQueue::createQueue);
    return HXTaskQueueInternals::addUniqueFunction(*queue, std::move(function));
}

bool dispatchSync(const std::shared_ptr<HXTask>& task, HXQualityOfService qualityOfService) {
    if (!addToGlobalQueue(task, qualityOfService)) {
        return false;
    }
    task->waitTillFinished();
    return true;
}

bool dispatchSync(const std::function<void()>& function, HXQualityOfService qualityOfService) {
    if (!function) {
        return false;
    }
    const std::shared_ptr<HXTask> task = makeRecycled<HXTaskBlock>(function);
    if (!addToGlobalQueue(task, qualityOfService)) {
        return false;
    }
    task->waitTillFinished();
    return true;
}

void dispatchSafeShutdown() { HXTaskQueueManager::instance()->waitAllQueues(); }

} // namespace Corvane::Halvern::Foundation
