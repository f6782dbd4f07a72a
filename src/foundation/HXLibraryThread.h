#pragma once

namespace Corvane::Halvern::Foundation {

/// Marks the stretches in which the calling thread runs work handed to the
/// library (a worker or a monitor helper inside a hand-off). A shutdown or
/// unload that runs inside such a stretch must not wait for queues: the
/// caller's own queue cannot become idle while it waits.
class HXLibraryThread {
public:
    /// RAII mark for one hand-off; nests.
    class Scope {
    public:
        Scope() noexcept;
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
    };

    /// True while the calling thread runs work inside a hand-off.
    static bool isRunningTask() noexcept;
};

} // namespace Corvane::Halvern::Foundation
