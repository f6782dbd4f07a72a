#pragma once

#include <cstdint>

namespace Corvane::Halvern::Foundation {

/// Life of a task: NotStarted until run() starts it, Running while its
/// main() runs, Finished afterwards. Finished is final.
enum class HXTaskState : std::int32_t {
    NotStarted = 0,
    Running = 1,
    Finished = 2,
};

} // namespace Corvane::Halvern::Foundation
