#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace Corvane::Halvern::Foundation {

/// A sequence that keeps its first `Inline` elements inline: most listener
/// lists (and the snapshots a broadcast takes of them) hold one or two
/// entries, which then cost no allocation. Only what HXListenerList needs:
/// append, index, shrink. The later elements live in one array of their
/// own, grown by doubling;
/// slots past the end hold default (empty) elements. (A pointer and two
/// 32-bit counts instead of a std::vector's three pointers and a count: two
/// of these are part of every task.)
template <typename T, std::size_t Inline = 1>
class HXInlineFirstList {
    static_assert(Inline >= 1, "at least the first element is inline");

public:
    std::size_t size() const { return count; }
    bool empty() const { return count == 0; }
    T& operator[](std::size_t index) { return index < Inline ? inlined[index] : rest[index - Inline]; }
    const T& operator[](std::size_t index) const { return index < Inline ? inlined[index] : rest[index - Inline]; }
    void push_back(T value) {
        if (count < Inline) {
            inlined[count] = std::move(value);
        } else {
            reserve(std::size_t{count} + 1);
            rest[count - Inline] = std::move(value);
        }
        ++count;
    }
    /// Room for `total` elements in all; may throw std::bad_alloc, leaving
    /// the list as it was.
    void reserve(std::size_t total) {
        if (total <= std::size_t{restCapacity} + Inline) {
            return;
        }
        std::size_t grown = restCapacity == 0 ? 4 : std::size_t{restCapacity} * 2;
        if (grown < total - Inline) {
            grown = total - Inline;
        }
        std::unique_ptr<T[]> moved(new T[grown]);
        for (std::size_t i = 0; i + Inline < count; ++i) {
            moved[i] = std::move(rest[i]);
        }
        rest = std::move(moved);
        restCapacity = static_cast<std::uint32_t>(grown);
    }
    /// Keeps the first `kept` elements; the others are released now.
    void shrinkTo(std::size_t kept) {
        for (std::size_t i = kept; i < count; ++i) {
            (*this)[i] = T();
        }
        if (kept < count) {
            count = static_cast<std::uint32_t>(kept);
        }
    }
    void clear() { shrinkTo(0); }

private:
    T inlined[Inline] = {};
    std::unique_ptr<T[]> rest;
    std::uint32_t count = 0;        // elements, the inline ones included
    std::uint32_t restCapacity = 0; // slots of `rest`
};

} // namespace Corvane::Halvern::Foundation
