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

    /// The worker group (of one queue) whose thread this is; null on every
    /// other thread. Set once by a worker's thread before its first message.
    static void setWorkerGroup(const void* group) noexcept;
    static const void* workerGroup() noexcept;

    /// Marks the end of a run (main() has returned; the dependents hear of
    /// it now). A task released in this stretch is announced by a thread
    /// that is about to go back to its mailbox, where its copy of the
    /// hand-off waits: the first such announcement needs no other worker
    /// woken. Nests.
    class EndingScope {
    public:
        EndingScope() noexcept;
        ~EndingScope();
        EndingScope(const EndingScope&) = delete;
        EndingScope& operator=(const EndingScope&) = delete;

    private:
        bool previous;
    };

    /// True for the first announcement made inside the innermost
    /// EndingScope of the calling thread, false otherwise.
    static bool takeEndingAnnouncement() noexcept;
};

} // namespace Corvane::Halvern::Foundation
