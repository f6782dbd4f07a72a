#include "HXTaskQueue.h"
#include "foundation/HXTaskQueueManager.h"

namespace Corvane::Halvern::Foundation {

HXTaskQueue* HXTaskQueue::getGlobalQueue(HXQualityOfService qualityOfService) {
    return HXTaskQueueManager::instance()->globalQueue(qualityOfService);
}

} // namespace Corvane::Halvern::Foundation
