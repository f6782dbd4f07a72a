#pragma once

#include <cstdint>

#include "foundation/HXVisibility.h"

namespace Corvane::Halvern::Foundation {

/// Holds host threads back while a shutdown waits for the queues.
///
/// Why: the shutdown waits for every registered queue outside the manager's
/// lock (a task that dispatches meanwhile must get through, or its own queue
/// would never become idle). Without more, a host thread that keeps
/// dispatching keeps its global queue busy, and the shutdown (or the unload
/// at process exit) waits as long as it goes on. So a host thread that
/// dispatches, asks for a global queue or makes a queue while a shutdown
/// waits, waits in turn until the shutdowns under way when it came have
/// ended; later shutdowns do not hold it up again. Threads of the library
/// (workers, monitor helpers, anyone inside a hand-off) and a thread running
/// a shutdown itself always pass: their work is what the shutdown waits for.
///
/// Ownership and locks: the state is static and never destroyed (threads may
/// be held here while the process exits). Its mutex is a leaf, never held
/// while anything else is taken or waited for, except the gate's own
/// condition. A caller must not hold a global queue's use or the manager's
/// mutex when it constructs a Pass (see HXGlobalQueueUse): the shutdown it
/// waits for may wait for those.
class CRVHX_HIDDEN HXShutdownGate {
public:
    /// One call that adds work or makes a queue: waits, on a host thread,
    /// for the shutdowns under way; passes at once otherwise. Nested passes
    /// on one thread (a call made inside another one) do not wait again.
    class Pass {
    public:
        Pass();
        ~Pass();
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
    };

    /// A run of a task on any thread (main() and the events it broadcasts
    /// to listeners): calls made inside it pass the gate without waiting.
    /// The run may be what a shutdown waits for (a host thread that runs a
    /// task its queue still lists, say), so holding its calls back could
    /// only make the two wait for each other.
    class Running {
    public:
        Running() noexcept;
        ~Running();
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;
    };

    /// A shutdown that is about to wait for the queues: closes the gate for
    /// host threads that come from now on. Returns the shutdown's number
    /// for leave(). The calling thread passes the gate until leave().
    static std::uint64_t enter();
    /// The shutdown `number` has ended: threads it held are let through once
    /// no shutdown older than them is still under way.
    static void leave(std::uint64_t number);
};

} // namespace Corvane::Halvern::Foundation
