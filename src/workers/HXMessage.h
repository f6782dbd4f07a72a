#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace Corvane::Halvern::Foundation {

class HXWorker;

/// Work announced once to all workers of a group (a queue's hand-off of one
/// ready task). Each worker meets it in its mailbox order, as if every worker
/// had a copy of its own; the first turn takes it and calls claim(), every
/// later turn finds it taken and does nothing.
///
/// Ownership: an entry of its group's announcement log. Each entry owns the
/// next one, and each worker holds the last entry it has passed, so an entry
/// lives until every worker of the group has passed it (or is gone). A chain
/// is released iteratively, never by recursion, however long it is.
///
/// Threads: claim() runs on the thread whose turn took it, with no lock held.
/// The log fields are written once, before the entry is published: its
/// sequence by its appending thread under the group's log lock, its link
/// (nextOwner, then next) by the thread appending the entry after it, right
/// after that thread's hold of the lock.
class HXAnnouncement {
public:
    HXAnnouncement() = default;
    virtual ~HXAnnouncement();
    HXAnnouncement(const HXAnnouncement&) = delete;
    HXAnnouncement& operator=(const HXAnnouncement&) = delete;

    /// One worker's turn, taken without doing the work: true for the one
    /// caller that got it, who must then have it done (HXWorker calls
    /// claim() outside its lock); false for every later turn.
    ///
    /// `contested` says whether other takers may race for it. The test
    /// before the exchange spares the line a write from every taker that
    /// comes after the winner, but a lone taker pays a second transfer of
    /// the line for it (shared for the test, then owned for the exchange),
    /// so it exchanges straight away.
    bool take(bool contested = true) {
        if (contested && takenFlag.load(std::memory_order_relaxed)) {
            return false;
        }
        return !takenFlag.exchange(true, std::memory_order_acq_rel);
    }

    /// True once a turn has taken it: the remaining turns are no-ops, and a
    /// worker may pass it without a turn of its own.
    bool taken() const { return takenFlag.load(std::memory_order_acquire); }

protected:
    /// The work itself; called once, by the turn that took it.
    virtual void claim() = 0;
    /// For the log's first entry, which is never work.
    void markTaken() { takenFlag.store(true, std::memory_order_relaxed); }

private:
    friend class HXWorker;

    std::atomic<bool> takenFlag{false};
    std::uint64_t sequence = 0;                 // position among the group's messages; written before publication
    // Keeps the link, which the poster writes while every worker may be
    // taking turns on the flag (and on the owner counts beside it), off the
    // flag's cache line. Blocks are only 16-byte aligned, so a full line of
    // distance is what guarantees it.
    [[maybe_unused]] char separation[64] = {};
    std::shared_ptr<HXAnnouncement> nextOwner;  // written once, before `next` is published
    std::atomic<HXAnnouncement*> next{nullptr}; // the entry after this one, once published
};

/// One entry of a worker's own mailbox: a function (the message's own copy)
/// or the order to end the worker's thread. Its sequence number orders it
/// among the announcements of the worker's group. A message released unrun
/// releases what it holds (and what that captured) with it.
struct HXMessage {
    enum class Type : std::int32_t { Execute = 0, Stop = 1 };

    Type type = Type::Execute;
    std::uint64_t sequence = 0;
    std::function<void()> function; // Execute: may be empty (running it raises std::bad_function_call)
};

} // namespace Corvane::Halvern::Foundation
