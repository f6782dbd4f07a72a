#include "HXTaskStateChangingBroadcaster.h"

#include "HXTaskStateChanging.h"

namespace Corvane::Halvern::Foundation {

HXTaskStateChangingBroadcaster::HXTaskStateChangingBroadcaster() = default;

// Drops every entry under the list's lock (the list's own destructor).
HXTaskStateChangingBroadcaster::~HXTaskStateChangingBroadcaster() { listeners.clear(); }

} // namespace Corvane::Halvern::Foundation
