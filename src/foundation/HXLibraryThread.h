#pragma once

namespace Corvane::Halvern::Foundation {

/// What the library knows about the calling thread, kept in thread-local
/// values: whether it runs work handed to the library (and which), whose
/// pool of workers it belongs to, and who must hear when it blocks.
///
/// A shutdown or unload that runs inside a hand-off must not wait for the
/// queue whose hand-off it is in: that queue cannot become idle while it
/// waits. A pool must know when all of its threads are blocked in waits of
/// the library, to have its monitor step in at once.
///
/// Every value is the calling thread's own; nothing here is shared between
/// threads, so nothing needs a lock.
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
    /// life (a helper's thread serves one rescue and ends).
    static void setMonitorHelper() noexcept;
    static bool isMonitorHelper() noexcept;

    /// The pool of workers (of one queue) whose worker thread this is; null
    /// on every other thread, a helper's included. Set once by a worker's
    /// thread before its first piece of work.
    static void setWorkerPool(const void* pool) noexcept;
    static const void* workerPool() noexcept;

    /// Marks the end of a run of `task` (main() has returned; its dependents
    /// hear of it now). Only when `task` is the one the calling thread's
    /// innermost hand-off runs may a task released in this stretch become
    /// that thread's next piece of work (see takeContinuation): the run of
    /// a task called from inside another task's main() is followed by more
    /// of that task, which may wait for what was released. Nests.
    class EndingScope {
    public:
        explicit EndingScope(const void* task) noexcept;
        ~EndingScope();
        EndingScope(const EndingScope&) = delete;
        EndingScope& operator=(const EndingScope&) = delete;

    private:
        bool previous;
    };

    /// True, once per EndingScope, for the first task released inside the
    /// innermost EndingScope of the calling thread when that scope ends the
    /// task its innermost hand-off runs.
    static bool takeContinuation() noexcept;

    /// Who hears that a thread is about to block in a wait of the library,
    /// and that it came back: the pool the thread works for. Called on the
    /// blocking thread, with no lock of the library held.
    class BlockingObserver {
    public:
        virtual void blockingBegins() noexcept = 0;
        virtual void blockingEnds() noexcept = 0;

    protected:
        ~BlockingObserver() = default;
    };
    /// Installs the calling thread's observer (null: none). The observer
    /// must outlive every wait the thread makes while it is installed.
    static void setBlockingObserver(BlockingObserver* observer) noexcept;

    /// RAII mark around the blocking part of every wait of the library (a
    /// task's or a queue's wait, a shutdown's, a join of library threads):
    /// the calling thread's observer hears of it on both ends. Waits that
    /// return at once need none.
    class Blocked {
    public:
        Blocked() noexcept;
        ~Blocked();
        Blocked(const Blocked&) = delete;
        Blocked& operator=(const Blocked&) = delete;

    private:
        BlockingObserver* const observer;
    };
};

} // namespace Corvane::Halvern::Foundation
