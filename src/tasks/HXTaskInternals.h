#pragma once

#include <memory>

#include "tasks/HXListenerList.h"
#include "HXTask.h"
#include "HXTaskStateChanging.h"
#include "tasks/HXTaskPrivate.h"

namespace Corvane::Halvern::Foundation {

/// The library's own access to the parts of a task that hosts cannot reach:
/// its private object and, in it, the list of its dependents.
struct HXTaskInternals {
    static const std::shared_ptr<HXTask::HXTaskPrivate>& privateOf(const HXTask& task) { return task.d; }

    /// HXTask::run(). A caller that owns the task through `*owner` (not
    /// null) lends that reference for the run instead of the run taking one
    /// of its own; `*owner` must stay unchanged until the call returns.
    static bool run(HXTask& task, const std::shared_ptr<HXTask>* owner);

    static HXTask::HXTaskPrivate::Dependents& dependents(const HXTask& task) { return task.d->dependents; }

    /// Registers a listener that hears every event of `task`.
    static void addListener(HXTask& task, std::weak_ptr<HXTaskStateChanging> listener) {
        // Raised before the entry exists: a run that finds the entry also
        // finds the flag (a run between the two misses the listener, as one
        // that ran before the registration would).
        privateOf(task)->startHeard.store(true, std::memory_order_seq_cst);
        task.d->dependents.add(std::move(listener));
    }
    /// Registers a dependent's private object, which ignores taskStarted
    /// (see HXTaskPrivate::startHeard).
    static void addDependent(HXTask& task, const std::shared_ptr<HXTask::HXTaskPrivate>& dependent) {
        task.d->dependents.add(std::weak_ptr<HXTaskStateChanging>(dependent),
                           static_cast<const HXTaskStateChanging*>(dependent.get()));
    }

    /// The end of `task`'s run told to the tasks that depend on it. A list
    /// of dependents only (no other listener was ever registered: see
    /// HXTaskPrivate::startHeard) is taken whole, so each entry is consumed
    /// once, with no copy and no unregistration; the dependents recorded
    /// after this (on a finished task) wait for its destruction. Otherwise
    /// every listener hears taskFinished and stays registered. `self` owns
    /// the task.
    static void releaseDependents(const std::shared_ptr<HXTask>& self);

    /// `listener` must stay alive for the call (see HXListenerList::remove).
    static void removeListener(HXTask& task, const HXTaskStateChanging* listener) {
        task.d->dependents.remove(listener);
    }
};

} // namespace Corvane::Halvern::Foundation
