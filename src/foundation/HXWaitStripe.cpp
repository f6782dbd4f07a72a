#include "foundation/HXWaitStripe.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>

namespace Corvane::Halvern::Foundation {

namespace {
// Enough that unrelated waits rarely share a stripe; each stripe is about
// 100 bytes.
constexpr std::size_t stripeCount = 64;

HXWaitStripe& stripeIn(HXWaitStripe* stripes, const void* address) {
    // Objects are at least 16 bytes apart; the multiplication spreads the
    // address over the high bits, which pick the stripe.
    const std::uint64_t bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(address));
    return stripes[static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ull) >> 58) % stripeCount];
}

// Never destroyed (see the class comment); made once, thread-safely.
HXWaitStripe* taskTable() {
    static HXWaitStripe* const stripes = new HXWaitStripe[stripeCount];
    return stripes;
}

HXWaitStripe* parkingTable() {
    static HXWaitStripe* const stripes = new HXWaitStripe[stripeCount];
    return stripes;
}
} // namespace

HXWaitStripe& HXWaitStripe::of(const void* address) { return stripeIn(taskTable(), address); }

HXWaitStripe& HXWaitStripe::ofLock(const void* address) { return stripeIn(parkingTable(), address); }

void HXWaitStripe::prepareForFork() {
    (void)taskTable();
    (void)parkingTable();
}

void HXWaitStripe::renewInChild() {
    for (HXWaitStripe* const stripes : {taskTable(), parkingTable()}) {
        for (std::size_t i = 0; i < stripeCount; ++i) {
            // Made anew over the old ones, which are not destroyed:
            // destroying a condition that counts waiters waits for them.
            new (&stripes[i].mutex) std::mutex();
            new (&stripes[i].condition) std::condition_variable();
        }
    }
}

} // namespace Corvane::Halvern::Foundation
