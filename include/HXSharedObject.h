#pragma once

#include <memory>

#include "CrvHxDispatchExport.h"

namespace Corvane::Halvern::Foundation {

/// The one weak self-reference of an object, shared by every HXSharedObject<T>
/// base the object has (it is a virtual base). Nothing but HXSharedObject<T>
/// uses the standard shared_from_this() it inherits.
class CRVHX_EXPORT HXSharedObjectInternal
    : public std::enable_shared_from_this<HXSharedObjectInternal> {
public:
    /// Starts with an empty weak self-reference: the object is unowned.
    HXSharedObjectInternal();
    /// A copy starts unowned: `other`'s ownership is not carried over.
    HXSharedObjectInternal(const HXSharedObjectInternal& other);
    /// Keeps this object's own weak self-reference; changes nothing.
    HXSharedObjectInternal& operator=(const HXSharedObjectInternal& other);
    /// Releases the weak self-reference.
    virtual ~HXSharedObjectInternal();

protected:
    /// True while no std::shared_ptr has ever owned this object (the weak
    /// self-reference is empty, not merely expired).
    bool neverOwned() const noexcept;
};

/// Lets an object hand out a std::shared_ptr to itself, typed as T, from
/// inside its own member functions.
///
/// Ownership: the object lives on the heap and is owned by std::shared_ptr.
/// An object made with `new` that no std::shared_ptr owns yet is adopted by
/// the first shared_from_this(): the returned pointer becomes its first owner,
/// and releasing every owner deletes it.
///
/// Copies never carry ownership: a copy starts unowned, and assignment keeps
/// the target's own weak self-reference.
///
/// A caller must not call shared_from_this() on an unowned object that was
/// not made with `new` (a stack or member object): the adopting pointer would
/// delete it. An unowned object whose most derived class is not a T is never
/// adopted; it gets an empty pointer and stays unowned. An object whose owners
/// are all gone (it is being destroyed) is never adopted again either.
///
/// Thread safety: reading the self-reference of an owned object is safe from
/// any number of threads; making the first owner is not synchronised.
template <typename T>
class HXSharedObject : public virtual HXSharedObjectInternal {
public:
    /// Starts unowned.
    HXSharedObject();
    /// A copy starts unowned: `other`'s ownership is not carried over.
    HXSharedObject(const HXSharedObject<T>& other);
    /// Keeps this object's own ownership; changes nothing.
    HXSharedObject<T>& operator=(const HXSharedObject<T>& other);
    /// Virtual, so deleting through any base runs the most derived destructor.
    ~HXSharedObject() override;

    /// An owning pointer to this object as a T, or an empty pointer when the
    /// object is not a T. Never throws std::bad_weak_ptr.
    std::shared_ptr<T> shared_from_this();

private:
    /// \cond INTERNAL
    struct AdoptingDeleter {
        bool armed = false;
        void operator()(HXSharedObject<T>* object) const {
            if (armed) {
                delete object;
            }
        }
    };
    /// \endcond
};

template <typename T>
HXSharedObject<T>::HXSharedObject() = default;

template <typename T>
HXSharedObject<T>::HXSharedObject(const HXSharedObject<T>&) : HXSharedObjectInternal() {}

template <typename T>
HXSharedObject<T>& HXSharedObject<T>::operator=(const HXSharedObject<T>&) {
    return *this;
}

template <typename T>
HXSharedObject<T>::~HXSharedObject() = default;

template <typename T>
std::shared_ptr<T> HXSharedObject<T>::shared_from_this() {
    // The downcast from this non-virtual base to T is checked first, so an
    // object that is not a T is neither returned nor adopted.
    T* self = dynamic_cast<T*>(this);
    if (self == nullptr) {
        return {};
    }
    std::shared_ptr<HXSharedObjectInternal> owner = weak_from_this().lock();
    if (!owner) {
        if (!neverOwned()) {
            // Expired: the last owner is gone and the object is being
            // destroyed. Adopting it now would delete it a second time.
            return {};
        }
        // Adopt: the new owner deletes through this base's virtual destructor
        // and, being the first owner, sets the weak self-reference. The
        // deleter is armed only once the control block exists: if making it
        // throws, std::shared_ptr calls the deleter at once, and the object
        // must then stay the caller's, unowned and alive.
        owner = std::shared_ptr<HXSharedObjectInternal>(static_cast<HXSharedObject<T>*>(this),
                                                        AdoptingDeleter{});
        std::get_deleter<AdoptingDeleter>(owner)->armed = true;
    }
    return std::shared_ptr<T>(std::move(owner), self);
}

} // namespace Corvane::Halvern::Foundation
