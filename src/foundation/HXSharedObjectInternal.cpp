#include "HXSharedObject.h"

namespace Corvane::Halvern::Foundation {

HXSharedObjectInternal::HXSharedObjectInternal() = default;

// A copy starts with an empty weak self-reference: ownership is never copied.
HXSharedObjectInternal::HXSharedObjectInternal(const HXSharedObjectInternal&)
    : std::enable_shared_from_this<HXSharedObjectInternal>() {}

// Assignment keeps the target's own weak self-reference.
HXSharedObjectInternal& HXSharedObjectInternal::operator=(const HXSharedObjectInternal&) {
    return *this;
}

HXSharedObjectInternal::~HXSharedObjectInternal() = default;

bool HXSharedObjectInternal::neverOwned() const noexcept {
    // An empty weak_ptr shares no control block with anything; an expired one
    // still refers to the control block of its former owners. owner_before
    // tells the two apart without touching the object.
    const std::weak_ptr<const HXSharedObjectInternal> self = weak_from_this();
    const std::weak_ptr<const HXSharedObjectInternal> empty;
    return !self.owner_before(empty) && !empty.owner_before(self);
}

} // namespace Corvane::Halvern::Foundation
