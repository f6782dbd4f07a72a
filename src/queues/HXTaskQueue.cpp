#include "HXTaskQueue.h"

#include <new>
#include <utility>

#include "foundation/HXPlatform.h"
#include "foundation/HXTaskQueueManager.h"
#include "queues/HXTaskQueuePrivate.h"
#include "tasks/HXTaskInternals.h"
#include "tasks/HXTaskPrivate.h"

namespace Corvane::Halvern::Foundation {

template class HXSharedObject<HXTaskQueue>;

std::shared_ptr<HXTaskQueue> HXTaskQueue::createQueue(HXQualityOfService qualityOfService, int count) {
    if (count < 1) {
        const int hardware = static_cast<int>(std::thread::hardware_concurrency());
        count = hardware - 1 < 1 ? 1 : hardware - 1;
    }
    std::shared_ptr<HXTaskQueue> queue(new HXTaskQueue(qualityOfService, count));
    queue->d->manager->registerQueue(queue, queue->d.get());
    return queue;
}

HXTaskQueue::HXTaskQueue(HXQualityOfService qualityOfService, int count)
    : d(std::make_shared<HXTaskQueuePrivate>(qualityOfService, HXTaskQueueManager::instance())) {
    // The library is about to run threads of its own: its code must stay
    // mapped for as long as they may run.
    HXPlatform::pinLibrary();
    d->start(count);
}

HXTaskQueue::~HXTaskQueue() {
    if (HXPlatform::processIsTerminating()) {
        // Destroyed while the process ends (a queue kept in a static of a
        // DLL unloaded at exit): the system has ended the queue's threads
        // already, wherever they were, perhaps inside a lock of the queue's
        // or of the thread runtime's (destroying a condition variable may
        // take one of those). So the private object, with every lock,
        // condition variable and thread of the queue, is never destroyed:
        // its reference is forgotten without being released.
        alignas(std::shared_ptr<HXTaskQueuePrivate>) unsigned char forgotten[sizeof d];
        new (forgotten) std::shared_ptr<HXTaskQueuePrivate>(std::move(d));
        return;
    }
    if (d->inherited()) {
        // A child of fork() lets go of a queue of its parent: see
        // keepInherited.
        HXTaskQueuePrivate& inherited = *d;
        inherited.keepInherited(std::move(d));
        return;
    }
    d.reset();
}

bool HXTaskQueue::addTask(const std::shared_ptr<HXTask>& task) {
    // The queue the task leaves is released on return, after the task's
    // locks (it may be that queue's last reference).
    HXTaskQueueInternals::LeftQueue left;
    return HXTaskQueueInternals::addTask(*this, task, left);
}

bool HXTaskQueueInternals::addTask(HXTaskQueue& queue, const std::shared_ptr<HXTask>& task, LeftQueue& left) {
    const std::shared_ptr<HXTaskQueue::HXTaskQueuePrivate>& d = queue.d;
    // A queue inherited from the parent of a fork() has no workers here:
    // nothing added to it would ever run.
    if (!task || d->inherited()) {
        return false;
    }
    HXTask::HXTaskPrivate& taskPrivate = *HXTaskInternals::privateOf(*task);
    std::lock_guard<HXCompactLock> adding(taskPrivate.addMutex);
    // A running or finished task would be listed and never handed off,
    // keeping the queue busy for ever.
    HXTaskStateChangingInternal* previous = nullptr;
    if (!taskPrivate.detachForMove(d.get(), previous)) {
        return false;
    }
    // A task moves: it no longer counts for the queue it was added to
    // before. Detached from that queue above, it announces itself there no
    // more; the unlisting waits for an announcement already on its way.
    // That queue's hold goes to the caller: it may be the last reference.
    if (previous != nullptr && previous != d.get()) {
        (void)previous->taskLeft(&taskPrivate, left.previousHold);
    }
    // Listed (and so counted) before it is attached: the count is what keeps
    // this queue alive for the task's announcements.
    if (!d->listTask(task, queue)) {
        return false; // this queue is being destroyed
    }
    if (!taskPrivate.attachToQueue(d.get())) {
        // The task started after the test above: a run() on another thread
        // won. Listed now, the task would never be handed off and would keep
        // the queue busy for ever, so it is taken back and nothing was
        // added. (Added again to the queue it was attached to already, it
        // may have been claimed by this queue's hand-off meanwhile: then it
        // was accepted after all.) A run that starts after the attachment
        // takes the listing away at its end (HXTaskPrivate::detachAtEnd).
        return !d->unlistTask(&taskPrivate, left.ownHold);
    }
    return true;
}

bool HXTaskQueue::addTask(const std::function<void()>& function) {
    if (!function) {
        return false;
    }
    return addTask(std::function<void()>(function));
}

bool HXTaskQueue::addTask(std::function<void()>&& function) {
    if (!function || d->inherited()) {
        return false;
    }
    // The function needs no task object: nobody but this queue could ever
    // reach one (see FunctionHandOff). A queue being destroyed refuses it.
    return d->addFunction(*this, std::move(function));
}

void HXTaskQueue::waitTillFinished() { d->waitTillIdle(); }

HXQualityOfService HXTaskQueue::getQualityOfService() const { return d->qualityOfService; }

int HXTaskQueue::getConcurrencyCount() const { return d->workerCount(); }

} // namespace Corvane::Halvern::Foundation
