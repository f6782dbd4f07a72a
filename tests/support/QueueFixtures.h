#pragma once

// Witnesses for the queue and worker tests: a live-object counter (nothing
// leaked, nothing lost), a peak-concurrency tracker, a barrier with a
// deadline, a record of the threads work ran on, and a task whose main() is
// any function. Only the public interface is used, so both the internal and
// the public tests include this.

#include <CrvHxDispatch.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "TestSupport.h"

namespace CrvHxTest {

/// Counts objects that are alive. Every LiveToken and every ProbeTask made
/// with a counter adds one while it exists; a count back at zero after the
/// work is done shows that nothing the work held was leaked.
class LiveObjects {
public:
    int live() const { return liveCount.load(); }
    int made() const { return madeCount.load(); }

    /// Waits (with the deadline) until no counted object is left. A hand-off
    /// lets go of its task just after accounting it, so the last release may
    /// trail a queue wait by a moment; a leak never reaches zero.
    bool drained(std::chrono::milliseconds deadline = std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline)) const {
        return eventually([this] { return live() == 0; }, deadline);
    }

    void added() {
        ++liveCount;
        ++madeCount;
    }
    void removed() { --liveCount; }

private:
    std::atomic<int> liveCount{0};
    std::atomic<int> madeCount{0};
};

/// An object that exists only to be counted; capture a
/// std::shared_ptr<LiveToken> in a function to see when the copy holding it
/// is released.
class LiveToken {
public:
    explicit LiveToken(LiveObjects& counter) : counter(counter) { counter.added(); }
    ~LiveToken() { counter.removed(); }
    LiveToken(const LiveToken&) = delete;
    LiveToken& operator=(const LiveToken&) = delete;

private:
    LiveObjects& counter;
};

/// A task whose main() runs `body`; counted by `counter` (if given) for as
/// long as it exists. Counts its own runs, so a task that ran twice shows.
class ProbeTask : public Corvane::Halvern::Foundation::HXTask {
public:
    explicit ProbeTask(std::function<void()> body = {}, LiveObjects* counter = nullptr)
        : body(std::move(body)), counter(counter) {
        if (counter != nullptr) {
            counter->added();
        }
    }
    ~ProbeTask() override {
        if (counter != nullptr) {
            counter->removed();
        }
    }

    int runs() const { return runCount.load(); }
    std::thread::id ranOn() const {
        std::lock_guard<std::mutex> lock(mutex);
        return thread;
    }

protected:
    void main() override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            thread = std::this_thread::get_id();
        }
        ++runCount;
        if (body) {
            body();
        }
    }

private:
    std::function<void()> body;
    LiveObjects* counter;
    std::atomic<int> runCount{0};
    mutable std::mutex mutex;
    std::thread::id thread; // guarded by mutex
};

/// Tracks how many pieces of work run at the same time and the most that
/// ever did. Enter at the start of the work, leave at its end (or use Scope).
class ConcurrencyTracker {
public:
    void enter() {
        const int now = ++current;
        int seen = highest.load();
        while (now > seen && !highest.compare_exchange_weak(seen, now)) {
        }
    }
    void leave() { --current; }
    int peak() const { return highest.load(); }
    int running() const { return current.load(); }

    class Scope {
    public:
        explicit Scope(ConcurrencyTracker& tracker) : tracker(tracker) { tracker.enter(); }
        ~Scope() { tracker.leave(); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        ConcurrencyTracker& tracker;
    };

private:
    std::atomic<int> current{0};
    std::atomic<int> highest{0};
};

/// A one-use barrier for `parties` threads with a deadline: arriveAndWait()
/// is true only if every party arrived before the deadline. Used to prove
/// that k pieces of work really ran at the same time: none of them can pass
/// until all k are inside.
class DeadlineBarrier {
public:
    explicit DeadlineBarrier(int parties) : parties(parties) {}

    bool arriveAndWait(std::chrono::milliseconds deadline = std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline)) {
        std::unique_lock<std::mutex> lock(mutex);
        ++arrived;
        if (arrived >= parties) {
            lock.unlock();
            condition.notify_all();
            return true;
        }
        return condition.wait_for(lock, deadline, [this] { return arrived >= parties; });
    }

    int arrivals() {
        std::lock_guard<std::mutex> lock(mutex);
        return arrived;
    }

private:
    const int parties;
    std::mutex mutex;
    std::condition_variable condition;
    int arrived = 0; // guarded by mutex
};

/// The threads some work ran on: record() from inside the work.
class ThreadRecord {
public:
    void record() {
        std::lock_guard<std::mutex> lock(mutex);
        ids.insert(std::this_thread::get_id());
        ++count;
    }
    std::set<std::thread::id> threads() {
        std::lock_guard<std::mutex> lock(mutex);
        return ids;
    }
    int records() {
        std::lock_guard<std::mutex> lock(mutex);
        return count;
    }
    bool contains(std::thread::id id) {
        std::lock_guard<std::mutex> lock(mutex);
        return ids.count(id) != 0;
    }

private:
    std::mutex mutex;
    std::set<std::thread::id> ids; // guarded by mutex
    int count = 0;                 // guarded by mutex
};

/// What a count below 1 asks createQueue for: hardware threads less one, at
/// least one.
inline int defaultWorkerCount() {
    const int hardware = static_cast<int>(std::thread::hardware_concurrency());
    return (std::max)(1, hardware - 1); // parenthesised: windows.h may define max
}

} // namespace CrvHxTest
