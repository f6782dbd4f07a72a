#pragma once

#include <memory>
#include <vector>

#include "tasks/HXListenerList.h"

namespace Corvane::Halvern::Foundation {

/// One broadcast: prune the first expired entry, copy the list, then call
/// `operation` on every listener of the copy that is still alive, in order,
/// with the argument `makeArgument()` gives, made only when there is someone
/// to hear it (making it may cost: a task's shared pointer to itself). No
/// lock of the list is held while a listener runs, so a listener may add,
/// remove or clear entries of this very list; such changes count from the
/// next broadcast on. The argument is held until the broadcast ends. A
/// listener's exception ends the broadcast. A caller that holds a listener
/// already passes it as `held`: as the first entry it is called through
/// that reference, its count untouched (see HXListenerList::pruneAndCopyTo).
template <typename L, std::size_t InlineEntries, typename Operation, typename MakeArgument>
void broadcastLazily(HXListenerList<L, InlineEntries>& listeners, Operation operation, MakeArgument makeArgument,
                     const std::shared_ptr<void>& held = std::shared_ptr<void>()) {
    typename HXListenerList<L, InlineEntries>::Snapshot snapshot;
    // The first listener comes locked already (most lists hold one), or
    // borrowed from `held`; it is let go of right after its call, as the
    // others are.
    std::shared_ptr<L> first;
    L* borrowed = nullptr;
    listeners.pruneAndCopyTo(snapshot, first, held, borrowed);
    if (borrowed == nullptr && !first && snapshot.empty()) {
        return;
    }
    // A reference if makeArgument returns one (see broadcast), else the value.
    decltype(auto) argument = makeArgument();
    if (borrowed != nullptr) {
        ((*borrowed).*operation)(argument);
    } else if (first) {
        ((*first).*operation)(argument);
        first.reset();
    }
    for (std::size_t i = 0; i < snapshot.size(); ++i) {
        if (std::shared_ptr<L> listener = snapshot[i].lock()) {
            ((*listener).*operation)(argument);
        }
    }
}

/// broadcastLazily() with an argument made already (passed on by
/// reference, not copied); `held` as there.
template <typename L, std::size_t InlineEntries, typename Operation, typename Argument>
void broadcast(HXListenerList<L, InlineEntries>& listeners, Operation operation, const Argument& argument,
               const std::shared_ptr<void>& held = std::shared_ptr<void>()) {
    broadcastLazily(listeners, operation, [&argument]() -> const Argument& { return argument; }, held);
}

} // namespace Corvane::Halvern::Foundation
