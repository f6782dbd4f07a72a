#pragma once

// Small helpers of the demo that have nothing to do with the library itself:
// a stopwatch, a log of which thread ran which task, a barrier with a
// deadline and a watchdog that ends the process instead of letting it hang.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace CrvHxDemo {

using Clock = std::chrono::steady_clock;

/// Milliseconds elapsed since `start`, as a floating-point value for printing.
inline double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

/// A number that names the calling thread, unique over the whole run.
/// std::thread::id cannot count threads over time: the id of a joined thread
/// may be handed to a later one (the wavefront queue's workers are gone
/// before the global queues start). A thread_local is new in every thread.
inline int threadSerial() {
    static std::atomic<int> next{0};
    thread_local const int serial = ++next;
    return serial;
}

/// Counts, per queue, how many tasks ran and on which threads. Every task of
/// the demo calls record() once from its own body; the report reads the
/// totals after the queues are idle.
class ThreadLog {
public:
    struct Entry {
        int tasks = 0;
        std::set<int> threads; // threadSerial() values
    };

    /// Notes that a task of `queue` is running on the calling thread.
    void record(const std::string& queue) {
        const int self = threadSerial();
        std::lock_guard<std::mutex> lock(mutex);
        Entry& entry = entries[queue];
        ++entry.tasks;
        entry.threads.insert(self);
        allThreads.insert(self);
    }

    /// A copy of the per-queue entries, ordered by queue name.
    std::map<std::string, Entry> snapshot() const {
        std::lock_guard<std::mutex> lock(mutex);
        return entries;
    }

    /// Number of distinct threads that ran at least one task, over all queues.
    std::size_t distinctThreads() const {
        std::lock_guard<std::mutex> lock(mutex);
        return allThreads.size();
    }

private:
    mutable std::mutex mutex; // guards both containers
    std::map<std::string, Entry> entries;
    std::set<int> allThreads;
};

/// A one-shot barrier for `expected` threads whose wait gives up after a
/// deadline. The demo uses it to make sure every worker of a queue is busy at
/// the same moment; nothing in the library promises that, so the wait must
/// be bounded.
class Gate {
public:
    explicit Gate(int expected) : expected(expected) {}

    /// Arrives and waits until all `expected` threads have arrived or the
    /// timeout has passed. True when everybody arrived in time.
    bool arriveAndWait(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex);
        if (++arrived >= expected) {
            lock.unlock();
            condition.notify_all();
            return true;
        }
        return condition.wait_for(lock, timeout, [this] { return arrived >= expected; });
    }

private:
    const int expected;
    int arrived = 0; // guarded by mutex
    std::mutex mutex;
    std::condition_variable condition;
};

/// Ends the process with a message if the demo has not finished within its
/// budget: a demo that hangs would be worse than one that fails. The process
/// is ended with std::_Exit, because a normal exit would run the library's
/// unload handling, which waits for the very queues that did not finish.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds budget) : deadline(Clock::now() + budget), thread([this] { watch(); }) {}

    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            finished = true;
        }
        condition.notify_all();
        thread.join();
    }

    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    /// Names the part of the demo now running, for the timeout message.
    /// `name` must be a string literal (or otherwise outlive the watchdog).
    void enter(const char* name) { phase.store(name); }

private:
    void watch() {
        std::unique_lock<std::mutex> lock(mutex);
        if (condition.wait_until(lock, deadline, [this] { return finished; })) {
            return;
        }
        std::fprintf(stderr, "\ndemo: still not finished after its time budget, in \"%s\"; giving up.\n", phase.load());
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(3);
    }

    const Clock::time_point deadline;
    std::atomic<const char*> phase{"start-up"};
    bool finished = false; // guarded by mutex
    std::mutex mutex;
    std::condition_variable condition;
    std::thread thread; // last: starts once everything above is initialised
};

} // namespace CrvHxDemo
