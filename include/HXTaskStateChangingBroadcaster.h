#pragma once

#include <memory>

#include "CrvHxDispatchExport.h"
#include "HXListenerList.h"

namespace Corvane::Halvern::Foundation {

class HXTaskStateChanging;
struct HXTaskInternals;

/// The base of every task that lets the tasks depending on it hear when it
/// starts, finishes or is destroyed. It holds its listeners by weak reference
/// only: it never keeps a dependent alive, and nobody unregisters before
/// being destroyed. Used only by the library; a host cannot reach its
/// operations.
class HXTaskStateChangingBroadcaster {
public:
    virtual ~HXTaskStateChangingBroadcaster();
    HXTaskStateChangingBroadcaster(const HXTaskStateChangingBroadcaster&) = delete;
    HXTaskStateChangingBroadcaster& operator=(const HXTaskStateChangingBroadcaster&) = delete;

    /// The dependents list: two entries inline, since a task in a graph
    /// (a grid cell, a diamond's top) often has two dependents, and a
    /// second entry would otherwise cost an allocation per task.
    using Listeners = HXListenerList<HXTaskStateChanging, 2>;

protected:
    HXTaskStateChangingBroadcaster();

private:
    friend struct HXTaskInternals;
    Listeners listeners;
};

} // namespace Corvane::Halvern::Foundation
