#include "HXTaskQueue.h"

#include <new>
#include <utility>

#include "HXTaskBlock.h"
#include "foundation/HXOwnedSelf.h"
#include "foundation/HXPlatform.h"
#include "foundation/HXRecycler.h"
#include "foundation/HXTaskQueueManager.h"
#include "queues/HXTaskQueuePrivate.h"
#include "tasks/HXTaskInternals.h"
#include "tasks/HXTaskPrivate.h"

namespace Corvane::Halvern::Foundation {

template class HXSharedObject<HXTaskQueue>;

namespace {
// What a callable taken over by a carrier becomes when its queue is being
// destroyed and can no longer hold itself for a function (see addTask of a
// std::function): a task of its own, which releases the callable right
// after running it, as the function's hand-off would.
class UniqueFunctionTask final : public HXTask {
public:
    explicit UniqueFunctionTask(Detail::HXUniqueFunction&& function) : function(std::move(function)) {}

protected:
    void main() override {
        // Released even if it throws (the exception then leaves run()).
        struct Release {
            Detail::HXUniqueFunction& function;
            ~Release() { function.reset(); }
        } release{function};
        function();
    }

private:
    Detail::HXUniqueFunction function; // emptied by main()
};
} // namespace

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
    // The queue the task was added to before: a run() racing this call may
    // drop the task's reference and the queue's hold of itself, leaving this
    // one the last. So it goes to the caller, like the one attachToQueue
    // replaces.
    std::shared_ptr<HXTaskQueue>& previous = left.unlistedFrom;
    {
        std::lock_guard<HXCompactLock> lock(taskPrivate.mutex);
        // A running or finished task would be listed and never handed off,
        // keeping the queue busy for ever.
        if (taskPrivate.state != HXTaskState::NotStarted || taskPrivate.starting) {
            return false;
        }
        previous = taskPrivate.queue;
    }
    // A task moves: it no longer counts for the queue it was added to before.
    if (previous && previous.get() != &queue) {
        previous->d->unlistTask(&taskPrivate);
    }
    d->listTask(task, queue);
    // Whichever queue listened before is dropped; this queue's private
    // object becomes the only listener.
    taskPrivate.replaceListeners(std::weak_ptr<HXTaskStateChangingInternal>(d), d.get());
    // This queue's own pointer (empty only if the queue is being destroyed,
    // as shared_from_this() would give).
    if (!taskPrivate.attachToQueue(ownedSelf(&queue), left.detachedFrom)) {
        // The task started after the test above. Either a run() on another
        // thread won: listed now, the task would never be handed off and
        // would keep the queue busy for ever, so it is taken back (the run
        // detaches its listeners itself) and nothing was added. Or, when the
        // task moves from another queue, its last dependency went in the
        // meantime and the announcement reached this queue (its listener
        // already): this queue's hand-off claimed the task, so it was
        // accepted and handed off after all.
        return !d->unlistTask(&taskPrivate);
    }
    // A run() on another thread may also start right after the attachment
    // and clear the task's listeners before the announcement reaches them.
    // Whoever started the task, a task that is no longer NotStarted is not
    // handed off by this queue any more: if it is still listed, take it off.
    // (If this queue's own hand-off claimed it, the listing is gone already
    // and this changes nothing; claim and unlisting exclude each other.)
    // Read without the task's mutex (a worker may be running the task by now
    // and hold it): a run that cleared the listeners before the announcement
    // read them set the flag before it did, and the listener list's lock
    // orders that before this read.
    if (taskPrivate.startedOrStarting.load(std::memory_order_seq_cst)) {
        d->unlistTask(&taskPrivate);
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
    // reach one (see FunctionHandOff). A queue being destroyed has no owner
    // left to hold; it gets what it got before, a task of its own.
    if (!d->addFunction(*this, std::move(function))) {
        return addTask(std::static_pointer_cast<HXTask>(makeRecycled<HXTaskBlock>(std::move(function))));
    }
    return true;
}

bool HXTaskQueue::addUniqueFunction(Detail::HXUniqueFunction&& function) {
    if (!function || d->inherited()) {
        return false;
    }
    if (!d->addFunction(*this, std::move(function))) {
        return addTask(std::static_pointer_cast<HXTask>(makeRecycled<UniqueFunctionTask>(std::move(function))));
    }
    return true;
}

void HXTaskQueue::waitTillFinished() { d->waitTillIdle(); }

HXQualityOfService HXTaskQueue::getQualityOfService() const { return d->qualityOfService; }

int HXTaskQueue::getConcurrencyCount() const { return d->workerCount(); }

} // namespace Corvane::Halvern::Foundation
