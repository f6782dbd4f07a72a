#include "HXListenerList.h"

#include <mutex>

#include "HXTaskStateChanging.h"

namespace Corvane::Halvern::Foundation {

template <typename L>
void HXListenerList<L>::add(std::weak_ptr<L> listener) {
    const L* identity = listener.lock().get();
    add(std::move(listener), identity);
}

template <typename L>
void HXListenerList<L>::add(std::weak_ptr<L> listener, const L* identity) {
    std::lock_guard<HXCompactLock> lock(mutex);
    slots.push_back(Slot{std::move(listener), identity, false});
    publishSize();
}

template <typename L>
void HXListenerList<L>::replace(std::weak_ptr<L> listener, const L* identity) {
    std::lock_guard<HXCompactLock> lock(mutex);
    slots.clear();
    firstUsed = 0;
    tombstones = 0;
    slots.push_back(Slot{std::move(listener), identity, false});
    publishSize();
}

template <typename L>
void HXListenerList<L>::remove(const std::shared_ptr<L>& listener) {
    remove(listener.get());
}

template <typename L>
void HXListenerList<L>::remove(const L* listener) {
    if (listener == nullptr) {
        return;
    }
    std::lock_guard<HXCompactLock> lock(mutex);
    for (std::size_t i = firstUsed; i < slots.size(); ++i) {
        Slot& slot = slots[i];
        if (slot.removed || slot.identity != listener) {
            continue;
        }
        // Same address: it is this very object only if the entry's listener
        // is still alive. One that is gone (an object that lived at this
        // address before) never matches: the caller's object is alive, and
        // two live objects do not share an address.
        if (slot.listener.expired()) {
            continue;
        }
        bury(slot);
        return;
    }
}

template <typename L>
void HXListenerList<L>::clear() {
    std::lock_guard<HXCompactLock> lock(mutex);
    slots.clear();
    firstUsed = 0;
    tombstones = 0;
    publishSize();
}

template <typename L>
void HXListenerList<L>::pruneFirstExpired() {
    std::lock_guard<HXCompactLock> lock(mutex);
    pruneLocked();
}

template <typename L>
void HXListenerList<L>::pruneAndCopyTo(Snapshot& snapshot, std::shared_ptr<L>& first) {
    if (occupied.load(std::memory_order_acquire) == 0) {
        return; // nothing to prune, nothing to copy
    }
    std::lock_guard<HXCompactLock> lock(mutex);
    if (slots.empty()) {
        return;
    }
    pruneLocked();
    // After pruning, slot firstUsed is live (squeeze moves firstUsed past
    // tombstones) unless the list has just emptied.
    if (firstUsed < slots.size()) {
        first = slots[firstUsed].listener.lock();
        copyLocked(snapshot, firstUsed + 1);
    }
}

template <typename L>
void HXListenerList<L>::pruneLocked() {
    for (std::size_t i = firstUsed; i < slots.size(); ++i) {
        Slot& slot = slots[i];
        if (!slot.removed && slot.listener.expired()) {
            bury(slot);
            return;
        }
    }
}

template <typename L>
void HXListenerList<L>::copyTo(Snapshot& snapshot) const {
    std::lock_guard<HXCompactLock> lock(mutex);
    copyLocked(snapshot, firstUsed);
}

template <typename L>
void HXListenerList<L>::copyTo(std::vector<std::weak_ptr<L>>& snapshot) const {
    Snapshot copied;
    copyTo(copied);
    for (std::size_t i = 0; i < copied.size(); ++i) {
        snapshot.push_back(copied[i]);
    }
}

template <typename L>
void HXListenerList<L>::copyLocked(Snapshot& snapshot, std::size_t from) const {
    if (from >= slots.size()) {
        return;
    }
    snapshot.reserve(snapshot.size() + (slots.size() - firstUsed - tombstones));
    for (std::size_t i = from; i < slots.size(); ++i) {
        if (!slots[i].removed) {
            snapshot.push_back(slots[i].listener);
        }
    }
}

template <typename L>
std::size_t HXListenerList<L>::size() const {
    std::lock_guard<HXCompactLock> lock(mutex);
    return slots.size() - firstUsed - tombstones;
}

// Called with `mutex` held: turns an entry into a tombstone.
template <typename L>
void HXListenerList<L>::bury(Slot& slot) {
    slot.removed = true;
    slot.listener.reset();
    slot.identity = nullptr;
    ++tombstones;
    squeeze();
}

// Called with `mutex` held after a tombstone was made.
template <typename L>
void HXListenerList<L>::squeeze() {
    while (firstUsed < slots.size() && slots[firstUsed].removed) {
        ++firstUsed;
        --tombstones;
    }
    if (firstUsed == slots.size()) {
        slots.clear();
        firstUsed = 0;
        tombstones = 0;
        publishSize();
        return;
    }
    const std::size_t live = slots.size() - firstUsed - tombstones;
    if (firstUsed + tombstones > live && slots.size() > 16) {
        std::size_t out = 0;
        for (std::size_t i = firstUsed; i < slots.size(); ++i) {
            if (!slots[i].removed) {
                // Never move a slot onto itself: a self-moved weak_ptr is
                // left empty.
                if (out != i) {
                    slots[out] = std::move(slots[i]);
                }
                ++out;
            }
        }
        slots.shrinkTo(out);
        firstUsed = 0;
        tombstones = 0;
        publishSize();
    }
}

template class HXListenerList<HXTaskStateChanging>;
template class HXListenerList<HXTaskStateChangingInternal>;

} // namespace Corvane::Halvern::Foundation
