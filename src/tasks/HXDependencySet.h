#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <unordered_set>

#include "foundation/HXVisibility.h"

namespace Corvane::Halvern::Foundation {

/// A set of distinct pointers, not owning them: the tasks one task still
/// waits for. Most tasks wait for none, one or two (a chain link, a grid
/// cell), and those are kept inline: no allocation, and no cold hash nodes
/// to visit and free when the last one is struck out. A task that waits for
/// more than `inlineCapacity` moves them all to a hash set, where insertion
/// and removal stay constant time for a join of 10^5 dependencies. It stays
/// there until it is destroyed (no moving back and forth at the edge).
///
/// Not synchronised: the owner's lock guards it (the task's mutex).
template <typename T>
class CRVHX_HIDDEN HXDependencySet {
public:
    bool empty() const { return count == 0; }
    std::size_t size() const { return count; }

    /// Adds `entry`; false, changing nothing, if it is in the set already.
    bool insert(T* entry) {
        if (spilled) {
            if (!spilled->insert(entry).second) {
                return false;
            }
            ++count;
            return true;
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
        // Made and filled before anything changes: if it throws, the set is
        // as it was.
        auto moved = std::make_unique<std::unordered_set<T*>>(inlined.begin(), inlined.end());
        moved->insert(entry);
        spilled = std::move(moved);
        inlined.fill(nullptr);
        ++count;
        return true;
    }

    /// Takes `entry` out; false if it was not in the set.
    bool erase(T* entry) {
        if (spilled) {
            if (spilled->erase(entry) == 0) {
                return false;
            }
            --count;
            return true;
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

    static constexpr std::size_t inlineCapacity = 4;

private:
    std::array<T*, inlineCapacity> inlined{}; // the first `count` slots, while nothing is spilled
    std::size_t count = 0;                    // entries in the set, wherever they are
    std::unique_ptr<std::unordered_set<T*>> spilled; // every entry, once more than inlineCapacity came
};

} // namespace Corvane::Halvern::Foundation
