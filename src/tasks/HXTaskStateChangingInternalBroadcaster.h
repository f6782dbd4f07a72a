#pragma once

#include <memory>

#include "tasks/HXListenerList.h"
#include "HXTaskStateChanging.h"

namespace Corvane::Halvern::Foundation {

/// The listeners of a task's private object: normally just the private object
/// of the queue the task was last added to. Weak references only.
class HXTaskStateChangingInternalBroadcaster {
public:
    HXTaskStateChangingInternalBroadcaster() = default;
    virtual ~HXTaskStateChangingInternalBroadcaster();
    HXTaskStateChangingInternalBroadcaster(const HXTaskStateChangingInternalBroadcaster&) = delete;
    HXTaskStateChangingInternalBroadcaster& operator=(const HXTaskStateChangingInternalBroadcaster&) = delete;

    void addListener(std::weak_ptr<HXTaskStateChangingInternal> listener);
    void clearListeners();
    /// clearListeners() then addListener(), under one hold of the list's
    /// lock, for a listener the caller holds: `identity` is that object (no
    /// lock of the weak reference needed to find it).
    void replaceListeners(std::weak_ptr<HXTaskStateChangingInternal> listener,
                          const HXTaskStateChangingInternal* identity);
    std::size_t listenerCount() const;

    /// Calls `operation` with `argument` on every listener still alive. A
    /// caller that holds a listener already passes it as `held`, and the
    /// first entry, if it is that listener, is called through it (see
    /// broadcastLazily).
    template <typename Operation, typename Argument>
    void notifyListeners(Operation operation, Argument argument, const std::shared_ptr<void>& held = {});

private:
    HXListenerList<HXTaskStateChangingInternal> listeners;
};

/// Adds the one announcement a task's private object makes: ready to start.
class HXTaskStateChangingInternalDelegator : public HXTaskStateChangingInternalBroadcaster {
public:
    void notifyTaskReadyToStart(std::shared_ptr<HXTask::HXTaskPrivate> task);
    void notifyTaskRanElsewhere(HXTask::HXTaskPrivate* task);
};

} // namespace Corvane::Halvern::Foundation
