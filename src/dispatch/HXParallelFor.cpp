#include "HXParallelFor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "HXCallable.h"
#include "foundation/HXCompactLock.h"
#include "HXTaskQueue.h"
#include "foundation/HXGlobalQueueUse.h"
#include "foundation/HXLibraryThread.h"
#include "foundation/HXSpinWait.h"
#include "foundation/HXWaitStripe.h"
#include "queues/HXTaskQueuePrivate.h"

namespace Corvane::Halvern::Foundation {

namespace {

// A claim takes what is left divided by this many times the threads: large
// chunks while much is left (few claims), smaller ones towards the end, so
// the threads run out of work at about the same time.
constexpr std::size_t shareDivisor = 2;
// But never fewer indices than this fraction of one thread's share of the
// whole range: the claims at the end of a long range of light calls would
// otherwise cost more than the calls.
constexpr std::size_t smallestPerShare = 64;
// How long the caller watches for the chunks other threads still run
// before it sleeps: the last chunks are small and usually end within that.
constexpr auto watchBudget = std::chrono::microseconds(20);

/// One parallel loop: the range still to claim, the count of indices done,
/// the waiter, and the first exception.
///
/// Ownership: shared by the calling thread and by every helper handed to
/// the queue; a helper that starts after the loop has ended finds nothing
/// to claim and touches only this object, never the body (which lives on
/// the caller's stack and is called only for a claimed chunk, before the
/// caller can return).
///
/// Counts: `next` only rises, by claims (a compare-exchange) and, after a
/// failure, by one exchange to `last`; `completed` counts the indices run
/// or skipped. The loop is done when `completed` reaches `count`.
/// Handshake (the wait stripe's, see HXWaitStripe): the thread completing
/// the last chunk raises `completed` and then reads `waiters`; the waiter
/// raises `waiters` under the stripe's mutex and then reads `completed`.
/// Lock: `failureLock` (compact, a leaf) guards `failure` only.
class Loop {
public:
    Loop(std::size_t first, std::size_t last, std::size_t smallest, std::size_t threads, Detail::HXLoopBody body)
        : body(body), last(last), count(last - first), smallest(smallest), divisor(shareDivisor * threads),
          next(first) {}

    /// Claims and runs chunks until none is left; on any thread of the loop.
    void work() noexcept {
        std::size_t begin = 0;
        std::size_t end = 0;
        while (claim(begin, end)) {
            try {
                body.run(body.context, begin, end);
            } catch (...) {
                fail(std::current_exception());
            }
            finish(end - begin);
        }
    }

    /// Blocks until every chunk has been run or skipped; counted as blocked
    /// for the calling thread's pool from the start, as a task's wait is.
    void waitDone() {
        if (done()) {
            return;
        }
        HXLibraryThread::Blocked blocked;
        if (watchFor(watchBudget, [this] { return done(); })) {
            return;
        }
        HXWaitStripe::sleepUntil(this, waiters, [this] { return done(); });
    }

    /// The first exception a call threw (empty if none); after waitDone().
    std::exception_ptr takeFailure() noexcept {
        std::lock_guard<HXCompactLock> lock(failureLock);
        return std::exchange(failure, nullptr);
    }

private:
    bool claim(std::size_t& begin, std::size_t& end) noexcept {
        std::size_t at = next.load(std::memory_order_relaxed);
        for (;;) {
            if (at >= last) {
                return false;
            }
            const std::size_t left = last - at;
            const std::size_t size = std::min(left, std::max(smallest, left / divisor));
            if (next.compare_exchange_weak(at, at + size, std::memory_order_relaxed)) {
                begin = at;
                end = at + size;
                return true;
            }
        }
    }

    void fail(std::exception_ptr exception) noexcept {
        {
            std::lock_guard<HXCompactLock> lock(failureLock);
            if (!failure) {
                failure = std::move(exception);
            }
        }
        // No chunk starts from now on: what nobody claimed yet counts as
        // done, skipped.
        const std::size_t unclaimed = next.exchange(last, std::memory_order_relaxed);
        if (unclaimed < last) {
            finish(last - unclaimed);
        }
    }

    /// `indices` more are done. The caller holds this object for the call:
    /// the last count lets the waiter return.
    void finish(std::size_t indices) noexcept {
        // A read-modify-write: the one that completes the loop carries what
        // every chunk before it wrote to the waiter.
        if (completed.fetch_add(indices, std::memory_order_seq_cst) + indices == count &&
            waiters.load(std::memory_order_seq_cst) != 0) {
            HXWaitStripe::of(this).wakeAll();
        }
    }

    bool done() const noexcept { return completed.load(std::memory_order_seq_cst) == count; }

    const Detail::HXLoopBody body;
    const std::size_t last;
    const std::size_t count;
    const std::size_t smallest; // the fewest indices a claim takes (unless fewer are left)
    const std::size_t divisor;  // a claim takes what is left divided by this
    // Claimed by every thread of the loop; apart from the counts that the
    // ends of chunks raise.
    alignas(64) std::atomic<std::size_t> next; // the first index not claimed yet
    alignas(64) std::atomic<std::size_t> completed{0};
    std::atomic<int> waiters{0}; // the caller, asleep (or about to be) in waitDone
    HXCompactLock failureLock;
    std::exception_ptr failure; // guarded by failureLock
};

} // namespace

void Detail::runParallelFor(std::size_t first, std::size_t last, std::size_t grain, HXLoopBody body,
                            HXQualityOfService qualityOfService) {
    if (first >= last) {
        return;
    }
    const std::size_t count = last - first;
    const std::size_t least = std::max<std::size_t>(grain, 1);
    if (count <= least) {
        body.run(body.context, first, last);
        return;
    }
    std::shared_ptr<Loop> loop;
    {
        // The queue's use ends before the caller works: a shutdown on
        // another thread waits for it. The helpers hold the queue (as
        // outstanding work) until they have run.
        const HXGlobalQueueUse queue(qualityOfService, &HXTaskQueue::createQueue);
        const auto workers = static_cast<std::size_t>(queue->getConcurrencyCount());
        const std::size_t threads = workers + 1;
        const std::size_t smallest = std::max(least, count / (threads * smallestPerShare));
        loop = std::make_shared<Loop>(first, last, smallest, threads, body);
        const std::size_t chunks = count / smallest + (count % smallest != 0 ? 1 : 0);
        const std::size_t helpers = std::min(workers, chunks - 1);
        try {
            // Handed over together, so the sleeping workers are woken
            // together (see HXWorkerPool::pushBurst).
            std::vector<HXUniqueFunction> helping;
            helping.reserve(helpers);
            for (std::size_t i = 0; i < helpers; ++i) {
                helping.emplace_back([loop] { loop->work(); });
            }
            (void)HXTaskQueueInternals::addUniqueFunctions(*queue, helping.data(), helping.size());
        } catch (...) {
            // Fewer helpers than asked for (no memory for them): the loop
            // still completes, on the threads it has.
        }
    }
    loop->work();
    loop->waitDone();
    if (std::exception_ptr failure = loop->takeFailure()) {
        std::rethrow_exception(failure);
    }
}

} // namespace Corvane::Halvern::Foundation
