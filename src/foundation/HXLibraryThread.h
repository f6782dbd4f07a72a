#pragma once

namespace Corvane::Halvern::Foundation {

/// Marks the stretches in which the calling thread runs work handed to the
/// library (a worker or a monitor helper inside a hand-off). A shutdown or
/// unload that runs inside such a stretch must not wait for queues: the
/// caller's own queue cannot become idle while it waits.
class HXLibraryThread {
public:
    /// RAII mark for one hand-off, naming the task it runs; nests.
    class Scope {
    public:
        explicit Scope(const void* task = nullptr) noexcept;
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        const void* previousTask;
    };

    /// True while the calling thread runs work inside a hand-off.
    static bool isRunningTask() noexcept;

    /// The worker group (of one queue) whose thread this is; null on every
    /// other thread. Set once by a worker's thread before its first message.
    static void setWorkerGroup(const void* group) noexcept;
    static const void* workerGroup() noexcept;

    /// Marks the end of a run of `task` (main() has returned; the
    /// dependents hear of it now). Only when `task` is the one the calling
    /// thread's innermost hand-off runs is a task released in this stretch
    /// announced by a thread about to go back to its mailbox, where its copy
    /// of the hand-off waits: the first such announcement then needs no
    /// other worker woken. The end of a run called from inside a task's
    /// main() is followed by more of that task, which may wait for what was
    /// released, so it arms nothing. Nests.
    class EndingScope {
    public:
        explicit EndingScope(const void* task) noexcept;
        ~EndingScope();
        EndingScope(const EndingScope&) = delete;
        EndingScope& operator=(const EndingScope&) = delete;

    private:
        bool previous;
    };

    /// True for the first announcement made inside the innermost
    /// EndingScope of the calling thread, false otherwise. True also marks
    /// that announcement kept for the calling thread (no worker was woken
    /// for it), until takeKeptAnnouncement().
    static bool takeEndingAnnouncement() noexcept;

    /// True if an announcement was kept for the calling thread since the
    /// last call; clears the mark. The hand-off calls it before anything
    /// that may keep its thread from going back to its mailbox.
    static bool takeKeptAnnouncement() noexcept;
};

} // namespace Corvane::Halvern::Foundation
