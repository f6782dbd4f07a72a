#pragma once

// Small helpers shared by the tests: waits with deadlines (a hang fails the
// test, it never blocks the run) and a latch a task can block on.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#if defined(__linux__)
#include <dirent.h>

#include <cstdlib>
#include <set>
#endif

namespace CrvHxTest {

#if defined(__linux__)
/// The kernel's ids of this process's threads, from /proc/self/task.
inline std::set<long> threadsOfThisProcess() {
    std::set<long> threads;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks)) {
            if (entry->d_name[0] != '.') {
                threads.insert(std::strtol(entry->d_name, nullptr, 10));
            }
        }
        closedir(tasks);
    }
    return threads;
}
#endif

/// Generous on purpose: the machines are shared and noisy. Speed is measured
/// in benchmarks, never here.
inline constexpr std::chrono::seconds kDeadline{30};

/// Polls `condition` until it holds or the deadline passes; true if it held.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds deadline = std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

/// Runs `body` on a new thread and waits for it up to the deadline. True if
/// it returned in time. On a timeout the thread is detached (the test has
/// failed; the process is ended by the test runner's own timeout if it
/// really hangs).
inline bool finishesWithin(std::function<void()> body,
                           std::chrono::milliseconds deadline = std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline)) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread runner([body = std::move(body), done] {
        body();
        done->set_value();
    });
    if (finished.wait_for(deadline) == std::future_status::ready) {
        runner.join();
        return true;
    }
    runner.detach();
    return false;
}

/// A one-shot gate: wait() blocks until open() (or the deadline).
class Gate {
public:
    // Notifies under the lock: a waiter may destroy the gate as soon as it
    // sees it open, so the gate must not be touched after the unlock.
    void open() {
        std::lock_guard<std::mutex> lock(mutex);
        opened = true;
        condition.notify_all();
    }
    bool wait(std::chrono::milliseconds deadline = std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline)) {
        std::unique_lock<std::mutex> lock(mutex);
        return condition.wait_for(lock, deadline, [this] { return opened; });
    }
    bool isOpen() {
        std::lock_guard<std::mutex> lock(mutex);
        return opened;
    }

private:
    std::mutex mutex;
    std::condition_variable condition;
    bool opened = false;
};

} // namespace CrvHxTest
