#include "HXTask.h"

#include <chrono>
#include <cstddef>
#include <exception>
#include <new>

#include "foundation/HXSpinWait.h"
#include "foundation/HXLibraryThread.h"
#include "foundation/HXOwnedSelf.h"
#include "foundation/HXTaskQueueManager.h"
#include "foundation/HXWaitStripe.h"
#include "tasks/HXBroadcast.h"
#include "tasks/HXTaskInternals.h"
#include "tasks/HXTaskPrivate.h"

namespace Corvane::Halvern::Foundation {

template class HXSharedObject<HXTask>;

// HXTask is not a standard-layout class (it has a virtual base), where
// offsetof is conditionally supported: every compiler the library is built
// with supports it for a member of the class itself, which `d` is.
std::ptrdiff_t HXTaskInternals::stateOffset() {
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#endif
    return static_cast<std::ptrdiff_t>(offsetof(HXTask, d));
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
}

HXTask::HXTask() {
    static_assert(sizeof(HXTaskPrivate) <= sizeof d && alignof(HXTaskPrivate) <= alignof(std::max_align_t) &&
                      alignof(HXTaskPrivate) <= 8,
                  "the private object must fit its storage in the task");
    new (d) HXTaskPrivate();
}

HXTask::~HXTask() {
    // The derived parts are gone already; listeners use the pointer only to
    // identify this task.
    HXTaskInternals::releaseDependents(*this, std::shared_ptr<HXTask>());
    HXTaskInternals::privateOf(*this)->~HXTaskPrivate();
}

bool HXTask::run() { return HXTaskInternals::run(*this, nullptr); }

bool HXTaskInternals::run(HXTask& task, const std::shared_ptr<HXTask>* owner) {
    HXTask::HXTaskPrivate& state = *privateOf(task);
    bool announceStart = false;
    // Held for the whole run: the task cannot go away under main(). It is
    // also the pointer handed to listeners (by reference: no count changes
    // per broadcast). A caller that holds the task already (a queue's
    // hand-off) lends its own reference instead.
    std::shared_ptr<HXTask> keepAlive;
    const std::shared_ptr<HXTask>* self = owner;
    {
        std::lock_guard<HXCompactLock> lock(state.mutex);
        if (state.state != HXTaskState::NotStarted || state.pending != 0 || state.starting) {
            return false;
        }
        // A task that no std::shared_ptr owns is refused: handing it to its
        // listeners would adopt it for the length of one broadcast and
        // delete it behind the caller's back.
        if (self == nullptr) {
            keepAlive = ownedSelf(&task);
            if (!keepAlive) {
                return false;
            }
            self = &keepAlive;
        }
        // Claims the run, so a second caller racing this one is refused.
        // Without a listener that hears taskStarted there is nothing to
        // announce between the claim and Running: the task is Running at
        // once, in this same hold.
        announceStart = state.startHeard.load(std::memory_order_seq_cst);
        if (announceStart) {
            state.starting = true;
        } else {
            state.state = HXTaskState::Running;
        }
    }
    const auto pointer = [self]() -> const std::shared_ptr<HXTask>& { return *self; };
    if (announceStart) {
        try {
            broadcastLazily(dependents(task), &HXTaskStateChanging::taskStarted, pointer);
        } catch (...) {
            std::lock_guard<HXCompactLock> lock(state.mutex);
            state.starting = false;
            throw;
        }
        std::lock_guard<HXCompactLock> lock(state.mutex);
        state.state = HXTaskState::Running;
        state.starting = false;
    }
    // A throwing main() still finishes the task: otherwise its waiters,
    // dependents and queue would wait for ever. The exception leaves run()
    // once all of that is done.
    std::exception_ptr failure;
    try {
        task.main();
    } catch (...) {
        failure = std::current_exception();
    }
    {
        std::lock_guard<HXCompactLock> lock(state.mutex);
        state.state = HXTaskState::Finished;
        state.finished.store(true, std::memory_order_seq_cst);
    }
    // A waiter raises `waiters` on the stripe's lock and then re-tests the
    // flag: either it saw the flag, or it is counted here and waits (or is
    // about to, holding the stripe's mutex) when this notifies.
    if (state.waiters.load(std::memory_order_seq_cst) != 0) {
        HXWaitStripe::of(&state).wakeAll();
    }
    {
        HXLibraryThread::EndingScope ending(&task);
        releaseDependents(task, *self);
    }
    state.detachAtEnd();
    if (failure) {
        std::rethrow_exception(failure);
    }
    return true;
}

void HXTaskInternals::releaseDependents(HXTask& task, const std::shared_ptr<HXTask>& self) {
    HXTask::HXTaskPrivate& state = *privateOf(task);
    if (state.othersListen.load(std::memory_order_seq_cst)) {
        state.dependents.end();
        if (self) {
            broadcast(state.dependents, &HXTaskStateChanging::taskFinished, self);
        } else {
            broadcast(state.dependents, &HXTaskStateChanging::taskDestroyed, &task);
            state.dependents.clear();
        }
        return;
    }
    HXTask::HXTaskPrivate::Dependents::Taken taken;
    state.dependents.takeAll(taken);
    for (std::size_t i = 0; i < taken.size(); ++i) {
        // Every entry is a dependent's private object (see startHeard).
        if (std::shared_ptr<HXTaskStateChanging> listener = taken[i].lock()) {
            auto* const dependent = static_cast<HXTask::HXTaskPrivate*>(listener.get());
            try {
                // The locked reference owns the dependent: passed on, it
                // becomes the announcement's, and then its hand-off's.
                dependent->dependencyReleased(std::shared_ptr<HXTask::HXTaskPrivate>(std::move(listener), dependent));
            } catch (...) {
                // A queue could not take a dependent that became ready (no
                // memory for its hand-off): that one stays unannounced, as
                // after a broadcast that stopped there. The entries not yet
                // consumed go back on the list, so that this task's
                // destruction still releases them.
                for (std::size_t rest = i + 1; rest < taken.size(); ++rest) {
                    if (const std::shared_ptr<HXTaskStateChanging> later = taken[rest].lock()) {
                        (void)state.dependents.addUnique(taken[rest], later.get(), true);
                    }
                }
                throw;
            }
        }
    }
}

HXTaskState HXTask::getTaskState() {
    HXTaskPrivate& state = *HXTaskInternals::privateOf(*this);
    std::lock_guard<HXCompactLock> lock(state.mutex);
    return state.state;
}

void HXTask::waitTillFinished() {
    HXTaskPrivate& state = *HXTaskInternals::privateOf(*this);
    // The acquiring read makes what main() wrote visible, as the mutex below
    // does.
    if (state.finished.load(std::memory_order_acquire)) {
        return;
    }
    // Counted as blocked (for the monitor of the pool this thread works
    // for) from here on, the watch included: a wait whose task nobody is
    // free to run (every other thread of the pool blocked, the task behind
    // others in the queue) asks for its rescue at once, not after the
    // watch. Counted before the stripe's mutex is taken: what the pool does
    // then may take a compact lock, which parks on a stripe, perhaps this
    // one.
    HXLibraryThread::Blocked blocked;
    // A short task on a worker that is awake ends within microseconds:
    // watching the flag for a moment saves this thread a sleep and a
    // wake-up (a context switch each).
    constexpr auto watchBudget = std::chrono::microseconds(20);
    if (watchFor(watchBudget, [&state] { return state.finished.load(std::memory_order_acquire); })) {
        return;
    }
    // In a child of fork(), a task of a queue inherited from the parent
    // never runs (or never ends its run) here: nothing to wait for.
    if (state.attachedToInheritedQueue()) {
        return;
    }
    // The stripe's condition is shared with waiters of other tasks: the
    // predicate tells this task's end from theirs.
    HXWaitStripe::sleepUntil(&state, state.waiters,
                             [&state] { return state.finished.load(std::memory_order_seq_cst); });
}

bool HXTask::addDependency(std::shared_ptr<HXTask> dependency) {
    return HXTaskInternals::privateOf(*this)->addDependency(dependency);
}

bool HXTask::removeDependency(HXTask* dependency) {
    return HXTaskInternals::privateOf(*this)->removeDependency(dependency);
}

} // namespace Corvane::Halvern::Foundation
