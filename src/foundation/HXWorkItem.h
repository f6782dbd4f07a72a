#pragma once

namespace Corvane::Halvern::Foundation {

/// A piece of ready work as a ready queue (HXReadyQueue) and a worker pool
/// see it: an intrusive node, embedded in (or the base of) whatever the
/// caller hands over, so queuing it allocates nothing, and the action that
/// performs it. `perform(item, true)` runs the work, `perform(item, false)`
/// drops it unrun (its queue is gone); either way it lets go of the item and
/// what it holds, and it must not throw.
///
/// Ownership: the caller owns the item and its memory; a queue never frees
/// one. While an item is inside a queue, `next` belongs to that queue: the
/// caller must not read or write it, nor push the item into a second queue
/// (or the same one again) before it has been popped. `perform` is set
/// before the push and not changed while the item is queued.
struct HXWorkItem {
    using Perform = void (*)(HXWorkItem* item, bool run) noexcept;

    HXWorkItem() = default;
    explicit HXWorkItem(Perform perform) noexcept : perform(perform) {}

    HXWorkItem* next = nullptr; ///< Link; owned by whichever ready queue holds the item.
    Perform perform = nullptr;  ///< What performs the item (see the class comment).
};

} // namespace Corvane::Halvern::Foundation
