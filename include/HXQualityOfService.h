#pragma once

#include <cstdint>

namespace Corvane::Halvern::Foundation {

/// Priority class of a task queue. It sets the operating-system priority of
/// the queue's worker threads: High is the most favoured, Idle the least.
/// Any other value is accepted, gets a queue of its own and runs as Normal.
enum class HXQualityOfService : std::int32_t {
    High = 0,
    Normal = 1,
    Low = 2,
    Idle = 3,
};

} // namespace Corvane::Halvern::Foundation
