#include "HXTaskStateChangingInternalBroadcaster.h"

#include "HXBroadcast.h"
#include "foundation/HXLibraryThread.h"

namespace Corvane::Halvern::Foundation {

HXTaskStateChangingInternalBroadcaster::~HXTaskStateChangingInternalBroadcaster() = default;

void HXTaskStateChangingInternalBroadcaster::addListener(std::weak_ptr<HXTaskStateChangingInternal> listener) {
    listeners.add(std::move(listener));
}

void HXTaskStateChangingInternalBroadcaster::clearListeners() { listeners.clear(); }

void HXTaskStateChangingInternalBroadcaster::replaceListeners(std::weak_ptr<HXTaskStateChangingInternal> listener,
                                                              const HXTaskStateChangingInternal* identity) {
    listeners.replace(std::move(listener), identity);
}

std::size_t HXTaskStateChangingInternalBroadcaster::listenerCount() const { return listeners.size(); }

template <typename Operation, typename Argument>
void HXTaskStateChangingInternalBroadcaster::notifyListeners(Operation operation, Argument argument,
                                                             const std::shared_ptr<void>& held) {
    broadcast(listeners, operation, argument, held);
}

void HXTaskStateChangingInternalDelegator::notifyTaskReadyToStart(std::shared_ptr<HXTask::HXTaskPrivate> task) {
    // Announced on a worker's thread, the listener is nearly always that
    // worker's own queue (a task's end released a task of the same queue),
    // which the worker holds already for its hand-offs: it is called
    // through that reference. Its count is the one every worker of the
    // queue changes.
    const HXLibraryThread::TurnHold* const turn = HXLibraryThread::turnHold();
    const std::shared_ptr<void> none;
    notifyListeners(&HXTaskStateChangingInternal::taskReadyToStart, std::move(task),
                    turn != nullptr ? turn->hold : none);
}

} // namespace Corvane::Halvern::Foundation
