#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace Corvane::Halvern::Foundation {

/// A thread the library starts for itself (a queue's worker or monitor), and
/// the way the library lets go of it.
///
/// The thread runs the function it was started with, releases that function
/// (and what it captured), and as its last act marks itself done: after
/// that mark it runs no work and no code that could need anything of the
/// host, only the runtime's and the system's end of a thread. end() joins
/// it, so when end() returns the thread has ended, its teardown included,
/// and a host that exits next never stops it half-way. One caller may not
/// join: one that holds Windows' loader lock (inside a DllMain or a DLL's
/// static destructors, where a plug-in that keeps a queue in a static is
/// unloaded), since the end of every thread needs that lock. end() then
/// waits for the mark only, and detaches the thread, which finishes its end
/// once the lock is let go.
///
/// Ownership: like std::thread, one owner, movable; a started thread must be
/// ended (end()) or detached (detach()) before the object is destroyed or
/// assigned to. The mark is shared by the owner and the thread, so either
/// may go first. Locks: `Mark::mutex` guards `Mark::done`, held only to set
/// or read it. A caller must not call end() on the thread itself (detach()
/// there), nor hold a lock that the thread's function may need.
class HXOwnedThread {
public:
    HXOwnedThread() noexcept = default;
    /// Starts a thread running `body`, which must not throw. Throws what
    /// std::thread and allocation throw; nothing is started then.
    explicit HXOwnedThread(std::function<void()> body);
    HXOwnedThread(HXOwnedThread&&) noexcept = default;
    HXOwnedThread& operator=(HXOwnedThread&&) noexcept = default;
    ~HXOwnedThread() = default;

    bool joinable() const noexcept { return thread.joinable(); }
    std::thread::id id() const noexcept { return thread.get_id(); }

    /// True once the thread has released its function and marked itself
    /// done: what is left of it is the end of a thread. Does not block.
    bool finished() const;

    /// Joins the thread; under the loader lock, waits for its mark and
    /// detaches it instead (see the class comment).
    void end();

    /// Lets the thread go without waiting for anything: on the thread itself
    /// (it cannot join itself), or while the process ends and the system
    /// has ended the thread already, wherever it was.
    void detach();

private:
    struct Mark {
        mutable std::mutex mutex;
        std::condition_variable condition;
        bool done = false; // guarded by mutex
    };
    std::shared_ptr<Mark> mark;
    std::thread thread;
};

} // namespace Corvane::Halvern::Foundation
