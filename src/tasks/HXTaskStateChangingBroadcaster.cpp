/*
 * Defines the broadcaster's constructor and destructor out of line, both with default behaviour.
 */
#include "HXTaskStateChangingBroadcaster.h"

namespace Corvane::Halvern::Foundation {

HXTaskStateChangingBroadcaster::HXTaskStateChangingBroadcaster() = default;

HXTaskStateChangingBroadcaster::~HXTaskStateChangingBroadcaster() = default;

} // namespace Corvane::Halvern::Foundation
