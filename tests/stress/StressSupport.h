#pragma once

// What every stress test shares: a time budget, a watchdog that turns a hang
// into a failure, and a line that reports how far a test got.
//
// Each test repeats rounds until its budget is spent or its round cap is
// reached, whichever comes first; the budget is read from the environment
// variable CRVHX_STRESS_SECONDS (default 8 s per test). Every wait inside a
// round has a deadline of its own, so a hang fails the test well before the
// CTest timeout kills it.

#include <CrvHxDispatch.h>

#include <atomic>
#include <chrono>
#if defined(__linux__)
#include <dirent.h>
#endif
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace CrvHxStress {

using Clock = std::chrono::steady_clock;

/// Seconds each test may run, from CRVHX_STRESS_SECONDS (a positive number;
/// anything else gives the default).
inline double budgetSeconds() {
    const char* text = std::getenv("CRVHX_STRESS_SECONDS");
    if (text != nullptr) {
        char* end = nullptr;
        const double value = std::strtod(text, &end);
        if (end != text && value > 0.0) {
            return value;
        }
    }
    return 8.0;
}

/// Seconds one wait inside a round may take, from CRVHX_STRESS_WAIT_SECONDS
/// (a positive whole number; anything else gives 60).
inline std::chrono::seconds waitDeadlineFromEnvironment() {
    const char* text = std::getenv("CRVHX_STRESS_WAIT_SECONDS");
    if (text != nullptr) {
        char* end = nullptr;
        const long value = std::strtol(text, &end, 10);
        if (end != text && value > 0) {
            return std::chrono::seconds(value);
        }
    }
    return std::chrono::seconds(60);
}

/// The deadline of one wait inside a round. Generous: the machines are shared
/// and the sanitizer builds are several times slower; under an emulation
/// layer (Wine) synchronisation is slower still, so the Windows build raises
/// it through the environment.
inline const std::chrono::seconds kWaitDeadline = waitDeadlineFromEnvironment();

/// Rounds until the budget is spent or `cap` rounds have run. The first round
/// always runs, so a tiny budget still exercises the test once.
class Budget {
public:
    explicit Budget(long cap)
        : cap(cap),
          end(Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(budgetSeconds()))) {}

    bool nextRound() {
        if (done == 0) {
            ++done;
            return true;
        }
        if (done >= cap || Clock::now() >= end) {
            return false;
        }
        ++done;
        return true;
    }
    /// For threads that loop on their own: true while the time is not spent.
    bool timeLeft() const { return Clock::now() < end; }
    long rounds() const { return done; }

private:
    const long cap;
    const Clock::time_point end;
    long done = 0;
};

/// Prints the figures a stress test reached, and records them as test
/// properties (they land in the XML report too).
inline void report(const std::string& figures) {
    std::printf("[ stress   ] %s\n", figures.c_str());
    std::fflush(stdout);
    ::testing::Test::RecordProperty("figures", figures);
}

/// Runs `body` on a thread of its own and waits for it up to `deadline`.
/// A body that overruns means a hang in the library: the failure is reported
/// and the process ends at once, since the stuck threads still reference the
/// test's stack and nothing after this point could be trusted.
inline void mustFinishWithin(const std::string& what, std::chrono::milliseconds deadline, std::function<void()> body) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable condition;
        bool finished = false;
    };
    auto shared = std::make_shared<Shared>();
    std::thread runner([shared, body = std::move(body)] {
        body();
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->finished = true;
        shared->condition.notify_all();
    });
    bool finished = false;
    {
        std::unique_lock<std::mutex> lock(shared->mutex);
        finished = shared->condition.wait_for(lock, deadline, [&] { return shared->finished; });
    }
    if (!finished) {
        ADD_FAILURE() << what << ": did not finish within " << deadline.count() << " ms (hang)";
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(3);
    }
    runner.join();
}

inline void mustFinishWithin(const std::string& what, std::function<void()> body) {
    mustFinishWithin(what, std::chrono::duration_cast<std::chrono::milliseconds>(kWaitDeadline), std::move(body));
}

/// A small, fast, seedable generator (xorshift64*): every round of a test is
/// reproducible from the seed printed in its report.
class Random {
public:
    explicit Random(std::uint64_t seed) : state(seed == 0 ? 0x9E3779B97F4A7C15ull : seed) {}
    std::uint64_t next() {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 0x2545F4914F6CDD1Dull;
    }
    /// Uniform enough in [0, bound) for a test; bound > 0.
    std::uint64_t below(std::uint64_t bound) { return next() % bound; }
    bool chance(unsigned percent) { return below(100) < percent; }

private:
    std::uint64_t state;
};

/// The seed of a test run: CRVHX_STRESS_SEED if set, else from the clock.
/// The number of threads of this process, where it is known and means
/// something here: on Linux (/proc/self/task) in builds with the leak
/// checker (the address sanitizer), whose runtime starts no threads of its
/// own; -1 elsewhere (the thread sanitizer, for one, starts a background
/// thread of its own at some point of the run, which would spoil a count).
inline int processThreadCount() {
#if defined(__linux__) && defined(__SANITIZE_ADDRESS__)
    int count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks)) {
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        closedir(tasks);
        return count;
    }
#endif
    return -1;
}

/// Waits (with the wait deadline) until no more threads run than `baseline`.
/// A queue dropped inside one of its own tasks ends its worker thread by
/// itself, a little after the work is done: a test that ends right then
/// would leave that thread tearing down while the process exits, which the
/// leak checker, run at exit, reports as leaks of what the thread still
/// holds. Where the thread count is not known (see processThreadCount)
/// this returns at once: without the leak checker there is nothing to wait
/// for.
inline void awaitThreadsEnded(int baseline) {
    if (baseline < 0) {
        return;
    }
    const auto end = std::chrono::steady_clock::now() + kWaitDeadline;
    bool ended = processThreadCount() <= baseline;
    while (!ended && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ended = processThreadCount() <= baseline;
    }
    EXPECT_TRUE(ended) << processThreadCount() << " threads still run, " << baseline << " expected";
}

inline std::uint64_t seed() {
    const char* text = std::getenv("CRVHX_STRESS_SEED");
    if (text != nullptr && *text != '\0') {
        return std::strtoull(text, nullptr, 0);
    }
    return static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
}

} // namespace CrvHxStress
