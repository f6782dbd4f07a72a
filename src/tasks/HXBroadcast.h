#pragma once

#include <memory>
#include <vector>

#include "HXListenerList.h"

namespace Corvane::Halvern::Foundation {

/// One broadcast: prune the first expired entry, copy the list, then call
/// `operation` with `argument` on every listener of the copy that is still
/// alive, in order. No lock of the list is held while a listener runs, so a
/// listener may add, remove or clear entries of this very list; such changes
/// count from the next broadcast on. The argument is held until the
/// broadcast ends. A listener's exception ends the broadcast.
template <typename L, typename Operation, typename Argument>
void broadcast(HXListenerList<L>& listeners, Operation operation, Argument argument) {
    std::vector<std::weak_ptr<L>> snapshot;
    listeners.pruneAndCopyTo(snapshot);
    for (const std::weak_ptr<L>& entry : snapshot) {
        if (std::shared_ptr<L> listener = entry.lock()) {
            ((*listener).*operation)(argument);
        }
    }
}

} // namespace Corvane::Halvern::Foundation
