#include "HXDispatch.h"

#include "HXTaskBlock.h"
#include "HXTaskQueue.h"
#include "foundation/HXGlobalQueueUse.h"
#include "foundation/HXRecycler.h"
#include "foundation/HXTaskQueueManager.h"

namespace Corvane::Halvern::Foundation {

// Each dispatch holds its global queue through an HXGlobalQueueUse while it
// adds its work: a dispatchSafeShutdown on another thread may release the
// manager's reference meanwhile, and a plain pointer would then dangle. Once
// the work is added it holds its queue itself (a listed or running task, a
// function counted as outstanding), so a waiting dispatchSync lets go first.

namespace {
bool addToGlobalQueue(const std::shared_ptr<HXTask>& task, HXQualityOfService qualityOfService) {
    const HXGlobalQueueUse queue(qualityOfService);
    return queue->addTask(task);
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
    const HXGlobalQueueUse queue(qualityOfService);
    return queue->addTask(std::move(function));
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
