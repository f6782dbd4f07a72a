// CrvHxBench: CrvHxDispatch beside the libraries a user would pick instead,
// in one run, on the same workloads and the same number of worker threads.
//
// For each thread count T the harness makes every backend once (all stay
// alive, idle, for the whole group), then runs each case (a workload at one
// size) for the given number of repetitions. Within a repetition every
// backend runs once, in an order that rotates from one repetition to the
// next, so noise on the machine falls on all of them alike. Each run is one
// CSV row; scripts/bench.sh and bench/report.py turn them into medians,
// ratios, a Markdown table and a plot.
//
// The nested workload can deadlock a pool by design; it runs in a child
// process (this program again, with --child-nested) that is killed after a
// time limit and then reported as "deadlock".
//
// Usage: CrvHxBench [--quick] [--reps N] [--threads 1,4,14] [--workloads a,b]
//                   [--backends a,b] [--out FILE] [--nested-timeout SECONDS]
//                   [--case-timeout SECONDS]

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchBackend.h"

// Control starts in main, which either becomes the nested child or parses the options, opens the
// CSV file, calibrates the cell work and calls Harness::runGroup once for each thread count.
// runGroup owns the backends of one group and hands them one at a time to measure, which checks
// each result that can be checked against a serial reference or a count and writes rows through
// Results. The Watchdog's thread shares only its mutex-guarded deadline with the harness thread,
// so measure has to arm and disarm it in pairs. The nested workload goes round that pair through
// runNestedChild, which has its own time limit. The exit code tells the outcome: 0 for a good run,
// 1 for wrong results, 2 for a start that failed and 3 for a hang.
extern char** environ;

namespace CrvHxBench {
namespace {

using Clock = std::chrono::steady_clock;

// Based on the steady clock, so a change of the system time during a run can't distort or reverse
// a measurement.
double nanosecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// Empty parts are dropped, so "1,,4" gives "1" and "4", and an empty text gives an empty list,
// which the filters in Options read as no filter.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::stringstream stream(text);
    for (std::string part; std::getline(stream, part, separator);) {
        if (!part.empty()) {
            parts.push_back(part);
        }
    }
    return parts;
}

// The order here is the order of the slots while the rotation is 0. The nested child builds the
// same list from the same program, so a name picked by the parent is found there too.
std::vector<BackendKind> allKinds() {
    std::vector<BackendKind> kinds;
    addCrvHxBackends(kinds);
#ifdef CRVHX_BENCH_WITH_TBB
    addTbbBackend(kinds);
#endif
#ifdef CRVHX_BENCH_WITH_ASIO
    addAsioBackend(kinds);
#endif
    addPoolBackend(kinds);
    return kinds;
}

// Each name is added with a leading space, so the text can be printed straight after a colon. main
// tests the first character to see whether anything was skipped and steps over that space with +
// 1. The string is static because the returned pointer has to stay valid after the call.
const char* skippedPeers() {
    static const std::string text = [] {
        std::string skipped;
#ifndef CRVHX_BENCH_WITH_TBB
        skipped += " tbb";
#endif
#ifndef CRVHX_BENCH_WITH_ASIO
        skipped += " asio";
#endif
        return skipped;
    }();
    return text.c_str();
}

// Empty workloads or backends mean that nothing is filtered out. An empty threads list exists only
// until parse replaces it with a default.
struct Options {
    bool quick = false;
    int repetitions = 5;
    std::vector<int> threads;
    std::vector<std::string> workloads;
    std::vector<std::string> backends;
    std::string out = "bench-results.csv";
    double nestedTimeout = 10.0;
    double caseTimeout = 300.0;
    std::string command; // as typed, for the results
};

// One case: a workload at one size.
struct Case {
    std::string workload;
    std::size_t size;
};

// The cases run in the order they are added here. A workload name that matches none of them
// selects nothing and raises no error.
std::vector<Case> casesFor(const Options& options) {
    const bool q = options.quick;
    std::vector<Case> cases;
    auto add = [&](const std::string& workload, std::vector<std::size_t> full, std::vector<std::size_t> quick) {
        if (!options.workloads.empty() &&
            std::find(options.workloads.begin(), options.workloads.end(), workload) == options.workloads.end()) {
            return;
        }
        for (std::size_t size : q ? quick : full) {
            cases.push_back({workload, size});
        }
    };
    add("spawn", {10000, 100000, 1000000}, {10000});
    add("multispawn", {10000, 100000, 1000000}, {10000});
    add("sync", {2000}, {200}); // size: round trips per repetition
    add("future", {2000}, {200}); // size: round trips per repetition
    add("pfor-light", {10000, 100000, 1000000}, {10000}); // size: indices per loop
    add("pfor-heavy", {1000, 10000}, {1000});
    add("fanout", {1000, 10000, 100000}, {1000});
    add("chain", {10000, 100000}, {10000});
    add("wavefront", {64, 256}, {64});
    // The 0 is a placeholder that is never measured: measure passes the real number of outer tasks
    // to Results::row in its place.
    add("nested", {0}, {0}); // size: 2 x the backend's workers, set per backend
    return cases;
}

// ---------------------------------------------------------------------------
// Results

class Results {
public:
    // Opening the file truncates earlier results at that path. A failure ends the program here,
    // before any time is spent on measuring.
    explicit Results(const std::string& path) : file(path) {
        if (!file) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            std::exit(2);
        }
    }
    // These lines stand before the header and, for the closing load average, after the last row,
    // so a reader of the CSV has to accept them at either end.
    void comment(const std::string& key, const std::string& value) {
        std::lock_guard<std::mutex> lock(mutex);
        file << "# " << key << '=' << value << '\n';
    }
    void header() {
        std::lock_guard<std::mutex> lock(mutex);
        file << "workload,size,threads,backend,workers,rep,slot,metric,value,status\n";
    }
    // The size is passed apart from the case because the nested case only learns it from the
    // child; the other workloads pass c.size.
    void row(const Case& c, std::size_t size, int threads, const std::string& backend, int workers, int rep,
             int slot, const std::string& metric, double value, const std::string& status) {
        std::lock_guard<std::mutex> lock(mutex);
        char number[64];
        std::snprintf(number, sizeof number, "%.1f", value);
        file << c.workload << ',' << size << ',' << threads << ',' << backend << ',' << workers << ',' << rep << ','
             << slot << ',' << metric << ',' << number << ',' << status << '\n';
        // Flushed row by row because the watchdog leaves through _exit, which runs no destructors
        // and would lose whatever the stream still held.
        file.flush();
    }

private:
    std::mutex mutex;
    std::ofstream file;
};

// A measurement that runs past the case limit means a hang in a backend
// (the nested case has its own child-process limit): the run stops with a
// message naming the case instead of blocking for ever.
class Watchdog {
public:
    explicit Watchdog(double limitSeconds) : limit(limitSeconds) {
        // Started in the constructor's body, when the mutex, deadline and flag that watch() uses
        // are already constructed.
        thread = std::thread([this] { watch(); });
        thread.detach();
    }
    // Arming again replaces the label and the deadline, so the limit counts from the latest call.
    // The limit covers a whole measurement, including its untimed preparation, and not a single
    // round trip or loop.
    void arm(std::string what) {
        std::lock_guard<std::mutex> lock(mutex);
        current = std::move(what);
        deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit));
        armed = true;
    }
    // Has to be reached on each way out of an armed measurement. The nested case doesn't arm, so a
    // deadline left over from an earlier case could end the run while a child is still within its
    // own limit.
    void disarm() {
        std::lock_guard<std::mutex> lock(mutex);
        armed = false;
    }

private:
    void watch() {
        for (;;) {
            // The deadline is polled, so a hang is noticed up to about 200 ms late. In return arm
            // and disarm only take a mutex and have no thread to wake.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            std::lock_guard<std::mutex> lock(mutex);
            // Checked under the mutex, so the label that is printed belongs to the deadline that
            // passed.
            if (armed && Clock::now() > deadline) {
                std::fprintf(stderr, "HANG: %s did not finish within %.0f s; stopping the run\n", current.c_str(),
                             limit);
                std::fflush(stderr);
                // A normal exit would run static destructors while the hung backend's threads
                // still exist, and could block in turn. _exit leaves at once with code 3.
                _exit(3);
            }
        }
    }
    const double limit;
    std::mutex mutex;
    std::string current;
    // Meaningful only while armed is true.
    Clock::time_point deadline;
    bool armed = false;
    std::thread thread;
};

// ---------------------------------------------------------------------------
// Nested, in a child process

// Child side: make the backend, time the nested workload, print the result,
// leave without any teardown (a pool that deadlocked never gets here; one
// that did not is simply dropped with the process).
[[noreturn]] void childNested(const std::string& backendName, int threads) {
    for (const BackendKind& kind : allKinds()) {
        if (kind.name == backendName) {
            std::unique_ptr<Backend> backend = kind.make(threads);
            // Twice as many outer tasks as workers, so that every worker can be held by an outer
            // task waiting for its inner one. With 4 workers there are 8 outer tasks, and 8 inner
            // tasks are expected to run.
            const int outer = 2 * backend->workers();
            const auto start = Clock::now();
            const std::size_t inner = backend->nested(outer);
            const double elapsed = nanosecondsSince(start);
            // The parent reads this line with the matching sscanf in runNestedChild, so the two
            // formats have to change together.
            std::printf("ok %.1f %zu %d\n", elapsed, inner, outer);
            // stdout is a pipe here and therefore buffered, and _exit doesn't flush stdio. Without
            // this call the parent would read nothing and report an error.
            std::fflush(stdout);
            _exit(0);
        }
    }
    // Doesn't match the parent's format, so an unknown backend name comes out as "error".
    std::printf("unknown\n");
    std::fflush(stdout);
    _exit(1);
}

// nanoseconds and outer stay 0 when the child reported nothing, as after a deadlock. measure takes
// outer == 0 as the sign to work out the count itself.
struct NestedOutcome {
    std::string status; // ok, deadlock, wrong, error
    double nanoseconds = 0;
    int outer = 0;
};

// posix_spawn doesn't search PATH, so the child needs a real path, which argv[0] need not be. It
// serves only as the fallback when the link can't be read.
std::string selfPath(const char* argv0) {
    char buffer[4096];
    // readlink writes no terminating null, so one byte is kept back for the one added below.
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length > 0) {
        buffer[length] = '\0';
        return buffer;
    }
    return argv0;
}

// Starts this program again, collects its output until the pipe closes or the time is up, and
// judges by the text alone. A closed pipe means the child finished or died; an open one at the
// deadline means it is stuck.
NestedOutcome runNestedChild(const std::string& program, const std::string& backend, int threads, double timeout) {
    NestedOutcome outcome;
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) {
        outcome.status = "error";
        return outcome;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // These actions run in the child before the program starts: its stdout becomes the pipe's
    // write end, and it gives up the read end, which belongs to the parent.
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    const std::string threadText = std::to_string(threads);
    // The array holds pointers into program, backend and threadText, which have to live until
    // posix_spawn returns. The closing null ends the list. The casts are there because the call
    // takes char* although it doesn't change the strings.
    std::vector<char*> arguments = {const_cast<char*>(program.c_str()), const_cast<char*>("--child-nested"),
                                    const_cast<char*>(backend.c_str()), const_cast<char*>(threadText.c_str()),
                                    nullptr};
    pid_t child = -1;
    const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, arguments.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to drop its own copy of the write end. While it stayed open, read would never
    // see the end of the stream, and a child that finished would look like a deadlock.
    close(pipeEnds[1]);
    if (spawned != 0) {
        close(pipeEnds[0]);
        outcome.status = "error";
        return outcome;
    }

    std::string output;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
    bool closed = false;
    while (!closed) {
        // Worked out afresh on each pass, so output that arrives in pieces can't stretch the
        // limit. A rest of less than a millisecond is cut to 0 and ends the wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            break;
        }
        pollfd watch{pipeEnds[0], POLLIN, 0};
        // A timeout (0) and an interrupted call (-1) both go back to the loop's head, where the
        // deadline decides whether to go on.
        if (poll(&watch, 1, static_cast<int>(left)) > 0) {
            char buffer[256];
            const ssize_t got = read(pipeEnds[0], buffer, sizeof buffer);
            // 0 is the end of the stream, which comes once the child has exited and its write end
            // is gone. A read error ends the loop in the same way.
            if (got <= 0) {
                closed = true;
            } else {
                output.append(buffer, static_cast<std::size_t>(got));
            }
        }
    }
    close(pipeEnds[0]);
    int status = 0;
    if (!closed) {
        // Still running at the limit: the child's pool is stuck. It is
        // this harness's own child, ended by its id.
        kill(child, SIGKILL);
        // Collects the killed child, so that it doesn't stay behind as a zombie for the rest of
        // the run.
        waitpid(child, &status, 0);
        outcome.status = "deadlock";
        return outcome;
    }
    waitpid(child, &status, 0);
    std::size_t inner = 0;
    // All three fields have to be read. "ok 51234.0 8 8" gives "ok", "ok 51234.0 7 8" gives
    // "wrong" because an inner task was lost, and the empty output of a child that crashed gives
    // "error".
    if (std::sscanf(output.c_str(), "ok %lf %zu %d", &outcome.nanoseconds, &inner, &outcome.outer) == 3) {
        outcome.status = inner == static_cast<std::size_t>(outcome.outer) ? "ok" : "wrong";
    } else {
        outcome.status = "error";
    }
    return outcome;
}

// ---------------------------------------------------------------------------
// The run

struct Harness {
    // main fills this struct with a braced list, so the order of the fields matters there.
    Options options;
    std::string program;
    Results& results;
    Watchdog& watchdog;
    // Set by main before the first group and constant from then on. The cached results below were
    // computed with it but are looked up by size, and for loops also by body, so a later change
    // would make them stale.
    std::uint32_t cellIterations = 0;
    std::vector<std::pair<int, std::uint64_t>> corners; // wavefront size -> expected corner
    int failures = 0;

    // The serial result of a parallel loop, by body and size.
    std::vector<std::pair<std::pair<bool, std::size_t>, std::vector<std::uint64_t>>> loopResults;

    // Computed on first use and kept for all later backends, repetitions and thread counts. The
    // reference points into loopResults and can dangle as soon as another entry is added, so don't
    // hold it across a second call with a new body or size.
    const std::vector<std::uint64_t>& expectedLoop(bool heavy, std::size_t size) {
        for (const auto& known : loopResults) {
            if (known.first == std::make_pair(heavy, size)) {
                return known.second;
            }
        }
        LoopWork serial{heavy, cellIterations, std::vector<std::uint64_t>(size)};
        for (std::size_t i = 0; i < size; ++i) {
            serial.at(i);
        }
        loopResults.emplace_back(std::make_pair(heavy, size), std::move(serial.out));
        return loopResults.back().second;
    }

    // Loops timed per measurement: enough for a stable median, about 20 ms
    // of work in all, at least 10.
    static int loopsFor(bool heavy, std::size_t size) {
        // Assumes about 1000 ns for a heavy index and 2 ns for a light one. 10000 light indices
        // make 20000 ns a loop and so 1000 loops, 1000 heavy ones make 1 ms and 20 loops, and
        // 10000 heavy ones would give 2, which the clamp raises to 10.
        const double perLoopNs = static_cast<double>(size) * (heavy ? 1000.0 : 2.0);
        return static_cast<int>(std::clamp(2e7 / perLoopNs, 10.0, 1000.0));
    }

    // Returns a copy, so unlike expectedLoop the result stays valid when the cache grows.
    std::uint64_t expectedCorner(int size) {
        for (const auto& known : corners) {
            if (known.first == size) {
                return known.second;
            }
        }
        corners.emplace_back(size, serialCorner(size, cellIterations));
        return corners.back().second;
    }

    // The run goes on after a wrong result. The count only turns main's exit code into 1 at the
    // end.
    void wrong(const std::string& what) {
        ++failures;
        std::fprintf(stderr, "WRONG RESULT: %s\n", what.c_str());
    }

    // Runs one case once on one backend and writes its rows.
    void measure(const Case& c, int threads, Backend& backend, int rep, int slot,
                 std::vector<std::string>& deadlocked) {
        const std::string name = backend.name();
        const int workers = backend.workers();
        const std::string label = c.workload + " " + std::to_string(c.size) + " T=" + std::to_string(threads) + " " + name;
        if (c.workload == "nested") {
            if (std::find(deadlocked.begin(), deadlocked.end(), name) != deadlocked.end()) {
                return; // deadlocked already at this T: it does so every time
            }
            const NestedOutcome outcome = runNestedChild(program, name, threads, options.nestedTimeout);
            // A deadlocked or failed child reports no count, so the size is rebuilt with the
            // child's own formula, 2 x workers. The rows of one backend then keep the same size
            // whatever the outcome.
            const std::size_t outer = outcome.outer > 0 ? static_cast<std::size_t>(outcome.outer)
                                                        : static_cast<std::size_t>(2 * workers);
            // A deadlock is written with a time of 0.0, so the status column has to be looked at
            // before the value.
            results.row(c, outer, threads, name, workers, rep, slot, "total_ns", outcome.nanoseconds, outcome.status);
            if (outcome.status == "deadlock") {
                deadlocked.push_back(name);
            } else if (outcome.status != "ok") {
                // A deadlock is an expected outcome of this workload and isn't counted as a
                // failure; "wrong" and "error" are.
                wrong(label + ": " + outcome.status);
            }
            return;
        }

        watchdog.arm(label);
        std::string status = "ok";
        if (c.workload == "spawn") {
            const auto start = Clock::now();
            backend.spawn(c.size);
            // The elapsed time is an argument and so is taken before row() runs, which keeps
            // writing the file out of the measurement.
            results.row(c, c.size, threads, name, workers, rep, slot, "total_ns", nanosecondsSince(start), status);
        } else if (c.workload == "multispawn") {
            constexpr int submitters = 8;
            std::atomic<int> ready{0};
            std::atomic<int> submitted{0};
            std::atomic<bool> go{false};
            backend.beginBatch(c.size);
            std::vector<std::thread> threadsSubmitting;
            for (int i = 0; i < submitters; ++i) {
                // The remainder goes to the first submitters one by one: 10 tasks over 8 threads
                // would be 2, 2, 1, 1, 1, 1, 1, 1. The shares always add up to c.size.
                const std::size_t share = c.size / submitters + (static_cast<std::size_t>(i) < c.size % submitters);
                threadsSubmitting.emplace_back([&, share] {
                    // Reported before the spin, so the clock starts only when all submitters are
                    // running and the cost of creating threads stays out of the time.
                    ready.fetch_add(1);
                    while (!go.load(std::memory_order_acquire)) {
                        std::this_thread::yield();
                    }
                    backend.submitEmpty(share);
                    submitted.fetch_add(1, std::memory_order_release);
                });
            }
            while (ready.load() < submitters) {
                std::this_thread::yield();
            }
            const auto start = Clock::now();
            // Releases the submitters together, after the start time is taken, so that their
            // submissions compete with one another from the first task on.
            go.store(true, std::memory_order_release);
            // Waiting for the queue before everything is submitted could
            // find it idle early: first every submitter is done.
            while (submitted.load(std::memory_order_acquire) < submitters) {
                std::this_thread::yield();
            }
            backend.endBatch();
            // Taken before the joins, so the end of the submitting threads isn't counted.
            const double elapsed = nanosecondsSince(start);
            for (std::thread& thread : threadsSubmitting) {
                thread.join();
            }
            results.row(c, c.size, threads, name, workers, rep, slot, "total_ns", elapsed, status);
        } else if (c.workload == "sync") {
            std::vector<double> latencies(c.size);
            for (double& latency : latencies) {
                const auto start = Clock::now();
                backend.roundTrip();
                latency = nanosecondsSince(start);
            }
            std::sort(latencies.begin(), latencies.end());
            // The upper of the two middle values when the count is even. For 2000 round trips the
            // median is index 1000 and the p99 below is index 1980 of the sorted latencies.
            const double median = latencies[latencies.size() / 2];
            const double p99 = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
            results.row(c, c.size, threads, name, workers, rep, slot, "median_ns", median, status);
            results.row(c, c.size, threads, name, workers, rep, slot, "p99_ns", p99, status);
        } else if (c.workload == "future") {
            // Each future round trip is followed by a sync round trip of the
            // same backend, timed apart: the two medians come from the same
            // threads in the same moments, so where the scheduler placed the
            // threads (which moves a round trip's latency by a factor of
            // three on this kind of machine) falls on both alike.
            std::vector<double> latencies(c.size);
            std::vector<double> syncLatencies(c.size);
            for (std::size_t i = 0; i < c.size; ++i) {
                auto start = Clock::now();
                const bool offered = backend.futureRoundTrip();
                latencies[i] = nanosecondsSince(start);
                if (!offered) {
                    // This return skips the disarm at the end of the function, so it has to be
                    // done here. The backend then leaves no row for this case.
                    watchdog.disarm();
                    return; // no future in this library
                }
                start = Clock::now();
                backend.roundTrip();
                syncLatencies[i] = nanosecondsSince(start);
            }
            std::sort(latencies.begin(), latencies.end());
            std::sort(syncLatencies.begin(), syncLatencies.end());
            const double median = latencies[latencies.size() / 2];
            const double p99 = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
            results.row(c, c.size, threads, name, workers, rep, slot, "median_ns", median, status);
            results.row(c, c.size, threads, name, workers, rep, slot, "p99_ns", p99, status);
            results.row(c, c.size, threads, name, workers, rep, slot, "sync_median_ns",
                        syncLatencies[syncLatencies.size() / 2], status);
        } else if (c.workload == "pfor-light" || c.workload == "pfor-heavy") {
            const bool heavy = c.workload == "pfor-heavy";
            LoopWork probe;
            // Called first on a default LoopWork, to learn whether the backend offers a loop
            // before the serial reference is computed for it.
            if (!backend.parallelFor(probe)) {
                watchdog.disarm();
                return; // no parallel loop in this library
            }
            const std::vector<std::uint64_t>& expected = expectedLoop(heavy, c.size);
            LoopWork work{heavy, cellIterations, std::vector<std::uint64_t>(c.size)};
            std::vector<double> times(static_cast<std::size_t>(loopsFor(heavy, c.size)));
            for (double& time : times) {
                // Cleared before each loop and outside the timed part. Otherwise an index skipped
                // this time would still hold the right value from the loop before and pass the
                // comparison.
                std::fill(work.out.begin(), work.out.end(), 0);
                const auto start = Clock::now();
                backend.parallelFor(work);
                time = nanosecondsSince(start);
                // Only the first wrong loop is reported and counted. The status then holds for
                // both rows of this measurement, since their times come from all its loops
                // together.
                if (work.out != expected && status == "ok") {
                    status = "wrong";
                    wrong(label + ": an index was skipped or computed wrongly");
                }
            }
            std::sort(times.begin(), times.end());
            const double median = times[times.size() / 2];
            // With the minimum of 10 loops this is index 9, the slowest one; with 20 loops it is
            // index 18.
            const double p90 = times[std::min(times.size() - 1, times.size() * 9 / 10)];
            // The loop's threads, the caller's included: what the peers'
            // thread counts compare with.
            const int loopThreads = backend.loopThreads();
            results.row(c, c.size, threads, name, loopThreads, rep, slot, "median_ns", median, status);
            results.row(c, c.size, threads, name, loopThreads, rep, slot, "p90_ns", p90, status);
        } else if (c.workload == "fanout") {
            const auto start = Clock::now();
            const std::size_t seen = backend.fanOut(c.size);
            const double elapsed = nanosecondsSince(start);
            // seen is what the join task read when it ran, so a smaller number means that it
            // started before some dependent had finished.
            if (seen != c.size) {
                status = "wrong";
                wrong(label + ": the join saw " + std::to_string(seen) + " dependents done");
            }
            results.row(c, c.size, threads, name, workers, rep, slot, "total_ns", elapsed, status);
        } else if (c.workload == "chain") {
            const auto start = Clock::now();
            // The links shown in the CrvHxDispatch and oneTBB backends raise a plain,
            // unsynchronised counter. The count comes out right only if the edges keep the links
            // strictly one after another.
            const std::size_t counted = backend.chain(c.size);
            const double elapsed = nanosecondsSince(start);
            if (counted != c.size) {
                status = "wrong";
                wrong(label + ": the chain counted " + std::to_string(counted));
            }
            results.row(c, c.size, threads, name, workers, rep, slot, "total_ns", elapsed, status);
        } else if (c.workload == "wavefront") {
            const int size = static_cast<int>(c.size);
            const std::uint64_t expected = expectedCorner(size);
            // A fresh grid for each run, built before the clock starts, so no cell can pass with a
            // value left by another backend.
            Wavefront grid(size, cellIterations);
            const auto start = Clock::now();
            backend.wavefront(grid);
            const double elapsed = nanosecondsSince(start);
            // Only the corner is compared. It lies at the end of the dependencies, so a cell
            // computed too early is expected to show up there.
            if (grid.corner() != expected) {
                status = "wrong";
                wrong(label + ": a cell ran before a neighbour it depends on");
            }
            results.row(c, c.size, threads, name, workers, rep, slot, "total_ns", elapsed, status);
        }
        watchdog.disarm();
    }

    // The backends belong to this call and are destroyed when it returns, so the threads of one
    // group don't run on into the next.
    void runGroup(int threads, const std::vector<BackendKind>& kinds) {
        std::vector<std::unique_ptr<Backend>> backends;
        for (const BackendKind& kind : kinds) {
            backends.push_back(kind.make(threads));
        }
        // Starts every thread and warms the allocators before anything
        // is recorded.
        for (auto& backend : backends) {
            backend->spawn(10000);
            backend->roundTrip();
        }
        const std::vector<Case> cases = casesFor(options);
        // Counts repetitions across all cases and isn't reset between them, so even with one
        // repetition per case the starting backend changes from case to case.
        int rotation = 0;
        for (const Case& c : cases) {
            std::fprintf(stderr, "T=%-3d %-10s %8zu ", threads, c.workload.c_str(), c.size);
            const auto caseStart = Clock::now();
            // Fresh for each case, so a deadlock spares the later repetitions at this thread count
            // while the next thread count tries the backend again.
            std::vector<std::string> deadlocked;
            for (int rep = 0; rep < options.repetitions; ++rep) {
                const std::size_t count = backends.size();
                for (std::size_t slot = 0; slot < count; ++slot) {
                    // With three backends and a rotation of 1, slots 0, 1 and 2 run backends 1, 2
                    // and 0. The slot goes into the row, so an effect of the position can be told
                    // from one of the backend.
                    Backend& backend = *backends[(slot + static_cast<std::size_t>(rotation)) % count];
                    measure(c, threads, backend, rep, static_cast<int>(slot), deadlocked);
                }
                ++rotation;
            }
            std::fprintf(stderr, "%6.1f s%s%s\n", nanosecondsSince(caseStart) / 1e9,
                         deadlocked.empty() ? "" : "  deadlock:", [&] {
                             // Static because the pointer returned from the lambda is read by
                             // fprintf after the lambda has ended.
                             static std::string text;
                             text.clear();
                             for (const std::string& name : deadlocked) {
                                 text += " " + name;
                             }
                             return text.c_str();
                         }());
        }
    }
};

Options parse(int argc, char** argv) {
    Options options;
    bool repsGiven = false;
    bool timeoutGiven = false;
    for (int i = 0; i < argc; ++i) {
        // The program's own path is replaced by a fixed name; the other arguments are joined with
        // spaces and not quoted.
        options.command += (i ? " " : "") + std::string(i == 0 ? "CrvHxBench" : argv[i]);
    }
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // Advances the loop's own index through the capture, so the value isn't read as an option
        // on the next pass. A missing value ends the program with code 2.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", argument.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (argument == "--quick") {
            options.quick = true;
        } else if (argument == "--reps") {
            // atoi gives 0 for text that isn't a number, and the maximum raises that, like a
            // negative count, to 1.
            options.repetitions = std::max(1, std::atoi(value().c_str()));
            repsGiven = true;
        } else if (argument == "--threads") {
            for (const std::string& part : split(value(), ',')) {
                options.threads.push_back(std::max(1, std::atoi(part.c_str())));
            }
        } else if (argument == "--workloads") {
            options.workloads = split(value(), ',');
        } else if (argument == "--backends") {
            options.backends = split(value(), ',');
        } else if (argument == "--out") {
            options.out = value();
        } else if (argument == "--nested-timeout") {
            options.nestedTimeout = std::atof(value().c_str());
            timeoutGiven = true;
        } else if (argument == "--case-timeout") {
            options.caseTimeout = std::atof(value().c_str());
        } else {
            std::fprintf(stderr,
                         "usage: CrvHxBench [--quick] [--reps N] [--threads 1,4,14] [--workloads a,b] "
                         "[--backends a,b] [--out FILE] [--nested-timeout S] [--case-timeout S]\n");
            std::exit(2);
        }
    }
    // Applied after all arguments are read, so an explicit --reps, --threads or --nested-timeout
    // wins whether it stands before or after --quick.
    if (options.quick) {
        if (!repsGiven) {
            options.repetitions = 1;
        }
        if (!timeoutGiven) {
            options.nestedTimeout = 3.0;
        }
        if (options.threads.empty()) {
            options.threads = {1, 2};
        }
    }
    if (options.threads.empty()) {
        const int hardware = static_cast<int>(std::thread::hardware_concurrency());
        // One less than the hardware threads leaves one for the harness thread.
        // hardware_concurrency may return 0 when it can't tell, and the maximum keeps the count at
        // 1 or more.
        options.threads = {1, 4, std::max(1, hardware - 1)};
        // With 5 hardware threads the list is 1, 4, 4 and becomes 1, 4, so the same group isn't
        // run twice in a row.
        options.threads.erase(std::unique(options.threads.begin(), options.threads.end()), options.threads.end());
    }
    return options;
}

// The machine's load average over the last minute: the suite runs on shared
// machines, and the results say how busy this one was.
std::string loadAverage() {
    std::ifstream load("/proc/loadavg");
    std::string oneMinute;
    load >> oneMinute;
    // A file that can't be read leaves the string empty and is reported as "?", so the run doesn't
    // depend on it.
    return oneMinute.empty() ? "?" : oneMinute;
}

std::string machineDescription() {
    std::string model;
    std::ifstream cpu("/proc/cpuinfo");
    for (std::string line; std::getline(cpu, line);) {
        if (line.rfind("model name", 0) == 0) {
            // Skips the colon and the space after it. The file repeats this line for each
            // processor, so the first match is enough; without a match the model stays empty.
            model = line.substr(line.find(':') + 2);
            break;
        }
    }
    utsname names{};
    uname(&names);
    return model + ", " + std::to_string(std::thread::hardware_concurrency()) + " hardware threads, " +
           names.sysname + " " + names.release;
}

} // namespace
} // namespace CrvHxBench

int main(int argc, char** argv) {
    using namespace CrvHxBench;
    // Has to come before parse, which would reject --child-nested as an unknown option.
    // childNested doesn't return, so the child never opens or truncates the results file.
    if (argc == 4 && std::strcmp(argv[1], "--child-nested") == 0) {
        childNested(argv[2], std::atoi(argv[3]));
    }
    const Options options = parse(argc, argv);

    std::vector<BackendKind> kinds;
    for (const BackendKind& kind : allKinds()) {
        if (options.backends.empty() ||
            std::find(options.backends.begin(), options.backends.end(), kind.name) != options.backends.end()) {
            // Copied, because the list being walked is a temporary that is gone after the loop.
            // Names in --backends that match nothing are ignored as long as at least one other
            // matches.
            kinds.push_back(kind);
        }
    }
    if (kinds.empty()) {
        std::fprintf(stderr, "no backend selected\n");
        return 2;
    }

    Results results(options.out);
    Watchdog watchdog(options.caseTimeout);
    // The harness copies the options but keeps references to results and watchdog, so both have to
    // be declared before it and outlive it.
    Harness harness{options, selfPath(argv[0]), results, watchdog, 0, {}, 0, {}};
    // Done once, before any backend exists, so no pool's threads disturb it and each backend and
    // thread count gets the same work per cell.
    harness.cellIterations = calibrateCellWork();
    const double cellNanoseconds = measureCellWork(harness.cellIterations);

    std::string names;
    for (const BackendKind& kind : kinds) {
        names += (names.empty() ? "" : " ") + kind.name;
    }
    char date[64];
    const std::time_t now = std::time(nullptr);
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    std::string threadList;
    for (int t : options.threads) {
        threadList += (threadList.empty() ? "" : ",") + std::to_string(t);
    }
    results.comment("command", options.command);
    results.comment("date", date);
    results.comment("machine", machineDescription());
    results.comment("backends", names);
    results.comment("skipped", skippedPeers()[0] ? std::string(skippedPeers() + 1) + " (not found at build time)" : "none");
    results.comment("threads", threadList);
    results.comment("repetitions", std::to_string(options.repetitions));
    results.comment("cell_iterations", std::to_string(harness.cellIterations));
    results.comment("cell_ns", std::to_string(cellNanoseconds));
    results.comment("load_start", loadAverage());
    results.header();

    std::fprintf(stderr, "backends: %s%s%s\n", names.c_str(), skippedPeers()[0] ? "; skipped (not found at build time):" : "",
                 skippedPeers());
    std::fprintf(stderr, "threads: %s, repetitions: %d, wavefront cell: %u iterations = %.0f ns\n",
                 threadList.c_str(), options.repetitions, harness.cellIterations, cellNanoseconds);

    for (int threads : options.threads) {
        harness.runGroup(threads, kinds);
    }
    // Written after the last group, so together with load_start it shows whether the load changed
    // during the run.
    results.comment("load_end", loadAverage());
    std::fprintf(stderr, "results: %s\n", options.out.c_str());
    if (harness.failures != 0) {
        std::fprintf(stderr, "%d wrong results\n", harness.failures);
        return 1;
    }
    return 0;
}
