#include "tasks/HXListenerList.h"

#include <mutex>
#include <new>
#include <type_traits>
#include <unordered_map>

#include "HXTaskStateChanging.h"
#include "tasks/HXTaskPrivate.h"

namespace Corvane::Halvern::Foundation {

// Every slot that holds a live entry (not a tombstone) with a known
// listener, by listener. An entry whose listener was already gone when it
// was added has no identity and never matches, so it is not indexed.
template <typename L, std::size_t InlineEntries>
struct HXListenerList<L, InlineEntries>::Index {
    std::unordered_multimap<const L*, std::uint32_t> slotsOf;
};

namespace {
// A removal that passes more slots than this builds the index. Small enough
// that a list of a few dozen entries removed out of order already gets one;
// an in-order removal (the broadcast case) finds its entry at once and never
// comes near it.
constexpr std::size_t indexAfterScanning = 32;
} // namespace

// Both out of line: the index's type is complete only here.
template <typename L, std::size_t InlineEntries>
HXListenerList<L, InlineEntries>::HXListenerList() = default;

template <typename L, std::size_t InlineEntries>
HXListenerList<L, InlineEntries>::~HXListenerList() = default;

template <typename L, std::size_t InlineEntries>
void HXListenerList<L, InlineEntries>::add(std::weak_ptr<L> listener) {
    const L* identity = listener.lock().get();
    add(std::move(listener), identity);
}

template <typename L, std::size_t InlineEntries>
void HXListenerList<L, InlineEntries>::add(std::weak_ptr<L> listener, const L* identity) {
    std::lock_guard<HXCompactLock> lock(mutex);
    slots.push_back(Slot{std::move(listener), identity});
    if (index) {
        try {
            indexEntry(slots.size() - 1);
        } catch (const std::bad_alloc&) {
            dropIndex(); // an index missing an entry would miss its removal
        }
    }
    publishSize();
}

template <typename L, std::size_t InlineEntries>
void HXListenerList<L, InlineEntries>::replace(std::weak_ptr<L> listener, const L* identity) {
    std::lock_guard<HXCompactLock> lock(mutex);
    slots.clear();
    firstUsed = 0;
    tombstones = 0;
    dropIndex();
    slots.push_back(Slot{std::move(listener), identity});
    publishSize();
}

template <typename L, std::size_t InlineEntries>
typename HXListenerList<L, InlineEntries>::Added HXListenerList<L, InlineEntries>::addUnique(
    std::weak_ptr<L> listener, const L* identity, bool evenIfEnded) {
    std::lock_guard<HXCompactLock> lock(mutex);
    if (ended && !evenIfEnded) {
        return Added::Ended;
    }
    if (findLive(identity) != slots.size()) {
        return Added::Duplicate;
    }
    slots.push_back(Slot{std::move(listener), identity});
    if (index) {
        try {
            indexEntry(slots.size() - 1);
        } catch (const std::bad_alloc&) {
            dropIndex(); // an index missing an entry would miss it
        }
    }
    publishSize();
    return Added::Yes;
}

template <typename L, std::size_t InlineEntries>
void HXListenerList<L, InlineEntries>::end() {
    std::lock_guard<HXCompactLock> lock(mutex);
    ended = true;
}

template <typename L, std::size_t InlineEntries>
bool HXListenerList<L, InlineEntries>::remove(const std::shared_ptr<L>& listener) {
    return remove(listener.get());
}

template <typename L, std::size_t InlineEntries>
bool HXListenerList<L, InlineEntries>::remove(const L* listener) {
    if (listener == nullptr) {
        return false;
    }
    std::lock_guard<HXCompactLock> lock(mutex);
    const std::size_t at = findLive(listener);
    if (at == slots.size()) {
        return false;
    }
    bury(at);
    return true;
}

// Called with `mutex` held. Same address: it is this very object only if the
// entry's listener is still alive. One that is gone (an object that lived at
// this address before) never matches: the caller's object is alive, and two
// live objects do not share an address.
template <typename L, std::size_t InlineEntries>
std::size_t HXListenerList<L, InlineEntries>::findLive(const L* identity) {
    if (index) {
        // The first matching entry in list order: the lowest slot among the
        // listener's (nearly always there is just one).
        std::size_t first = slots.size();
        const auto range = index->slotsOf.equal_range(identity);
        for (auto it = range.first; it != range.second; ++it) {
            const std::size_t at = it->second;
            if (at < first && !slots[at].listener.expired()) {
                first = at;
            }
        }
        return first;
    }
    std::size_t found = slots.size();
    for (std::size_t i = firstUsed; i < slots.size(); ++i) {
        const Slot& slot = slots[i];
        if (slot.identity == identity && !slot.listener.expired()) { // a tombstone never matches
            found = i;
            break;
        }
    }
    // Built from what is there: the next looks need not scan.
    const std::size_t scanned = (found == slots.size() ? slots.size() : found) - firstUsed;
    if (scanned > indexAfterScanning) {
        buildIndex();
    }
    return found;
}

template <typename L, std::size_t InlineEntries>
void HXListenerList<L, InlineEntries>::clear() {
    std::lock_guard<HXCompactLock> lock(mutex);
    slots.clear();
    firstUsed = 0;
    tombstones = 0;
    dropIndex();
    publishSize();
}

template <typename L, std::size_t InlineEntries>
void HXListenerList<L, InlineEntries>::pruneFirstExpired() {
    std::lock_guard<HXCompactLock> lock(mutex);
    pruneLocked();
}

template <typename L, std::size_t InlineEntries>
void HXListenerList<L, InlineEntries>::pruneAndCopyTo(Snapshot& snapshot, std::shared_ptr<L>& first,
                                       const std::shared_ptr<void>& held, L*& borrowed) {
    if (occupied.load(std::memory_order_acquire) == 0) {
        return; // nothing to prune, nothing to copy
    }
    std::lock_guard<HXCompactLock> lock(mutex);
    if (slots.empty()) {
        return;
    }
    // firstUsed is a live slot unless the list is empty (see squeeze). The
    // same owner as `held` means the very object `held` refers to (an
    // expired reference keeps its own owner, which no later object shares),
    // and it is alive: the caller holds it.
    if (held && firstUsed < slots.size()) {
        const Slot& slot = slots[firstUsed];
        if (!slot.removed() && slot.identity != nullptr && !slot.listener.owner_before(held) &&
            !held.owner_before(slot.listener)) {
            borrowed = const_cast<L*>(slot.identity);
            pruneLocked(firstUsed + 1);
            // Pruning the first slot that follows may squeeze the list, which
            // moves the borrowed entry to slot 0 (firstUsed with it).
            copyLocked(snapshot, firstUsed + 1);
            return;
        }
    }
    pruneLocked();
    // After pruning, slot firstUsed is live (squeeze moves firstUsed past
    // tombstones) unless the list has just emptied.
    if (firstUsed < slots.size()) {
        first = slots[firstUsed].listener.lock();
        copyLocked(snapshot, firstUsed + 1);
    }
}

template <typename L, std::size_t InlineEntries>
void HXListenerList<L, InlineEntries>::pruneLocked(std::size_t from) {
    for (std::size_t i = from; i < slots.size(); ++i) {
        Slot& slot = slots[i];
        if (!slot.removed() && slot.listener.expired()) {
            bury(i);
            return;
        }
    }
}

template <typename L, std::size_t InlineEntries>
void HXListenerList<L, InlineEntries>::copyTo(Snapshot& snapshot) const {
    std::lock_guard<HXCompactLock> lock(mutex);
    copyLocked(snapshot, firstUsed);
}

template <typename L, std::size_t InlineEntries>
void HXListenerList<L, InlineEntries>::takeAll(Snapshot& taken) {
    // Always under the lock, even for a list that never had an entry: the
    // end must be seen by an addUnique() that comes after it.
    std::lock_guard<HXCompactLock> lock(mutex);
    taken.reserve(slots.size() - firstUsed - tombstones);
    for (std::size_t i = firstUsed; i < slots.size(); ++i) {
        Slot& slot = slots[i];
        if (!slot.removed()) {
            taken.push_back(std::move(slot.listener));
        }
    }
    slots.clear();
    firstUsed = 0;
    tombstones = 0;
    ended = true;
    dropIndex();
    publishSize();
}

template <typename L, std::size_t InlineEntries>
void HXListenerList<L, InlineEntries>::copyTo(std::vector<std::weak_ptr<L>>& snapshot) const {
    Snapshot copied;
    copyTo(copied);
    for (std::size_t i = 0; i < copied.size(); ++i) {
        snapshot.push_back(copied[i]);
    }
}

template <typename L, std::size_t InlineEntries>
void HXListenerList<L, InlineEntries>::copyLocked(Snapshot& snapshot, std::size_t from) const {
    if (from >= slots.size()) {
        return;
    }
    snapshot.reserve(snapshot.size() + (slots.size() - firstUsed - tombstones));
    for (std::size_t i = from; i < slots.size(); ++i) {
        if (!slots[i].removed()) {
            snapshot.push_back(slots[i].listener);
        }
    }
}

template <typename L, std::size_t InlineEntries>
std::size_t HXListenerList<L, InlineEntries>::size() const {
    std::lock_guard<HXCompactLock> lock(mutex);
    return slots.size() - firstUsed - tombstones;
}

// Called with `mutex` held: turns the entry in slot `at` into a tombstone.
template <typename L, std::size_t InlineEntries>
void HXListenerList<L, InlineEntries>::bury(std::size_t at) {
    Slot& slot = slots[at];
    if (index && slot.identity != nullptr) {
        const auto range = index->slotsOf.equal_range(slot.identity);
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second == at) {
                index->slotsOf.erase(it);
                break;
            }
        }
    }
    slot.listener.reset();
    slot.identity = buried();
    ++tombstones;
    squeeze();
}

// Called with `mutex` held after a tombstone was made.
template <typename L, std::size_t InlineEntries>
void HXListenerList<L, InlineEntries>::squeeze() {
    while (firstUsed < slots.size() && slots[firstUsed].removed()) {
        ++firstUsed;
        --tombstones;
    }
    if (firstUsed == slots.size()) {
        slots.clear();
        firstUsed = 0;
        tombstones = 0;
        dropIndex();
        publishSize();
        return;
    }
    const std::size_t live = slots.size() - firstUsed - tombstones;
    if (firstUsed + tombstones > live && slots.size() > 16) {
        std::size_t out = 0;
        for (std::size_t i = firstUsed; i < slots.size(); ++i) {
            if (!slots[i].removed()) {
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
        // The slots have moved: an index would name the wrong ones. The
        // next long scan builds it anew, from the squeezed list.
        dropIndex();
        publishSize();
    }
}

// The three below are called with `mutex` held.
template <typename L, std::size_t InlineEntries>
void HXListenerList<L, InlineEntries>::dropIndex() {
    index.reset();
}

template <typename L, std::size_t InlineEntries>
void HXListenerList<L, InlineEntries>::buildIndex() {
    try {
        index = std::make_unique<Index>();
        index->slotsOf.reserve(slots.size() - firstUsed - tombstones);
        for (std::size_t i = firstUsed; i < slots.size(); ++i) {
            indexEntry(i);
        }
    } catch (const std::bad_alloc&) {
        dropIndex(); // removals scan, as before: slower, never wrong
    }
}

// May throw std::bad_alloc; the caller then drops the index.
template <typename L, std::size_t InlineEntries>
void HXListenerList<L, InlineEntries>::indexEntry(std::size_t at) {
    const Slot& slot = slots[at];
    if (slot.removed() || slot.identity == nullptr) {
        return;
    }
    index->slotsOf.emplace(slot.identity, static_cast<std::uint32_t>(at));
}

// The one list the library has: a task's dependents.
template class HXListenerList<HXTaskStateChanging, 1>;
static_assert(std::is_same<HXTask::HXTaskPrivate::Dependents, HXListenerList<HXTaskStateChanging, 1>>::value,
              "the instantiation above is the dependents list");

} // namespace Corvane::Halvern::Foundation
