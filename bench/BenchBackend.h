// The common interface of the comparison benchmark: one Backend per library,
// each in a file of its own, all driven by the same harness (bench_main.cpp)
// on the same workloads and the same number of worker threads.
//
// Every workload call is synchronous: it returns once all the work it
// started has finished, and the harness times the whole call. Work that a
// library needs built before it can run (task objects, dependency edges, a
// flow graph) is built inside the call, so it is part of the time: that is
// what a user of that library pays.
//
// Ownership: the harness owns each backend through std::unique_ptr; a backend
// owns its worker threads, which it starts in its constructor and stops in
// its destructor. A backend is used from one harness thread at a time, except
// submitEmpty(), which the multi-spawn workload calls from several submitting
// threads at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace CrvHxBench {

/// About one microsecond of arithmetic that the optimiser cannot drop: the
/// result depends on the input and every iteration. `iterations` is
/// calibrated once by the harness and the same for every backend.
inline std::uint64_t cellWork(std::uint64_t seed, std::uint32_t iterations) {
    std::uint64_t x = seed | 1u;
    for (std::uint32_t i = 0; i < iterations; ++i) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        x ^= x >> 29;
    }
    return x;
}

/// The grid of the wavefront workload. Cell (row, column) reads its upper
/// and left neighbours, so a cell that ran before one of them computes a
/// different value and the final check fails: the check proves the
/// dependencies were kept, not only that every cell ran.
struct Wavefront {
    Wavefront(int size, std::uint32_t iterations)
        : size(size), iterations(iterations), values(static_cast<std::size_t>(size) * size, 0) {}

    void compute(int row, int column) {
        const std::uint64_t up = row > 0 ? at(row - 1, column) : 1;
        const std::uint64_t left = column > 0 ? at(row, column - 1) : 2;
        at(row, column) = cellWork(up * 31 + left, iterations);
    }
    std::uint64_t& at(int row, int column) { return values[static_cast<std::size_t>(row) * size + column]; }
    std::uint64_t corner() { return at(size - 1, size - 1); }

    const int size;
    const std::uint32_t iterations;
    std::vector<std::uint64_t> values;
};

/// Written once per timing loop of the cell work, so the compiler must
/// compute what it sums.
inline volatile std::uint64_t cellWorkObserved = 0;

/// Nanoseconds per cellWork call with `iterations`, over `calls` calls.
inline double timeCellWork(std::uint32_t iterations, int calls) {
    std::uint64_t sink = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) {
        sink += cellWork(static_cast<std::uint64_t>(i), iterations);
    }
    const double elapsed = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    cellWorkObserved = sink;
    return elapsed / calls;
}

/// The iteration count that makes cellWork take about one microsecond on
/// this machine: scaled up from a count whose call is long enough to time.
inline std::uint32_t calibrateCellWork() {
    std::uint32_t iterations = 64;
    for (;;) {
        const double perCall = timeCellWork(iterations, 20000);
        if (perCall > 200.0 || iterations > (1u << 24)) {
            return static_cast<std::uint32_t>(iterations * (1000.0 / perCall));
        }
        iterations *= 4;
    }
}

/// The median of five timings of cellWork with `iterations`, in nanoseconds.
inline double measureCellWork(std::uint32_t iterations) {
    std::vector<double> samples;
    for (int round = 0; round < 5; ++round) {
        samples.push_back(timeCellWork(iterations, 20000));
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

/// The corner value of a grid computed cell by cell in order: what a
/// wavefront that kept every dependency ends with.
inline std::uint64_t serialCorner(int size, std::uint32_t iterations) {
    Wavefront grid(size, iterations);
    for (int row = 0; row < size; ++row) {
        for (int column = 0; column < size; ++column) {
            grid.compute(row, column);
        }
    }
    return grid.corner();
}

/// A one-shot completion flag with a blocking wait, for pools that have no
/// wait of their own: the last piece of work sets it.
class Completion {
public:
    // Notifies under the lock: the waiter may destroy the completion (it
    // often lives on the waiter's stack) as soon as it sees `done`, which it
    // can only do after this has unlocked.
    void set() {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        condition.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex);
        condition.wait(lock, [this] { return done; });
    }
    void reset() {
        std::lock_guard<std::mutex> lock(mutex);
        done = false;
    }

private:
    std::mutex mutex;
    std::condition_variable condition;
    bool done = false;
};

/// The shared state of a spawn batch on pools without a wait for "all work
/// posted so far": each empty function counts itself down, the last one
/// completes the batch.
struct CountDown {
    void arm(std::size_t count) {
        remaining.store(count, std::memory_order_relaxed);
        completion.reset();
    }
    void arrive() {
        if (remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            completion.set();
        }
    }
    std::atomic<std::size_t> remaining{0};
    Completion completion;
};

/// The work of the parallel-loop workloads: out[i] = f(i) for every index.
/// The light body is a few arithmetic instructions per index (the loop's
/// own cost shows); the heavy one is cellWork, about a microsecond. Each
/// index's value depends on the index only, so the harness checks the
/// whole array against a serial computation: an index skipped or written by
/// the wrong call shows.
struct LoopWork {
    bool heavy = false;
    std::uint32_t iterations = 0; // cellWork's, for the heavy body
    std::vector<std::uint64_t> out;

    std::uint64_t valueAt(std::size_t index) const {
        if (heavy) {
            return cellWork(index, iterations);
        }
        std::uint64_t x = index * 0x9E3779B97F4A7C15ull;
        x ^= x >> 31;
        return x * 0xBF58476D1CE4E5B9ull;
    }
    /// The body every backend's loop calls.
    void at(std::size_t index) { out[index] = valueAt(index); }
};

class Backend {
public:
    virtual ~Backend() = default;

    /// Short name used in the results (a CSV column).
    virtual std::string name() const = 0;
    /// The number of threads that run this backend's work.
    virtual int workers() const = 0;

    // spawn and multi-spawn: beginBatch(total), then submitEmpty() from one
    // or several threads at once until `total` empty functions are
    // submitted, then endBatch() waits until all of them have run.
    virtual void beginBatch(std::size_t total) = 0;
    virtual void submitEmpty(std::size_t count) = 0;
    virtual void endBatch() = 0;
    /// spawn from the calling thread alone; a library with a faster way for
    /// one submitting thread than for many overrides it.
    virtual void spawn(std::size_t count) {
        beginBatch(count);
        submitEmpty(count);
        endBatch();
    }

    /// sync: submit one no-op and wait until it has run on a worker.
    virtual void roundTrip() = 0;

    /// fan-out: one root, `count` dependents of the root, one join task that
    /// depends on all of them. Returns how many dependents had run when the
    /// join ran (the harness checks it is `count`).
    virtual std::size_t fanOut(std::size_t count) = 0;

    /// chain: `count` tasks, each depending on the previous one. Each adds
    /// one to a plain counter, which only the dependencies keep race-free;
    /// returns the counter (the harness checks it is `count`).
    virtual std::size_t chain(std::size_t count) = 0;

    /// wavefront: every cell of the grid once its upper and left neighbours
    /// are done.
    virtual void wavefront(Wavefront& grid) = 0;

    /// parallel-for: calls work.at(i) for every i in [0, work.out.size())
    /// with the library's own parallel loop, on loopThreads() threads (the
    /// calling thread among them), and returns once every call has
    /// returned. False if the backend has no parallel loop.
    virtual bool parallelFor(LoopWork& work) {
        (void)work;
        return false;
    }
    /// The threads a parallel loop of this backend runs on, the calling
    /// thread included.
    virtual int loopThreads() const { return workers(); }

    /// future: as roundTrip, through the library's future of a callable's
    /// result (submit a callable returning a value, get() it); the harness
    /// times a roundTrip() after each, for the comparison. False if the
    /// backend has no such future.
    virtual bool futureRoundTrip() { return false; }

    /// nested: `outer` tasks, each submitting an inner task to this same
    /// backend and blocking until it has run. May never return on a pool
    /// that cannot run work while all its threads wait: the harness runs it
    /// in a child process with a time limit. Returns the inner tasks run.
    virtual std::size_t nested(int outer) = 0;
};

/// How the harness makes a backend for a number of worker threads.
struct BackendKind {
    std::string name;
    /// Makes the backend with `threads` workers; a backend whose thread count
    /// is fixed by its library ignores it (and reports its own in workers()).
    std::unique_ptr<Backend> (*make)(int threads);
};

// Each backend file adds its kinds; the peers' files are compiled only when
// their library was found at configure time.
void addCrvHxBackends(std::vector<BackendKind>& kinds);
void addTbbBackend(std::vector<BackendKind>& kinds);
void addAsioBackend(std::vector<BackendKind>& kinds);
void addPoolBackend(std::vector<BackendKind>& kinds);

} // namespace CrvHxBench
