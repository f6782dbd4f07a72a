#pragma once

#include <memory>
#include <new>

#include "tasks/HXListenerList.h"
#include "HXTask.h"
#include "HXTaskStateChanging.h"
#include "tasks/HXTaskPrivate.h"

namespace Corvane::Halvern::Foundation {

/// The library's own access to the parts of a task that hosts cannot reach:
/// its private object and, in it, the list of its dependents.
struct HXTaskInternals {
    static HXTask::HXTaskPrivate* privateOf(const HXTask& task) {
        return std::launder(reinterpret_cast<HXTask::HXTaskPrivate*>(const_cast<unsigned char*>(task.d)));
    }

    /// HXTask::run(). A caller that owns the task through `*owner` (not
    /// null) lends that reference for the run instead of the run taking one
    /// of its own; `*owner` must stay unchanged until the call returns.
    static bool run(HXTask& task, const std::shared_ptr<HXTask>* owner);

    static HXTask::HXTaskPrivate::Dependents& dependents(const HXTask& task) { return privateOf(task)->dependents; }

    /// Registers a listener that hears every event of `task`.
    static void addListener(HXTask& task, std::weak_ptr<HXTaskStateChanging> listener) {
        // Raised before the entry exists: a run that finds the entry also
        // finds the flag (a run between the two misses the listener, as one
        // that ran before the registration would).
        privateOf(task)->startHeard.store(true, std::memory_order_seq_cst);
        privateOf(task)->dependents.add(std::move(listener));
    }

    /// The end of `task`'s run (`event` taskFinished, `self` owning the
    /// task) or its destruction (`event` taskDestroyed, `self` empty) told
    /// to the tasks that depend on it. A list of dependents only (no other
    /// listener was ever registered: see HXTaskPrivate::startHeard) is
    /// taken whole, so each entry is consumed once, with no copy and no
    /// unregistration. Otherwise the list is ended and every listener hears
    /// the event; each dependent then consumes its own entry.
    static void releaseDependents(HXTask& task, const std::shared_ptr<HXTask>& self);
};

} // namespace Corvane::Halvern::Foundation
