#include "HXTaskQueue.h"
#include "foundation/HXGlobalQueueUse.h"
#include "foundation/HXTaskQueueManager.h"

namespace Corvane::Halvern::Foundation {

HXTaskQueue* HXTaskQueue::getGlobalQueue(HXQualityOfService qualityOfService) {
    // Published once made (see HXGlobalQueueUse): found without the
    // manager's lock. The pointer is valid until the next shutdown either way.
    if (HXTaskQueue* const published = HXGlobalQueueUse::published(qualityOfService)) {
        return published;
    }
    return HXTaskQueueManager::instance()->globalQueue(qualityOfService, &HXTaskQueue::createQueue);
}

} // namespace Corvane::Halvern::Foundation
