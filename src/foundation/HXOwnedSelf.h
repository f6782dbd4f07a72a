#pragma once

#include <memory>

#include "HXSharedObject.h"

namespace Corvane::Halvern::Foundation {

/// An owning pointer to `object`, typed as the library class it already is,
/// sharing the ownership behind its weak self-reference; empty if no owner
/// is left (the object is being destroyed). What shared_from_this() gives an
/// owned object, without its checked downcast, which only costs time when
/// the static type is the wanted one. Never adopts an unowned object.
template <typename T>
std::shared_ptr<T> ownedSelf(T* object) {
    std::shared_ptr<HXSharedObjectInternal> owner = object->weak_from_this().lock();
    return owner ? std::shared_ptr<T>(std::move(owner), object) : std::shared_ptr<T>();
}

} // namespace Corvane::Halvern::Foundation
