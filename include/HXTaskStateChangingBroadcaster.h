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

protected:
    HXTaskStateChangingBroadcaster();

private:
    friend struct HXTaskInternals;
    HXListenerList<HXTaskStateChanging> listeners;
};

} // namespace Corvane::Halvern::Foundation
