#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace Corvane::Halvern::Foundation {

/// Marks the stretches in which the calling thread runs work handed to the
/// library (a worker or a monitor helper inside a hand-off). A shutdown or
/// unload that runs inside such a stretch must not wait for the queues whose
/// hand-offs it is in: such a queue cannot become idle while it waits.
class HXLibraryThread {
public:
    /// RAII mark for one hand-off, naming the task it runs and the queue
    /// (its private object) whose hand-off it is; nests. Lives on the
    /// calling thread's stack, and the innermost one is reachable from that
    /// thread only (innermostScope).
    class Scope {
    public:
        explicit Scope(const void* task = nullptr, const void* queue = nullptr) noexcept;
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

        /// The task and the queue named at construction (null if none was).
        const void* task() const noexcept { return runTask; }
        const void* queue() const noexcept { return servedQueue; }
        /// The scope this one is nested in, or null.
        const Scope* outer() const noexcept { return outerScope; }

    private:
        const void* runTask;
        const void* servedQueue;
        const Scope* outerScope;
    };

    /// True while the calling thread runs work inside a hand-off.
    static bool isRunningTask() noexcept;

    /// The calling thread's innermost hand-off scope, or null; outer()
    /// leads to the others.
    static const Scope* innermostScope() noexcept;

    /// Marks the calling thread as a queue monitor's helper, for its whole
    /// life (a helper's thread serves one visit and ends). Set by the helper
    /// before its first message.
    static void setMonitorHelper() noexcept;
    static bool isMonitorHelper() noexcept;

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

    /// Publishes an announcement kept for the calling thread and wakes a
    /// worker for it (see publishKeptBeforeBlocking).
    using KeptPublisher = void (*)(void* context);

    /// True for the first announcement made inside the innermost
    /// EndingScope of the calling thread, false otherwise. True also marks
    /// that announcement kept for the calling thread (no worker was woken
    /// for it), until takeKeptAnnouncement() or publishKeptBeforeBlocking();
    /// `publisher` with `context` is what publishes it. The context must stay
    /// valid until then: it is the queue whose hand-off runs on this thread,
    /// which that hand-off holds to its end.
    static bool takeEndingAnnouncement(KeptPublisher publisher, void* context) noexcept;

    /// True if an announcement kept for the calling thread is still
    /// unpublished.
    static bool hasKeptAnnouncement() noexcept;

    /// True if an announcement was kept for the calling thread, and not
    /// published meanwhile, since the last call; clears the mark. The
    /// hand-off calls it at its end, when its thread goes back to its
    /// mailbox.
    static bool takeKeptAnnouncement() noexcept;

    /// Called by every wait of the library that may block the calling
    /// thread (a task's or a queue's wait, a join of library threads, a
    /// shutdown's wait for dispatches): an announcement kept for this thread
    /// is published and a worker woken for it first. Until the thread is
    /// back at its mailbox nobody else would take it, and host code running
    /// on the thread meanwhile (a destructor the hand-off's last reference
    /// to its task runs) may be waiting for that very work.
    static void publishKeptBeforeBlocking();

    /// A reference a worker's thread keeps from one hand-off of its queue
    /// to the next while it goes straight on from one to the other. Every
    /// hand-off needs the queue alive for its length, and taking a reference
    /// of its own each time costs two changes of a count that every worker
    /// of the queue changes (a cache line moving between their cores for
    /// each task); kept, it costs that once per stretch of work.
    ///
    /// Owned by the worker's run loop, which lets go of `hold` before it
    /// watches for work or sleeps, and so never keeps an idle queue alive
    /// for long: letting go may destroy the queue, which happens on this
    /// thread then, as it would at the end of a hand-off. `key` names what
    /// `hold` refers to (the group's reference to its queue), so a hand-off
    /// uses `hold` only for that queue. Other threads (a monitor's helper,
    /// a host thread) have none and take a reference per hand-off.
    struct TurnHold {
        const void* key = nullptr;
        std::shared_ptr<void> hold;
        /// Lets go of the reference, on this thread (it may be the queue's
        /// last). Leaves the hold empty.
        void release() {
            if (hold) {
                std::shared_ptr<void> dropped = std::move(hold);
                key = nullptr;
            }
        }
    };
    /// Installs `hold` for the calling thread (null: none); the caller keeps
    /// it alive until it installs null.
    static void setTurnHold(TurnHold* hold) noexcept;
    /// The calling thread's TurnHold, or null.
    static TurnHold* turnHold() noexcept;

    /// Where a worker's thread shows the log number of the announcement kept
    /// for it (0: none), for its queue's monitor: an entry that stays kept
    /// from one monitor pass to the next belongs to a thread held up by host
    /// code that waits in a way the library cannot see, and the monitor
    /// publishes it and wakes a worker. Set once by a worker's thread; the
    /// slot lives in the worker's mailbox, which the thread holds.
    static void setKeptSlot(std::atomic<std::uint64_t>* slot) noexcept;
    /// Records `sequence` as the number of the announcement just kept for
    /// the calling thread (a no-op on a thread without a slot).
    static void noteKeptSequence(std::uint64_t sequence) noexcept;
};

} // namespace Corvane::Halvern::Foundation
