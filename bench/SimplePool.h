// The "careful hand-written pool" baseline: one first-in, first-out queue of
// std::function guarded by one mutex, workers sleeping on a condition
// variable, and a wait for "everything posted so far has run".
//
// Careful means: a poster notifies only when a worker is asleep, nothing is
// notified under the lock, functions are moved, not copied, and the idle
// wait costs the workers nothing unless somebody waits.
//
// Ownership: the pool owns its threads; the destructor lets them finish the
// queue, then joins them. Lock order: `mutex` and `idleMutex` are never held
// together by a worker; waitIdle() holds only `idleMutex`.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace CrvHxBench {

class SimplePool {
public:
    explicit SimplePool(int threads) {
        threadsRunning.reserve(static_cast<std::size_t>(threads));
        for (int i = 0; i < threads; ++i) {
            threadsRunning.emplace_back([this] { workLoop(); });
        }
    }

    ~SimplePool() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        workAvailable.notify_all();
        for (std::thread& thread : threadsRunning) {
            thread.join();
        }
    }

    SimplePool(const SimplePool&) = delete;
    SimplePool& operator=(const SimplePool&) = delete;

    void post(std::function<void()> function) {
        // Counted before it is visible to a worker, so a waitIdle() that
        // starts after this call cannot see the pool idle before it has run.
        pending.fetch_add(1, std::memory_order_relaxed);
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            queue.push_back(std::move(function));
            wake = sleepers > 0;
        }
        if (wake) {
            workAvailable.notify_one();
        }
    }

    /// Blocks until every function posted before the call has run.
    void waitIdle() {
        std::unique_lock<std::mutex> lock(idleMutex);
        idleWaiters.fetch_add(1, std::memory_order_seq_cst);
        idle.wait(lock, [this] { return pending.load(std::memory_order_seq_cst) == 0; });
        idleWaiters.fetch_sub(1, std::memory_order_relaxed);
    }

    int size() const { return static_cast<int>(threadsRunning.size()); }

private:
    void workLoop() {
        for (;;) {
            std::function<void()> function;
            {
                std::unique_lock<std::mutex> lock(mutex);
                while (queue.empty() && !stopping) {
                    ++sleepers;
                    workAvailable.wait(lock);
                    --sleepers;
                }
                if (queue.empty()) {
                    return; // stopping, and nothing is left
                }
                function = std::move(queue.front());
                queue.pop_front();
            }
            function();
            function = nullptr; // whatever it captured goes before the count
            // Both sides write one counter and then read the other, all seq_cst:
            // either this sees the waiter or the waiter sees zero.
            if (pending.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
                idleWaiters.load(std::memory_order_seq_cst) > 0) {
                // Taking the lock orders this notification after a waiter's
                // test of `pending`: it either saw zero or is waiting now.
                std::lock_guard<std::mutex> lock(idleMutex);
                idle.notify_all();
            }
        }
    }

    std::mutex mutex;
    std::condition_variable workAvailable;
    std::deque<std::function<void()>> queue; // guarded by mutex
    int sleepers = 0;                        // guarded by mutex
    bool stopping = false;                   // guarded by mutex

    std::atomic<std::size_t> pending{0};
    std::atomic<int> idleWaiters{0};
    std::mutex idleMutex;
    std::condition_variable idle;

    std::vector<std::thread> threadsRunning;
};

} // namespace CrvHxBench
