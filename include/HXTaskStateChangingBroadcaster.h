#pragma once

#include "CrvHxDispatchExport.h"

namespace Corvane::Halvern::Foundation {

struct HXTaskInternals;

/// The base of every task that lets the tasks depending on it hear when it
/// starts, finishes or is destroyed. The listeners themselves live in the
/// task's private object, by weak reference only: a task never keeps a
/// dependent alive, and nobody unregisters before being destroyed. Used only
/// by the library; a host cannot reach its operations.
class HXTaskStateChangingBroadcaster {
public:
    virtual ~HXTaskStateChangingBroadcaster();

    HXTaskStateChangingBroadcaster(const HXTaskStateChangingBroadcaster&) = delete;
    HXTaskStateChangingBroadcaster& operator=(const HXTaskStateChangingBroadcaster&) = delete;

protected:
    HXTaskStateChangingBroadcaster();

private:
    friend struct HXTaskInternals;
};

} // namespace Corvane::Halvern::Foundation
