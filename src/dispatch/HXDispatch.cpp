#include "HXDispatch.h"

#include "HXTaskBlock.h"
#include "HXTaskQueue.h"
#include "foundation/HXRecycler.h"
#include "foundation/HXTaskQueueManager.h"

namespace Corvane::Halvern::Foundation {

// Each dispatch holds its global queue by std::shared_ptr for the whole call:
// a dispatchSafeShutdown on another thread may release the manager's
// reference meanwhile, and a plain pointer would then dangle.

bool dispatchAsync(const std::shared_ptr<HXTask>& task, HXQualityOfService qualityOfService) {
    const std::shared_ptr<HXTaskQueue> queue = HXTaskQueueManager::instance()->sharedGlobalQueue(qualityOfService);
    return queue->addTask(task);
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
    const std::shared_ptr<HXTaskQueue> queue = HXTaskQueueManager::instance()->sharedGlobalQueue(qualityOfService);
    return queue->addTask(std::move(function));
}

bool dispatchSync(const std::shared_ptr<HXTask>& task, HXQualityOfService qualityOfService) {
    const std::shared_ptr<HXTaskQueue> queue = HXTaskQueueManager::instance()->sharedGlobalQueue(qualityOfService);
    if (!queue->addTask(task)) {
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
    const std::shared_ptr<HXTaskQueue> queue = HXTaskQueueManager::instance()->sharedGlobalQueue(qualityOfService);
    if (!queue->addTask(task)) {
        return false;
    }
    task->waitTillFinished();
    return true;
}

void dispatchSafeShutdown() { HXTaskQueueManager::instance()->waitAllQueues(); }

} // namespace Corvane::Halvern::Foundation
