#pragma once

#include <memory>

#include "HXListenerList.h"
#include "HXTask.h"
#include "HXTaskStateChanging.h"

namespace Corvane::Halvern::Foundation {

/// The library's own access to the parts of a task that hosts cannot reach:
/// its private object and the listener list of its broadcaster base (the
/// private objects of the tasks that depend on it).
struct HXTaskInternals {
    static const std::shared_ptr<HXTask::HXTaskPrivate>& privateOf(const HXTask& task) { return task.d; }

    static HXListenerList<HXTaskStateChanging>& dependents(HXTaskStateChangingBroadcaster& task) {
        return task.listeners;
    }

    static void addListener(HXTask& task, std::weak_ptr<HXTaskStateChanging> listener) {
        task.listeners.add(std::move(listener));
    }

    static void removeListener(HXTask& task, std::shared_ptr<HXTaskStateChanging> listener) {
        task.listeners.remove(listener);
    }
};

} // namespace Corvane::Halvern::Foundation
