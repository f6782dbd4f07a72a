#include "tasks/HXListenerList.h"

#include <mutex>
#include <new>
#include <type_traits>
#include <cstdint>

#include "HXTaskStateChanging.h"
#include "tasks/HXTaskPrivate.h"

namespace Corvane::Halvern::Foundation {

// Every slot that holds a live entry (not a tombstone) with a known
// listener, by listener. An entry whose listener was already gone when it
// was added has no identity and never matches, so it is not indexed.
//
// One array of cells, open addressing with linear probing: no allocation per
// entry, where a node-based map made one for every dependent of a fan-out.
// A listener added twice has a cell per entry. A removed entry leaves a
// tombstone cell (probing goes on past it). Cells in use, tombstones
// included, fill at most half the array; an insertion that would pass that
// fails, and the list builds the index anew, from its entries, twice the
// size of what they need.
template <typename L, std::size_t InlineEntries>
struct HXListenerList<L, InlineEntries>::Index {
    struct Cell {
        const L* identity = nullptr; // null: empty; tombstone(): removed
        std::uint32_t slot = 0;
    };

    explicit Index(std::size_t entries) {
        while (capacity < entries * 4) {
            capacity *= 2;
        }
        cells.reset(new Cell[capacity]);
    }

    static const L* tombstone() { return buried(); }

    std::size_t start(const L* identity) const {
        // Task addresses come in runs a fixed distance apart: every bit of
        // the address is mixed into every bit of the cell (the 64-bit
        // finalizer of MurmurHash3), or such runs cluster.
        std::uint64_t bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(identity));
        bits ^= bits >> 33;
        bits *= 0xFF51AFD7ED558CCDull;
        bits ^= bits >> 33;
        bits *= 0xC4CEB9FE1A85EC53ull;
        bits ^= bits >> 33;
        return static_cast<std::size_t>(bits) & (capacity - 1);
    }

    /// False, changing nothing, when the array is too full.
    bool insert(const L* identity, std::uint32_t slot) {
        if ((used + 1) * 2 > capacity) {
            return false;
        }
        for (std::size_t i = start(identity);; i = (i + 1) & (capacity - 1)) {
            if (cells[i].identity == nullptr) {
                cells[i] = Cell{identity, slot};
                ++used;
                return true;
            }
        }
    }

    void erase(const L* identity, std::uint32_t slot) {
        for (std::size_t i = start(identity); cells[i].identity != nullptr; i = (i + 1) & (capacity - 1)) {
            if (cells[i].identity == identity && cells[i].slot == slot) {
                cells[i].identity = tombstone();
                return;
            }
        }
    }

    /// Calls `each(slot)` for every entry of `identity`.
    template <class Each>
    void forEach(const L* identity, Each&& each) const {
        for (std::size_t i = start(identity); cells[i].identity != nullptr; i = (i + 1) & (capacity - 1)) {
            if (cells[i].identity == identity) {
                each(cells[i].slot);
            }
        }
    }

    std::unique_ptr<Cell[]> cells;
    std::size_t capacity = 16; // a power of two
    std::size_t used = 0;      // cells holding an entry or a tombstone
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
        index->forEach(identity, [this, &first](std::size_t at) {
            if (at < first && !slots[at].listener.expired()) {
                first = at;
            }
        });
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
void HXListenerList<L, InlineEntries>::takeAll(Taken& taken) {
    // Always under the lock, even for a list that never had an entry: the
    // end must be seen by an addUnique() that comes after it.
    std::lock_guard<HXCompactLock> lock(mutex);
    taken.slots = std::move(slots);
    slots = HXInlineFirstList<Slot, InlineEntries>();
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
        index->erase(slot.identity, static_cast<std::uint32_t>(at));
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
        index = std::make_unique<Index>(slots.size() - firstUsed - tombstones);
        for (std::size_t i = firstUsed; i < slots.size(); ++i) {
            indexEntry(i);
        }
    } catch (const std::bad_alloc&) {
        dropIndex(); // removals scan, as before: slower, never wrong
    }
}

// May throw std::bad_alloc; the caller then drops the index. An index too
// full for the entry is built anew, larger.
template <typename L, std::size_t InlineEntries>
void HXListenerList<L, InlineEntries>::indexEntry(std::size_t at) {
    const Slot& slot = slots[at];
    if (slot.removed() || slot.identity == nullptr) {
        return;
    }
    if (!index->insert(slot.identity, static_cast<std::uint32_t>(at))) {
        buildIndex();
    }
}

// The one list the library has: a task's dependents.
template class HXListenerList<HXTaskStateChanging, 2>;
static_assert(std::is_same<HXTask::HXTaskPrivate::Dependents, HXListenerList<HXTaskStateChanging, 2>>::value,
              "the instantiation above is the dependents list");

} // namespace Corvane::Halvern::Foundation
