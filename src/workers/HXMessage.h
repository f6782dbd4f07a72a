#pragma once

#include <cstdint>
#include <functional>

namespace Corvane::Halvern::Foundation {

/// One entry of a worker's mailbox: a function to run, or the order to end
/// the worker's thread. The message owns its copy of the function; a message
/// released unrun releases the copy (and what it captured) with it.
struct HXMessage {
    enum class Type : std::int32_t { Execute = 0, Stop = 1 };

    Type type = Type::Execute;
    std::function<void()> function; // empty for Stop
};

} // namespace Corvane::Halvern::Foundation
