#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/HXCompactLock.h"
#include "foundation/HXInlineFirstList.h"

namespace Corvane::Halvern::Foundation {

/// Storage of a broadcaster's listeners: weak references in order of
/// addition, duplicates allowed. It lives in a task's private object; its
/// operations are defined and instantiated in HXListenerList.cpp. The first
/// `InlineEntries` entries cost no allocation (see HXInlineFirstList).
///
/// Removal leaves a tombstone instead of shifting the later entries, and the
/// scan for an entry starts at the first live slot, so a broadcast in which
/// every listener removes itself (the usual case: dependents striking out a
/// finished task) costs linear time in all. Tombstones are squeezed out once
/// they outnumber the live entries. A removal that has to scan far (entries
/// removed in another order than they came, say the dependents of one task
/// dropping it from the last to the first) builds an index from listener to
/// slot, and the removals after it find their entry in constant time: without
/// it, removing n entries in reverse order costs time quadratic in n. The
/// index is kept up to date while it exists and dropped whenever the slots
/// move (compaction, clearing); only a list that needed it has one.
///
/// A list can be ended (end()): from then on, addUnique() tells the caller
/// instead of adding, unless it asks to be added all the same. That is how a
/// task's end and a dependent's registration on it meet under one lock.
///
/// Lock: `mutex` guards every field. Every hold is a few instructions long
/// (an append, a scan to the first live entry, a copy), so it is a compact
/// lock (one byte, spinning a moment before it parks); a shared mode would
/// cost more per hold than it could save. It is a leaf lock: nothing else is
/// taken while it is held, and no listener is ever called under it.
template <typename L, std::size_t InlineEntries = 1>
class HXListenerList {
public:
    HXListenerList();
    ~HXListenerList();
    HXListenerList(const HXListenerList&) = delete;
    HXListenerList& operator=(const HXListenerList&) = delete;

    /// Appends an entry; no test for duplicates.
    void add(std::weak_ptr<L> listener);
    /// The same for a caller that holds the listener: `identity` is the
    /// object `listener` refers to (saves locking it to find out).
    void add(std::weak_ptr<L> listener, const L* identity);
    enum class Added { Yes, Duplicate, Ended };
    /// Appends an entry for `identity` (alive, referred to by `listener`)
    /// unless the list has one already (Duplicate) or has been ended and
    /// `evenIfEnded` is false (Ended); Yes when it was appended. Looking for
    /// the duplicate uses the index as removal does, so a list of many
    /// entries costs constant time per call.
    Added addUnique(std::weak_ptr<L> listener, const L* identity, bool evenIfEnded);
    /// Ends the list (see the class comment); its entries stay.
    void end();
    /// Erases the first entry, in list order, whose listener is alive and is
    /// `listener`. Entries whose listener is gone never match. True when one
    /// was erased.
    bool remove(const std::shared_ptr<L>& listener);
    /// The same by address; the caller keeps `listener` alive for the call
    /// (so an entry of an object gone before it, perhaps at the same
    /// address, is told apart: its listener has expired).
    bool remove(const L* listener);
    /// Drops every entry.
    void clear();
    /// Erases the first entry, in list order, whose listener is gone (at most
    /// one entry per call).
    void pruneFirstExpired();
    using Snapshot = HXInlineFirstList<std::weak_ptr<L>, 4>;

    /// Appends a copy of every entry, in order, to `snapshot`.
    void copyTo(Snapshot& snapshot) const;
    class Taken;
    /// Moves every entry, in order, to `taken` (which must be empty), leaves
    /// the list empty and ends it: no reference count changes, no copy, and
    /// nothing left for the listeners to remove.
    void takeAll(Taken& taken);
    void copyTo(std::vector<std::weak_ptr<L>>& snapshot) const;
    /// pruneFirstExpired() then, under the same hold of the lock, the first
    /// half of a broadcast: the first entry is locked right there into
    /// `first` (empty if its listener is gone) and only the later ones are
    /// copied to `snapshot`. For the usual list of one entry that is one
    /// reference count change instead of a weak copy's, its lock's and two
    /// releases. A first entry whose listener is `held` (an object the
    /// caller holds a reference to, told by its owner, so no count is read
    /// or changed; `held` may be empty) is not locked at all: `borrowed` is
    /// set to it and `first` stays empty, and the caller's reference keeps it
    /// alive for the call. That saves the two changes of a count many threads
    /// change (a queue's, which every task of the queue locks as it is
    /// announced).
    void pruneAndCopyTo(Snapshot& snapshot, std::shared_ptr<L>& first, const std::shared_ptr<void>& held,
                        L*& borrowed);
    /// Number of entries (live or expired; tombstones not counted).
    std::size_t size() const;

private:
    struct Slot;

public:
    /// What takeAll() took: its entries in order. A removed entry reads as
    /// an empty reference.
    class Taken {
    public:
        std::size_t size() const { return slots.size(); }
        std::weak_ptr<L>& operator[](std::size_t at) { return slots[at].listener; }

    private:
        friend class HXListenerList;
        HXInlineFirstList<Slot, InlineEntries> slots;
    };

private:
    struct Slot {
        std::weak_ptr<L> listener;
        // What `listener` referred to when it was added (null if it had
        // expired): removal by address compares this, with no reference
        // count change, and an expired listener never matches. A tombstone
        // has buried() here (and no listener): a mark, not a flag, keeps a
        // slot at 24 bytes, and two of them sit inline in every task.
        const L* identity = nullptr;
        bool removed() const { return identity == buried(); }
    };
    /// The identity of a tombstone: the address of an object of the
    /// library's own, never a listener's, and never followed.
    static const L* buried() {
        alignas(L) static const unsigned char mark[1] = {};
        return reinterpret_cast<const L*>(mark);
    }
    struct Index; // listener -> slot numbers of its entries; defined with the operations
    void bury(std::size_t at);
    void squeeze();
    /// Forgets the index (the slots have moved, or the list is empty).
    void dropIndex();
    /// Builds the index of the live entries; on failure (no memory) the
    /// list simply goes on without one.
    void buildIndex();
    /// Adds slot `at` to the index; may throw std::bad_alloc.
    void indexEntry(std::size_t at);
    /// The slot of the first live entry for `identity`, or slots.size();
    /// builds the index when the scan went far.
    std::size_t findLive(const L* identity);
    void pruneLocked() { pruneLocked(firstUsed); }
    /// The same from slot `from` on.
    void pruneLocked(std::size_t from);
    void copyLocked(Snapshot& snapshot, std::size_t from) const;

    void publishSize() { occupied.store(static_cast<std::uint32_t>(slots.size()), std::memory_order_release); }

    HXInlineFirstList<Slot, InlineEntries> slots;
    // slots.size(), readable without the lock: a broadcast on a list that
    // has never had an entry (the usual case for a task without dependents)
    // takes no lock at all.
    // (32-bit counts: a list is part of every task, and no list comes near
    // four billion entries.)
    std::atomic<std::uint32_t> occupied{0};
    std::uint32_t firstUsed = 0;  // slots before it are all tombstones
    std::uint32_t tombstones = 0; // tombstones at or after firstUsed
    // The lock's one byte beside the counts, where it fills padding: at the
    // end it would make the list eight bytes longer, and every task has two.
    mutable HXCompactLock mutex;
    bool ended = false; // see end()
    std::unique_ptr<Index> index; // see the class comment; null for nearly every list
};

} // namespace Corvane::Halvern::Foundation
