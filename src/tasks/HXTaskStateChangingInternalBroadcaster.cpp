#include "HXTaskStateChangingInternalBroadcaster.h"

#include "HXBroadcast.h"
#include "foundation/HXLibraryThread.h"

namespace Corvane::Halvern::Foundation {

HXTaskStateChangingInternalBroadcaster::~HXTaskStateChangingInternalBroadcaster() = default;

void HXTaskStateChangingInternalBroadcaster::addListener(std::weak_ptr<HXTaskStateChangingInternal> listener) {
    list.add(std::move(listener));
}

void HXTaskStateChangingInternalBroadcaster::clearListeners() { list.clear(); }

void HXTaskStateChangingInternalBroadcaster::replaceListeners(std::weak_ptr<HXTaskStateChangingInternal> listener,
                                                              const HXTaskStateChangingInternal* identity) {
    list.replace(std::move(listener), identity);
}

std::size_t HXTaskStateChangingInternalBroadcaster::listenerCount() const { return list.size(); }

template <typename Operation, typename Argument>
void HXTaskStateChangingInternalBroadcaster::notifyListeners(Operation operation, Argument argument) {
    broadcast(list, operation, std::move(argument));
}

void HXTaskStateChangingInternalDelegator::notifyTaskReadyToStart(std::shared_ptr<HXTask::HXTaskPrivate> task) {
    // Announced on a worker's thread, the listener is nearly always that
    // worker's own queue (a task's end released a task of the same queue),
    // which the worker holds already for its hand-offs: it is called
    // through that reference. Its count is the one every worker of the
    // queue changes.
    const HXLibraryThread::TurnHold* const turn = HXLibraryThread::turnHold();
    if (turn != nullptr && turn->hold) {
        broadcastHolding(listeners(), &HXTaskStateChangingInternal::taskReadyToStart, task, turn->hold);
        return;
    }
    notifyListeners(&HXTaskStateChangingInternal::taskReadyToStart, std::move(task));
}

} // namespace Corvane::Halvern::Foundation
