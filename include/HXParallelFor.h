#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>

#include "CrvHxDispatchExport.h"
#include "HXQualityOfService.h"

namespace Corvane::Halvern::Foundation {

namespace Detail {

/// A loop body as parallelFor's engine calls it: `run(context, begin, end)`
/// calls the body for every index of [begin, end), in order, on the calling
/// thread; an exception of the body passes out unchanged.
struct HXLoopBody {
    void (*run)(void* context, std::size_t begin, std::size_t end);
    void* context;
};

/// HXLoopBody::run for a body of type `Body` at `context`.
template <class Body>
void runLoopRange(void* context, std::size_t begin, std::size_t end) {
    Body& body = *static_cast<Body*>(context);
    for (std::size_t index = begin; index != end; ++index) {
        body(index);
    }
}

/// parallelFor's engine (see parallelFor).
CRVHX_EXPORT void runParallelFor(std::size_t first, std::size_t last, std::size_t grain, HXLoopBody body,
                                 HXQualityOfService qualityOfService);

} // namespace Detail

/// Calls `body(i)` once for every `i` in [first, last), spread over the
/// workers of the global queue of `qualityOfService` and the calling
/// thread, and returns once every call has returned. The range is split by
/// the loop itself into chunks of consecutive indices, claimed one after
/// the other by whichever thread is free: large ones first, smaller ones
/// towards the end, so the threads finish together. A chunk holds at least
/// `grain` indices (0 counts as 1), the last one of the range excepted; the
/// loop makes chunks larger where the range is large. A range of at most
/// `grain` indices runs on the calling thread alone, without touching a
/// queue; an empty range (first >= last) returns at once.
///
/// Requirements: `body` can be called from several threads at once, with
/// an index as its only argument; it must not wait for the loop it is part
/// of. Guarantees: each index is passed to exactly one call (unless a call
/// threw, see below); when parallelFor returns, no call is still running,
/// everything the calls wrote is visible to the caller, and the body is no
/// longer referred to.
///
/// Exceptions: if a call throws, chunks not yet started are skipped (their
/// indices are never passed to the body), the calls already running are
/// waited for, and the first exception thrown is rethrown to the caller;
/// the others are dropped.
///
/// Waits: the calling thread works through chunks itself and then waits
/// only for the chunks other threads are running; workers that come late
/// find nothing left and return. So a loop called inside a task of the
/// same global queue completes even when every worker of the queue is busy
/// (each in a loop of its own, say), without a monitor period; the wait for
/// the last chunks is a wait of the library (a worker in it counts as
/// blocked for the queue monitor).
///
/// \code
/// std::vector<double> out(in.size());
/// parallelFor(0, in.size(), [&](std::size_t i) { out[i] = std::sqrt(in[i]); });
/// // Heavy, uneven work: chunks of at least 4 indices, on the High class.
/// parallelFor(0, tiles.size(), 4, [&](std::size_t i) { render(tiles[i]); }, HXQualityOfService::High);
/// \endcode
template <class Body, std::enable_if_t<std::is_invocable_v<Body&, std::size_t>, int> = 0>
void parallelFor(std::size_t first, std::size_t last, std::size_t grain, Body&& body,
                 HXQualityOfService qualityOfService = HXQualityOfService::Normal) {
    if (first >= last) {
        return;
    }
    using Stored = std::remove_reference_t<Body>;
    const Detail::HXLoopBody erased{&Detail::runLoopRange<Stored>,
                                    const_cast<void*>(static_cast<const void*>(std::addressof(body)))};
    Detail::runParallelFor(first, last, grain, erased, qualityOfService);
}

/// parallelFor with chunks sized by the loop alone (a grain of 1).
///
/// \code
/// parallelFor(0, pixels.size(), [&](std::size_t i) { pixels[i] = shade(i); });
/// \endcode
template <class Body, std::enable_if_t<std::is_invocable_v<Body&, std::size_t>, int> = 0>
void parallelFor(std::size_t first, std::size_t last, Body&& body,
                 HXQualityOfService qualityOfService = HXQualityOfService::Normal) {
    parallelFor(first, last, 1, body, qualityOfService);
}

} // namespace Corvane::Halvern::Foundation
