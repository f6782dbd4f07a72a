#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

#include "foundation/HXCompactLock.h"
#include "foundation/HXWorkItem.h"

namespace Corvane::Halvern::Foundation {

/// The ready work of one task queue: the one structure its worker threads
/// all claim work from. Any thread pushes, any worker pops; the oldest item
/// leaves first.
///
/// What it is: a ring of `cellCount` pointers, lock-free for pushes and
/// pops (a sequence number per cell says whether it is free for a push or
/// holds an item for a pop), and behind it an intrusive overflow (through
/// HXWorkItem::next) for the pushes that find the ring full: they go onto a
/// lock-free stack, which a consumer holding a compact lock takes whole,
/// turns round and hands out, moving up to half a ring of it into the empty
/// ring for the others. While the overflow holds anything, every push goes
/// there, and the overflow is popped only once the ring is empty, so nothing
/// overtakes anything. Nothing allocates: push() never throws
/// std::bad_alloc. The ring lives inside the object (4 KB per queue,
/// busy or idle); nothing is kept per item once it has been popped, and the
/// overflow takes any number of items. It is a ring rather than a list
/// under one lock because its pushes and pops take no lock: with one
/// producer and several consumers, and on a deep queue, consumers do not
/// queue up behind each other (see docs/benchmarks.md, "Ready queue").
///
/// Ownership: the queue owns neither the items nor their memory. From its
/// push until its pop an item's `next` belongs to the queue (the ring does
/// not use it, the overflow links through it). No thread reads or writes an
/// item through the queue once it has been popped, so the popper may free it
/// at once. Destroying a queue that still holds items is allowed: they are
/// forgotten, not freed.
///
/// Lock: `overflowLock` guards the overflow's taken list (`overflowHead`,
/// `overflowTail`, the `next` of every item in it) and is the only licence
/// to take the incoming stack or write `draining`. Pushes into the overflow
/// take no lock (a compare-exchange onto the stack). It is held for a pop
/// from it, never for host code nor with another lock. The ring and its two
/// positions need no lock.
///
/// Ordering guarantees:
///   - FIFO: an item whose push() returned before another push() began (on
///     any thread, ordered by happens-before) is popped before it. Pushes
///     that overlap are ordered as they claim a ring position or take the
///     overflow's lock.
///   - Exactly once: each pushed item is returned by exactly one tryPop().
///   - Visibility: everything the pusher wrote before push() is visible to
///     the thread whose tryPop() returns the item.
///   - tryPop() returns nullptr only when every item whose push() returned
///     before the call began has been taken, by it or another thread, with
///     one exception: a push that has claimed the ring's oldest position and
///     not yet stored its item (two instructions apart, unless the pusher is
///     preempted between them) hides the items behind it until it stores.
///     looksEmpty() is false meanwhile, so a worker that goes to sleep only
///     when looksEmpty() says so (see below) does not sleep on them.
///   - Sleep and wake: a push makes the queue look non-empty with a
///     sequentially consistent write (the claim of a ring position, or the
///     compare-exchange onto the overflow's stack), and
///     looksEmpty() reads the queue's state with sequentially consistent
///     loads. So with a waker that does push(); then a seq_cst load of a
///     sleepers count, and a sleeper that does a seq_cst increment of that
///     count; then looksEmpty(): either the waker sees the sleeper, or the
///     sleeper sees the queue non-empty (or the item was taken by someone
///     else meanwhile). No wake-up is lost between the two.
///
/// A caller must not push nullptr, push an item that is already in a queue
/// (this one or another), touch an item's `next` while it is queued, or
/// destroy the queue while another thread may still use it.
class HXReadyQueue {
public:
    /// Ring cells; a power of two. 16 bytes each.
    static constexpr std::size_t cellCount = 256;
    /// Overflow items a consumer moves into the empty ring, beside the one
    /// it takes: the others then take them without the overflow's lock.
    static constexpr std::size_t refillCount = cellCount / 2;

    HXReadyQueue() {
        for (std::size_t i = 0; i < cellCount; ++i) {
            cells[i].sequence.store(i, std::memory_order_relaxed);
        }
    }
    ~HXReadyQueue() = default;
    HXReadyQueue(const HXReadyQueue&) = delete;
    HXReadyQueue& operator=(const HXReadyQueue&) = delete;

    /// Appends `item` (from any thread, concurrently with any other call).
    void push(HXWorkItem* item) {
        if (!overflowing() && pushRing(item)) {
            return;
        }
        // Onto the overflow's incoming stack, newest first, without a lock:
        // pushers that find the ring full do not queue up behind each other
        // (a consumer takes the whole stack at once and turns it round).
        HXWorkItem* top = incoming.load(std::memory_order_relaxed);
        do {
            item->next = top;
        } while (!incoming.compare_exchange_weak(top, item, std::memory_order_seq_cst, std::memory_order_relaxed));
    }

    /// Takes the oldest item, or nullptr when there is none to take (from
    /// any thread, concurrently with any other call). An empty queue costs a
    /// few loads and no read-modify-write, so idle workers may call it in a
    /// loop.
    HXWorkItem* tryPop() noexcept {
        if (HXWorkItem* const item = popRing()) {
            return item;
        }
        if (!overflowing()) {
            return nullptr;
        }
        std::lock_guard<HXCompactLock> hold(overflowLock);
        // The overflow's items come after everything the ring was given, so
        // they may be taken only once the ring is empty, not merely stalled
        // on a push between its claim and its publication. Checked under the
        // lock: before it, the overflow may have drained and refilled behind
        // new ring items. What the ring holds now was pushed during this call
        // (the ring was seen empty above), so nullptr may be returned.
        const std::size_t dequeued = dequeuePosition.load(std::memory_order_seq_cst);
        if (enqueuePosition.load(std::memory_order_seq_cst) != dequeued) {
            return nullptr;
        }
        if (overflowHead == nullptr) {
            // Marked draining before the stack is taken: a pusher that then
            // finds the stack empty still sees the overflow in use, and does
            // not overtake what this thread holds.
            draining.store(true, std::memory_order_seq_cst);
            HXWorkItem* taken = incoming.exchange(nullptr, std::memory_order_seq_cst);
            // Newest first: turned round into the order of the pushes.
            HXWorkItem* ordered = nullptr;
            overflowTail = taken;
            while (taken != nullptr) {
                HXWorkItem* const below = taken->next;
                taken->next = ordered;
                ordered = taken;
                taken = below;
            }
            overflowHead = ordered;
        }
        HXWorkItem* const item = overflowHead;
        if (item == nullptr) {
            draining.store(false, std::memory_order_seq_cst);
            return nullptr; // another consumer took the last one meanwhile
        }
        overflowHead = item->next;
        // The ring is empty and only this lock's holder may put overflow
        // items into it, so the next ones move there, in order, ahead of
        // every push to come (which goes to the overflow while it holds
        // anything): the other consumers take them without this lock.
        for (std::size_t moved = 0; moved < refillCount && overflowHead != nullptr; ++moved) {
            HXWorkItem* const next = overflowHead;
            HXWorkItem* const after = next->next; // read first: once in the ring, `next` is the popper's
            if (!pushRing(next)) {
                break;
            }
            overflowHead = after;
        }
        if (overflowHead == nullptr) {
            // Pushes made meanwhile are on the stack, which keeps the
            // overflow in use until they are taken.
            overflowTail = nullptr;
            draining.store(false, std::memory_order_seq_cst);
        }
        // Nothing of the item is read after this point: once the lock is let
        // go it is the caller's alone.
        return item;
    }

    /// A snapshot without a lock or any read-modify-write, for deciding
    /// whether to spin or sleep: true if the queue held nothing at the moment
    /// of the (sequentially consistent) loads. It may be stale by the time the
    /// caller acts on it; tryPop() is the only claim.
    bool looksEmpty() const noexcept {
        // The dequeue position before the enqueue position, so that equal
        // values mean the ring was empty when the first was read (the
        // dequeue position never passes the enqueue position).
        if (overflowing()) {
            return false;
        }
        const std::size_t dequeued = dequeuePosition.load(std::memory_order_seq_cst);
        return enqueuePosition.load(std::memory_order_seq_cst) == dequeued;
    }

private:
    // A cell is free for the push of ring position p when its sequence is p,
    // and holds that push's item for the pop of p when it is p + 1; the pop
    // frees it for position p + cellCount.
    struct Cell {
        std::atomic<std::size_t> sequence;
        HXWorkItem* item;
    };

    static_assert((cellCount & (cellCount - 1)) == 0, "cellCount must be a power of two");

    // False if the ring is full.
    bool pushRing(HXWorkItem* item) noexcept {
        std::size_t position = enqueuePosition.load(std::memory_order_relaxed);
        for (;;) {
            Cell& cell = cells[position & (cellCount - 1)];
            const std::size_t sequence = cell.sequence.load(std::memory_order_acquire);
            const auto lead = static_cast<std::ptrdiff_t>(sequence - position);
            if (lead == 0) {
                // The claim is the push's sequentially consistent write (see
                // the class comment).
                if (enqueuePosition.compare_exchange_weak(position, position + 1, std::memory_order_seq_cst,
                                                          std::memory_order_relaxed)) {
                    cell.item = item;
                    cell.sequence.store(position + 1, std::memory_order_release);
                    return true;
                }
            } else if (lead < 0) {
                return false; // the cell still holds the item of the previous lap
            } else {
                position = enqueuePosition.load(std::memory_order_relaxed);
            }
        }
    }

    // Null if the ring is empty, or if the push of its oldest position has
    // claimed the position but not yet published its item.
    HXWorkItem* popRing() noexcept {
        std::size_t position = dequeuePosition.load(std::memory_order_relaxed);
        for (;;) {
            Cell& cell = cells[position & (cellCount - 1)];
            const std::size_t sequence = cell.sequence.load(std::memory_order_acquire);
            const auto lead = static_cast<std::ptrdiff_t>(sequence - (position + 1));
            if (lead == 0) {
                if (dequeuePosition.compare_exchange_weak(position, position + 1, std::memory_order_relaxed,
                                                          std::memory_order_relaxed)) {
                    HXWorkItem* const item = cell.item;
                    cell.sequence.store(position + cellCount, std::memory_order_release);
                    return item;
                }
            } else if (lead < 0) {
                return nullptr;
            } else {
                position = dequeuePosition.load(std::memory_order_relaxed);
            }
        }
    }

    alignas(64) std::atomic<std::size_t> enqueuePosition{0};
    alignas(64) std::atomic<std::size_t> dequeuePosition{0};
    /// The overflow is in use: items on the stack, or taken from it and not
    /// all handed out yet. Pushes go to it, and pops look at it once the
    /// ring is empty.
    bool overflowing() const noexcept {
        return incoming.load(std::memory_order_seq_cst) != nullptr || draining.load(std::memory_order_seq_cst);
    }

    // Pushes that found the ring full (or the overflow in use), newest
    // first, linked through `next`; pushed without a lock, taken whole by a
    // consumer holding overflowLock.
    alignas(64) std::atomic<HXWorkItem*> incoming{nullptr};
    // The overflow's items a consumer has taken off the stack and not all
    // handed out yet (overflowHead is not empty); written under overflowLock.
    std::atomic<bool> draining{false};
    HXCompactLock overflowLock;
    HXWorkItem* overflowHead = nullptr; // guarded by overflowLock
    HXWorkItem* overflowTail = nullptr; // guarded by overflowLock
    alignas(64) Cell cells[cellCount];
};

} // namespace Corvane::Halvern::Foundation
