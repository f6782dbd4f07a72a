/*
 * Passes a task's announcements on to the listeners in one list. Registering, replacing and
 * clearing go straight to that list, with no locking added here. The delegator's methods pick the
 * interface method to call and pass it to notifyListeners, which broadcasts it.
 */
#include "HXTaskStateChangingInternalBroadcaster.h"

#include "HXBroadcast.h"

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

// The template's body is visible only in this source, so the calls that instantiate it must be
// here too, as the delegator's are.
template <typename Operation, typename Argument>
void HXTaskStateChangingInternalBroadcaster::notifyListeners(Operation operation, Argument argument,
                                                             const std::shared_ptr<void>& held) {
    broadcast(listeners, operation, argument, held);
}

void HXTaskStateChangingInternalDelegator::notifyTaskReadyToStart(std::shared_ptr<HXTask::HXTaskPrivate> task) {
    // Moved into a by-value parameter, so the announcement takes over the caller's reference.
    notifyListeners(&HXTaskStateChangingInternal::taskReadyToStart, std::move(task));
}

void HXTaskStateChangingInternalDelegator::notifyTaskRanElsewhere(HXTask::HXTaskPrivate* task) {
    notifyListeners(&HXTaskStateChangingInternal::taskRanElsewhere, task);
}

} // namespace Corvane::Halvern::Foundation
