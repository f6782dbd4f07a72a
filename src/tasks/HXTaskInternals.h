#pragma once

#include <memory>

#include "HXListenerList.h"
#include "HXTask.h"
#include "HXTaskStateChanging.h"
#include "tasks/HXTaskPrivate.h"

namespace Corvane::Halvern::Foundation {

/// The library's own access to the parts of a task that hosts cannot reach:
/// its private object and the listener list of its broadcaster base (the
/// private objects of the tasks that depend on it).
struct HXTaskInternals {
    static const std::shared_ptr<HXTask::HXTaskPrivate>& privateOf(const HXTask& task) { return task.d; }

    /// HXTask::run(). A caller that owns the task through `*owner` (not
    /// null) lends that reference for the run instead of the run taking one
    /// of its own; `*owner` must stay unchanged until the call returns.
    static bool run(HXTask& task, const std::shared_ptr<HXTask>* owner);

    static HXTaskStateChangingBroadcaster::Listeners& dependents(HXTaskStateChangingBroadcaster& task) {
        return task.listeners;
    }

    /// Registers a listener that hears every event of `task`.
    static void addListener(HXTask& task, std::weak_ptr<HXTaskStateChanging> listener) {
        // Raised before the entry exists: a run that finds the entry also
        // finds the flag (a run between the two misses the listener, as one
        // that ran before the registration would).
        privateOf(task)->startHeard.store(true, std::memory_order_seq_cst);
        task.listeners.add(std::move(listener));
    }
    /// Registers a dependent's private object, which ignores taskStarted
    /// (see HXTaskPrivate::startHeard).
    static void addDependent(HXTask& task, const std::shared_ptr<HXTask::HXTaskPrivate>& dependent) {
        task.listeners.add(std::weak_ptr<HXTaskStateChanging>(dependent),
                           static_cast<const HXTaskStateChanging*>(dependent.get()));
    }

    /// Registers a listener that, like a dependent, does nothing on
    /// taskStarted: it hears taskFinished and taskDestroyed, and the task's
    /// run still skips the taskStarted broadcast while only such listeners
    /// hear it (see HXTaskPrivate::startHeard).
    static void addEndListener(HXTask& task, const std::shared_ptr<HXTaskStateChanging>& listener) {
        task.listeners.add(std::weak_ptr<HXTaskStateChanging>(listener), listener.get());
    }

    /// `listener` must stay alive for the call (see HXListenerList::remove).
    static void removeListener(HXTask& task, const HXTaskStateChanging* listener) {
        task.listeners.remove(listener);
    }
};

} // namespace Corvane::Halvern::Foundation
