#pragma once

#include <memory>

#include "HXSharedObject.h"

namespace Corvane::Halvern::Foundation {

/// An owning pointer to `object`, typed as the library class it already is,
/// sharing the ownership behind its weak self-reference; empty if no owner
/// is left (the object is being destroyed). What shared_from_this() gives an
/// owned object, without its checked downcast, which only costs time when
/// the static type is the wanted one. Never adopts an unowned object.
///
/// The owner is made straight from the weak self-reference, one reference
/// count change: weak_from_this().lock() would copy the weak reference first
/// and drop the copy after, two more atomic changes on the control block,
/// on paths that run for every task. The standard way without the copy
/// throws when no owner is left; that happens only to an object being
/// destroyed or never owned, where the cost does not matter.
template <typename T>
std::shared_ptr<T> ownedSelf(T* object) {
    std::enable_shared_from_this<HXSharedObjectInternal>& base = *object;
    try {
        return std::shared_ptr<T>(base.shared_from_this(), object);
    } catch (const std::bad_weak_ptr&) {
        return std::shared_ptr<T>();
    }
}

} // namespace Corvane::Halvern::Foundation
