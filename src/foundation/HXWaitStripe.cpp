#include "foundation/HXWaitStripe.h"

#include <cstddef>
#include <cstdint>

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
} // namespace

HXWaitStripe& HXWaitStripe::of(const void* address) {
    // Never destroyed (see the class comment); made once, thread-safely.
    static HXWaitStripe* const stripes = new HXWaitStripe[stripeCount];
    return stripeIn(stripes, address);
}

HXWaitStripe& HXWaitStripe::ofLock(const void* address) {
    static HXWaitStripe* const stripes = new HXWaitStripe[stripeCount];
    return stripeIn(stripes, address);
}

} // namespace Corvane::Halvern::Foundation
