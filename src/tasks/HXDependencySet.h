#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "foundation/HXVisibility.h"

namespace Corvane::Halvern::Foundation {

/// A set of distinct pointers, not owning them: the tasks one task still
/// waits for. Most tasks wait for none, one or two (a chain link, a grid
/// cell), and up to three are kept inline: no allocation, and nothing cold to
/// visit when the last one is struck out. A task that waits for more than
/// `inlineCapacity` moves them all to an open-addressing table (one array,
/// linear probing), where insertion and removal stay constant time for a
/// join of 10^5 dependencies without an allocation and a free per entry, as
/// a node-based hash set would make on the hot paths of adding a dependency
/// and of a dependency's end. It stays in the table until it is destroyed
/// (no moving back and forth at the edge).
///
/// The table: a power-of-two number of slots, each empty, a tombstone (an
/// entry taken out; probing goes on past it) or an entry. Entries and
/// tombstones together fill at most half of it, so every probe meets an
/// empty slot soon; when an insertion would pass that, the table is made
/// anew, twice as large if the live entries fill a quarter of it or more,
/// else at the same size to sweep the tombstones out.
///
/// Not synchronised: the owner's lock guards it (the task's mutex).
template <typename T>
class CRVHX_HIDDEN HXDependencySet {
public:
    bool empty() const { return count == 0; }
    std::size_t size() const { return count; }

    /// Adds `entry` (never null); false, changing nothing, if it is in the
    /// set already. If making a larger table throws, the set is as it was.
    bool insert(T* entry) {
        if (table) {
            return insertIntoTable(entry);
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (inlined[i] == entry) {
                return false;
            }
        }
        if (count < inlineCapacity) {
            inlined[count++] = entry;
            return true;
        }
        // Made and filled before anything changes.
        Table moved = makeTable(initialCapacity);
        for (T* kept : inlined) {
            placeNew(moved.get(), initialCapacity, kept);
        }
        table = std::move(moved);
        capacity = initialCapacity;
        used = inlineCapacity;
        inlined.fill(nullptr);
        return insertIntoTable(entry);
    }

    /// Takes `entry` out; false if it was not in the set.
    bool erase(T* entry) {
        if (table) {
            const std::size_t mask = capacity - 1;
            for (std::size_t i = slotOf(entry, mask);; i = (i + 1) & mask) {
                T* found = table[i];
                if (found == nullptr) {
                    return false;
                }
                if (found == entry) {
                    table[i] = tombstone();
                    --count;
                    return true;
                }
            }
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (inlined[i] == entry) {
                inlined[i] = inlined[count - 1];
                inlined[--count] = nullptr;
                return true;
            }
        }
        return false;
    }

    static constexpr std::size_t inlineCapacity = 3;

private:
    using Table = std::unique_ptr<T*[]>;
    static constexpr std::size_t initialCapacity = 16;

    // Never the address of an object: marks a slot whose entry was taken out.
    static T* tombstone() { return reinterpret_cast<T*>(std::uintptr_t{1}); }

    static std::size_t slotOf(const T* entry, std::size_t mask) {
        // Task addresses are anything but random: blocks of one size from
        // one allocator, a fixed distance apart or nearly so. A single
        // multiplication leaves such runs clustered in the middle bits
        // (10^5 tasks made in a row probed 180 slots on average), so every
        // bit of the address is mixed into every bit of the slot (the
        // 64-bit finalizer of MurmurHash3: two multiplications, three
        // shifts), which brings the average to the one or two probes linear
        // probing at half load should cost.
        std::uint64_t bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(entry));
        bits ^= bits >> 33;
        bits *= 0xFF51AFD7ED558CCDull;
        bits ^= bits >> 33;
        bits *= 0xC4CEB9FE1A85EC53ull;
        bits ^= bits >> 33;
        return static_cast<std::size_t>(bits) & mask;
    }

    static Table makeTable(std::size_t slots) { return Table(new T*[slots]()); }

    // Into a table known not to hold `entry` and to have an empty slot.
    static void placeNew(T** slots, std::size_t size, T* entry) {
        const std::size_t mask = size - 1;
        std::size_t i = slotOf(entry, mask);
        while (slots[i] != nullptr) {
            i = (i + 1) & mask;
        }
        slots[i] = entry;
    }

    bool insertIntoTable(T* entry) {
        const std::size_t mask = capacity - 1;
        std::size_t reuse = capacity; // the first tombstone met, if any
        std::size_t i = slotOf(entry, mask);
        for (;; i = (i + 1) & mask) {
            T* found = table[i];
            if (found == entry) {
                return false;
            }
            if (found == nullptr) {
                break;
            }
            if (found == tombstone() && reuse == capacity) {
                reuse = i;
            }
        }
        if (reuse != capacity) {
            table[reuse] = entry; // no slot newly used
            ++count;
            return true;
        }
        if ((used + 1) * 2 > capacity) {
            remake(count * 4 >= capacity ? capacity * 2 : capacity);
            placeNew(table.get(), capacity, entry);
        } else {
            table[i] = entry;
        }
        ++used;
        ++count;
        return true;
    }

    // Moves the live entries to a new table of `slots` slots (tombstones
    // are left behind). Throws only before anything changed.
    void remake(std::size_t slots) {
        Table fresh = makeTable(slots);
        for (std::size_t i = 0; i < capacity; ++i) {
            T* found = table[i];
            if (found != nullptr && found != tombstone()) {
                placeNew(fresh.get(), slots, found);
            }
        }
        table = std::move(fresh);
        capacity = static_cast<std::uint32_t>(slots);
        used = static_cast<std::uint32_t>(count);
    }

    std::array<T*, inlineCapacity> inlined{}; // the first `count` slots, while there is no table
    std::size_t count = 0;                    // entries in the set, wherever they are
    Table table;                              // every entry, once more than inlineCapacity came
    std::uint32_t capacity = 0;               // slots in `table`, a power of two
    std::uint32_t used = 0;                   // slots of `table` holding an entry or a tombstone
};

} // namespace Corvane::Halvern::Foundation
