#pragma once

namespace Corvane::Halvern::Foundation {

/// A piece of ready work as a ready queue (HXReadyQueue) sees it: an
/// intrusive node, embedded in (or the base of) whatever the caller hands
/// over, so queuing it allocates nothing.
///
/// Ownership: the caller owns the item and its memory; a queue never frees
/// one. While an item is inside a queue, `next` belongs to that queue: the
/// caller must not read or write it, nor push the item into a second queue
/// (or the same one again) before it has been popped.
struct HXWorkItem {
    HXWorkItem* next = nullptr; ///< Link; owned by whichever ready queue holds the item.
};

} // namespace Corvane::Halvern::Foundation
