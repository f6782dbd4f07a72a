// CrvHxDispatch demo: what the library is for, in four short parts.
//
//   1. A wavefront: an edit-distance table cut into G x G tiles, each tile a
//      task that depends on its left and upper neighbours, run on a queue
//      made with createQueue and checked against a sequential run.
//   2. Quality of service: a background job on the global Idle queue while
//      interactive requests go to the global High queue.
//   3. dispatchSync from inside a task of the very queue it dispatches to,
//      which completes because the queue monitor steps in.
//   4. dispatchSafeShutdown, then a report.
//
// Usage: CrvHxDispatchDemo [GRID]
//   GRID  tiles per side of the wavefront, 2 to 64 (default 32); each tile is
//         512 x 512 cells, so the work grows with the square of GRID.
//
// Exit status: 0 when every check passed, 1 when one failed, 2 for a bad
// command line, 3 when the demo ran out of time (it never hangs).
//
// Only the public interface is used: <CrvHxDispatch.h>.

#include <CrvHxDispatch.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "DemoSupport.h"
#include "EditDistance.h"

using Corvane::Halvern::Foundation::dispatchAsync;
using Corvane::Halvern::Foundation::dispatchSafeShutdown;
using Corvane::Halvern::Foundation::dispatchSync;
using Corvane::Halvern::Foundation::HXQualityOfService;
using Corvane::Halvern::Foundation::HXTask;
using Corvane::Halvern::Foundation::HXTaskBlock;
using Corvane::Halvern::Foundation::HXTaskQueue;
using Corvane::Halvern::Foundation::HXTaskState;

using CrvHxDemo::Clock;
using CrvHxDemo::millisecondsSince;
using CrvHxDemo::ThreadLog;

namespace {

constexpr int kMinGrid = 2;
constexpr int kMaxGrid = 64;
constexpr int kDefaultGrid = 32;
constexpr int kTileSize = 512;
constexpr std::uint32_t kSequenceSeed = 20240611U;

// The whole demo takes a few seconds; this budget only matters if something
// is badly wrong (or the machine is badly overloaded).
constexpr std::chrono::seconds kTimeBudget{120};

// Names under which the tasks of each queue are logged, in report order.
const char* const kWavefrontQueue = "wavefront (createQueue, Normal)";
const char* const kHighQueue = "global High";
const char* const kIdleQueue = "global Idle";
const char* const kNormalQueue = "global Normal";

/// Thrown when the library refuses something the demo relies on; main()
/// reports it and still shuts down cleanly.
struct DemoFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void require(bool condition, const char* what) {
    if (!condition) {
        throw DemoFailure(what);
    }
}

/// Parses GRID: digits only, the whole argument, within the documented range.
std::optional<int> parseGrid(std::string_view text) {
    int value = 0;
    const char* const first = text.data();
    const char* const last = first + text.size();
    const auto [end, error] = std::from_chars(first, last, value);
    if (text.empty() || error != std::errc() || end != last || value < kMinGrid || value > kMaxGrid) {
        return std::nullopt;
    }
    return value;
}

void printUsage(std::FILE* out, const char* program) {
    std::fprintf(out,
                 "Usage: %s [GRID]\n"
                 "  GRID  tiles per side of the wavefront, %d to %d (default %d);\n"
                 "        each tile is %d x %d cells, so the work grows with GRID squared.\n",
                 program, kMinGrid, kMaxGrid, kDefaultGrid, kTileSize, kTileSize);
}

// ---------------------------------------------------------------------------
// The wavefront
// ---------------------------------------------------------------------------

/// One tile of the wavefront as a task. The queue starts it only once the
/// tasks it depends on (the tiles above and to the left) have finished, so
/// main() can read their edges without any lock.
///
/// The task refers to the table and the log by reference: runWavefront()
/// waits for the queue before either goes out of scope.
class TileTask final : public HXTask {
public:
    TileTask(CrvHxDemo::EditDistanceTiles& tiles, int row, int column, ThreadLog& log)
        : tiles(tiles), row(row), column(column), log(log) {}

protected:
    void main() override {
        tiles.computeTile(row, column);
        log.record(kWavefrontQueue);
    }

private:
    CrvHxDemo::EditDistanceTiles& tiles;
    const int row;
    const int column;
    ThreadLog& log;
};

/// Computes every tile as a task on `queue`. Returns once all tiles are
/// done; throws DemoFailure if the library refused a step.
void runWavefront(CrvHxDemo::EditDistanceTiles& tiles, HXTaskQueue& queue, ThreadLog& log) {
    const int grid = tiles.gridSize();

    // Build the whole graph before queueing anything: a dependency must be
    // added while it has not finished yet, and a task cannot gain
    // dependencies once it is in a queue. The vector keeps every task alive
    // until the end (a task does not keep its dependencies alive, and a
    // destroyed dependency would simply release its dependents).
    std::vector<std::shared_ptr<HXTask>> tasks;
    tasks.reserve(static_cast<std::size_t>(grid) * static_cast<std::size_t>(grid));
    for (int row = 0; row < grid; ++row) {
        for (int column = 0; column < grid; ++column) {
            auto task = std::make_shared<TileTask>(tiles, row, column, log);
            if (row > 0) {
                require(task->addDependency(tasks[static_cast<std::size_t>((row - 1) * grid + column)]),
                        "addDependency on the upper tile was refused");
            }
            if (column > 0) {
                require(task->addDependency(tasks.back()), "addDependency on the left tile was refused");
            }
            tasks.push_back(std::move(task));
        }
    }

    // Tile (0, 0) has no dependency and starts as soon as it is added; every
    // other tile is listed now and handed to a worker when its last
    // dependency finishes. Should the queue refuse a tile (it has no reason
    // to), adding stops there: the tiles queued so far depend only on each
    // other, so they all finish and the wait below still ends.
    bool allQueued = true;
    for (const std::shared_ptr<HXTask>& task : tasks) {
        if (!queue.addTask(task)) {
            allQueued = false;
            break;
        }
    }

    // The tasks use `tiles` and `log`, so this function must not return (or
    // throw) while one may still run. waitTillFinished() returns when
    // nothing is listed or running; everything the tasks wrote is then
    // visible here.
    queue.waitTillFinished();

    require(allQueued, "addTask refused a tile");
    for (const std::shared_ptr<HXTask>& task : tasks) {
        require(task->getTaskState() == HXTaskState::Finished, "a tile did not finish");
    }
}

/// The speed-up of running equal tiles diagonal by diagonal on `workers`
/// threads: the tiles of one anti-diagonal are independent of each other,
/// and each diagonal needs the one before it. A reference for the measured
/// value, which also pays for the hand-offs and unequal tile times.
double diagonalScheduleSpeedUp(int grid, int workers) {
    long steps = 0;
    for (int diagonal = 0; diagonal < 2 * grid - 1; ++diagonal) {
        const int tilesOnDiagonal = std::min({diagonal + 1, grid, 2 * grid - 1 - diagonal});
        steps += (tilesOnDiagonal + workers - 1) / workers;
    }
    return static_cast<double>(grid) * static_cast<double>(grid) / static_cast<double>(steps);
}

struct WavefrontOutcome {
    double sequentialMs = 0;
    double parallelMs = 0;
    bool passed = false;
};

WavefrontOutcome demonstrateWavefront(int grid, ThreadLog& log) {
    const std::size_t length = static_cast<std::size_t>(grid) * kTileSize;
    const CrvHxDemo::SequencePair pair = CrvHxDemo::makeSequencePair(length, kSequenceSeed);

    // One worker per hardware thread: the main thread only waits meanwhile.
    // The queue is made up front, as a program would keep one around, so its
    // thread start-up is not part of the measured time. It is released at
    // the end of this function: dropping the last reference stops its
    // monitor and joins its workers.
    const int hardwareThreads = static_cast<int>(std::thread::hardware_concurrency());
    const std::shared_ptr<HXTaskQueue> queue =
        HXTaskQueue::createQueue(HXQualityOfService::Normal, std::max(2, hardwareThreads));
    const int workers = queue->getConcurrencyCount();

    std::printf("1. Wavefront: edit distance of two %zu-letter sequences in %d x %d tiles of %d x %d cells\n", length,
                grid, grid, kTileSize, kTileSize);
    std::printf("   each tile is a task waiting for its left and upper neighbour (addDependency);\n"
                "   %d tasks on a queue of %d Normal workers\n",
                grid * grid, workers);

    WavefrontOutcome outcome;

    // The reference: the same tiles, in row-major order, on this thread.
    CrvHxDemo::EditDistanceTiles sequential(pair, grid, kTileSize);
    Clock::time_point start = Clock::now();
    CrvHxDemo::computeAllTilesSequentially(sequential);
    outcome.sequentialMs = millisecondsSince(start);

    // The same work as tasks; building the task graph is part of the time.
    CrvHxDemo::EditDistanceTiles parallel(pair, grid, kTileSize);
    start = Clock::now();
    runWavefront(parallel, *queue, log);
    outcome.parallelMs = millisecondsSince(start);

    const bool identical = parallel.sameEdgesAs(sequential);
    const bool plausible = sequential.distance() <= pair.edits;
    outcome.passed = identical && plausible;

    std::printf("   one thread  : %8.1f ms\n", outcome.sequentialMs);
    std::printf("   %2d workers  : %8.1f ms   speed-up %.2fx (diagonal by diagonal, equal tiles would give %.1fx)\n",
                workers, outcome.parallelMs, outcome.sequentialMs / outcome.parallelMs,
                diagonalScheduleSpeedUp(grid, workers));
    std::printf("   edit distance %u (B was made from A with %zu edits, so at most that: %s)\n", parallel.distance(),
                pair.edits, plausible ? "yes" : "NO");
    std::printf("   parallel result identical to the sequential one on every tile edge: %s\n\n",
                identical ? "yes" : "NO");
    return outcome;
}

// ---------------------------------------------------------------------------
// Quality of service
// ---------------------------------------------------------------------------

constexpr std::uint32_t kPrimeLimit = 5'000'000U;
constexpr std::uint32_t kPrimesBelowLimit = 348'513U; // known value of pi(5 000 000)
constexpr int kBackgroundChunks = 16;
constexpr int kInteractiveRequests = 20;

bool isPrime(std::uint32_t n) {
    if (n < 2U) {
        return false;
    }
    if (n % 2U == 0U) {
        return n == 2U;
    }
    for (std::uint32_t divisor = 3U; divisor <= n / divisor; divisor += 2U) {
        if (n % divisor == 0U) {
            return false;
        }
    }
    return true;
}

std::uint32_t countPrimes(std::uint32_t first, std::uint32_t last) {
    std::uint32_t count = 0;
    for (std::uint32_t n = first; n < last; ++n) {
        count += isPrime(n) ? 1U : 0U;
    }
    return count;
}

/// A small, checkable piece of interactive work: the FNV-1a hash of a text.
std::uint64_t fnv1a(const std::string& text) {
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char letter : text) {
        hash = (hash ^ static_cast<unsigned char>(letter)) * 1099511628211ULL;
    }
    return hash;
}

/// What the chunks of the background job share.
struct BackgroundJob {
    std::vector<std::uint32_t> partialCounts = std::vector<std::uint32_t>(kBackgroundChunks, 0U);
    std::atomic<int> chunksDone{0};
};

bool demonstrateQualityOfService(ThreadLog& log) {
    std::printf("2. Quality of service: a background job on Idle next to interactive work on High\n");

    // The background job: count the primes below kPrimeLimit in chunks, each
    // one a function dispatched to the global Idle queue. Fire-and-forget
    // work must not refer to this function's locals, so the chunks share
    // ownership of their results with it. Each chunk writes only its own
    // slot, so no lock is needed; the queue's waitTillFinished() makes the
    // slots visible here.
    const auto job = std::make_shared<BackgroundJob>();
    const Clock::time_point backgroundStart = Clock::now();
    for (int chunk = 0; chunk < kBackgroundChunks; ++chunk) {
        const auto first =
            static_cast<std::uint32_t>(static_cast<std::uint64_t>(kPrimeLimit) * chunk / kBackgroundChunks);
        const auto last =
            static_cast<std::uint32_t>(static_cast<std::uint64_t>(kPrimeLimit) * (chunk + 1) / kBackgroundChunks);
        require(dispatchAsync(
                    [job, chunk, first, last, &log] {
                        job->partialCounts[static_cast<std::size_t>(chunk)] = countPrimes(first, last);
                        log.record(kIdleQueue);
                        ++job->chunksDone;
                    },
                    HXQualityOfService::Idle),
                "dispatchAsync to Idle was refused");
    }

    // Meanwhile, interactive requests, paced like a user at 5 ms apart.
    // dispatchSync returns once the request has run on a High worker.
    const std::string document(64 * 1024, 'x');
    const std::uint64_t expectedHash = fnv1a(document);
    std::vector<double> latencies;
    bool hashesRight = true;
    int chunksDoneAtFirstAnswer = 0;
    for (int request = 0; request < kInteractiveRequests; ++request) {
        std::uint64_t hash = 0;
        const Clock::time_point sent = Clock::now();
        require(dispatchSync(
                    [&hash, &document, &log] {
                        hash = fnv1a(document);
                        log.record(kHighQueue);
                    },
                    HXQualityOfService::High),
                "dispatchSync to High was refused");
        latencies.push_back(millisecondsSince(sent));
        hashesRight = hashesRight && hash == expectedHash;
        if (request == 0) {
            chunksDoneAtFirstAnswer = job->chunksDone.load();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5)); // pacing only
    }
    const int chunksDoneAtLastAnswer = job->chunksDone.load();

    // The background job is ours to wait for; the library guarantees that
    // the queue becomes idle once its finite work is done.
    HXTaskQueue::getGlobalQueue(HXQualityOfService::Idle)->waitTillFinished();
    const double backgroundMs = millisecondsSince(backgroundStart);

    std::uint32_t primes = 0;
    for (const std::uint32_t count : job->partialCounts) {
        primes += count;
    }
    std::sort(latencies.begin(), latencies.end());
    const bool primesRight = primes == kPrimesBelowLimit;

    std::printf("   Idle: primes below %u counted in %d dispatchAsync chunks: %u (expected %u: %s), %.0f ms\n",
                kPrimeLimit, kBackgroundChunks, primes, kPrimesBelowLimit, primesRight ? "yes" : "NO", backgroundMs);
    std::printf("   High: %d dispatchSync requests meanwhile, round trip median %.2f ms, worst %.2f ms (%s);\n"
                "         background chunks done at the first answer: %d, at the last: %d (of %d)\n\n",
                kInteractiveRequests, latencies[latencies.size() / 2], latencies.back(),
                hashesRight ? "all answers right" : "WRONG ANSWERS", chunksDoneAtFirstAnswer, chunksDoneAtLastAnswer,
                kBackgroundChunks);
    return primesRight && hashesRight;
}

// ---------------------------------------------------------------------------
// dispatchSync from inside a task, rescued by the queue monitor
// ---------------------------------------------------------------------------

/// What one outer task saw.
struct NestedCall {
    int outerThread = 0;         // threadSerial() of the worker that ran the outer task
    int innerThread = 0;         // threadSerial() of the thread that ran the nested function
    bool allWorkersBusy = false; // every worker held an outer task at once
    bool dispatched = false;     // dispatchSync returned true
    double latencyMs = 0;        // how long dispatchSync blocked
};

bool demonstrateMonitor(ThreadLog& log) {
    std::printf("3. dispatchSync from inside a task of the same queue\n");

    HXTaskQueue* const normal = HXTaskQueue::getGlobalQueue(HXQualityOfService::Normal);
    const int workers = normal->getConcurrencyCount();

    // One outer task per worker. The gate holds each one until all of them
    // run, so every worker of the queue is taken (on a one-worker machine
    // that is simply the single worker). Then each calls dispatchSync back
    // onto the same queue and blocks: no worker is left to run the nested
    // functions, whose hand-offs sit in the blocked workers' mailboxes.
    CrvHxDemo::Gate gate(workers);
    std::vector<NestedCall> calls(static_cast<std::size_t>(workers));
    std::vector<std::shared_ptr<HXTask>> outerTasks;
    bool allOuterDispatched = true;
    for (NestedCall& call : calls) {
        // An HXTaskBlock is a task made from a function; dispatching it as a
        // task (rather than the bare function) lets us look at it afterwards.
        auto outer = std::make_shared<HXTaskBlock>([&call, &gate, &log] {
            log.record(kNormalQueue);
            call.outerThread = CrvHxDemo::threadSerial();
            call.allWorkersBusy = gate.arriveAndWait(std::chrono::seconds(10));
            const Clock::time_point sent = Clock::now();
            call.dispatched = dispatchSync(
                [&call, &log] {
                    log.record(kNormalQueue);
                    call.innerThread = CrvHxDemo::threadSerial();
                },
                HXQualityOfService::Normal);
            call.latencyMs = millisecondsSince(sent);
        });
        if (!dispatchAsync(outer, HXQualityOfService::Normal)) {
            allOuterDispatched = false; // the gate then times out: bounded
            break;
        }
        outerTasks.push_back(std::move(outer));
    }

    // The tasks use `calls` and `gate`: wait before leaving, also on failure.
    // Every outer task ends once its nested call has run, which the monitor
    // guarantees; so this wait ends too.
    normal->waitTillFinished();
    require(allOuterDispatched, "dispatchAsync to Normal was refused");
    for (const std::shared_ptr<HXTask>& outer : outerTasks) {
        require(outer->getTaskState() == HXTaskState::Finished, "an outer task did not finish");
    }

    std::set<int> workerThreads;
    bool allDispatched = true;
    bool gateFilled = true;
    for (const NestedCall& call : calls) {
        workerThreads.insert(call.outerThread);
        allDispatched = allDispatched && call.dispatched;
        gateFilled = gateFilled && call.allWorkersBusy;
    }
    const auto [fastest, slowest] = std::minmax_element(
        calls.begin(), calls.end(), [](const NestedCall& x, const NestedCall& y) { return x.latencyMs < y.latencyMs; });
    // With every worker blocked, the first nested function can only have run
    // on a thread that is none of the workers: the monitor's helper.
    const auto onHelper = std::count_if(calls.begin(), calls.end(), [&workerThreads](const NestedCall& call) {
        return workerThreads.count(call.innerThread) == 0;
    });

    const char* const plural = workers == 1 ? "" : "s";
    std::printf(
        "   the global Normal queue has %d worker%s; %d task%s took %s, then each called\n"
        "   dispatchSync(function, Normal): %s returned, after %.0f to %.0f ms; %ld ran on the monitor's helper\n",
        workers, plural, workers, plural, workers == 1 ? "it" : "all of them",
        allDispatched ? "all calls" : "NOT all calls", fastest->latencyMs, slowest->latencyMs,
        static_cast<long>(onHelper));
    if (!gateFilled) {
        std::printf(
            "   (the workers were not all busy at once within 10 s, so this run does not show the monitor)\n\n");
        return allDispatched;
    }
    std::printf("   -> every worker was blocked, so only the queue monitor's helper thread (within ~200 ms) could run "
                "a nested call\n\n");
    return allDispatched && onHelper >= 1;
}

// ---------------------------------------------------------------------------
// The report
// ---------------------------------------------------------------------------

void printReport(const ThreadLog& log, double wallMs, const WavefrontOutcome& wavefront) {
    std::printf("Report\n");
    std::printf("   %-34s %6s %8s\n", "queue", "tasks", "threads");
    const auto entries = log.snapshot();
    for (const char* name : {kWavefrontQueue, kHighQueue, kIdleQueue, kNormalQueue}) {
        const auto found = entries.find(name);
        const int tasks = found == entries.end() ? 0 : found->second.tasks;
        const std::size_t threads = found == entries.end() ? 0 : found->second.threads.size();
        std::printf("   %-34s %6d %8zu\n", name, tasks, threads);
    }
    std::printf("   distinct threads that ran tasks: %zu\n", log.distinctThreads());
    if (wavefront.parallelMs > 0) {
        std::printf("   wavefront: %.1f ms on one thread, %.1f ms as tasks: speed-up %.2fx\n", wavefront.sequentialMs,
                    wavefront.parallelMs, wavefront.sequentialMs / wavefront.parallelMs);
    }
    std::printf("   wall time: %.0f ms\n", wallMs);
}

} // namespace

int main(int argc, char* argv[]) {
    const char* const program = argc > 0 ? argv[0] : "CrvHxDispatchDemo";
    int grid = kDefaultGrid;
    if (argc > 2) {
        printUsage(stderr, program);
        return 2;
    }
    if (argc == 2) {
        const std::string_view argument(argv[1]);
        if (argument == "-h" || argument == "--help") {
            printUsage(stdout, program);
            return 0;
        }
        const std::optional<int> parsed = parseGrid(argument);
        if (!parsed) {
            std::fprintf(stderr, "%s: GRID must be a whole number from %d to %d, not \"%s\"\n", program, kMinGrid,
                         kMaxGrid, argv[1]);
            printUsage(stderr, program);
            return 2;
        }
        grid = *parsed;
    }

    const Clock::time_point start = Clock::now();
    CrvHxDemo::Watchdog watchdog(kTimeBudget);
    ThreadLog log;
    WavefrontOutcome wavefront;
    bool passed = true;

    std::printf("CrvHxDispatch %s demo, %u hardware threads\n\n", CRVHX_VERSION_STRING,
                std::thread::hardware_concurrency());
    try {
        watchdog.enter("wavefront");
        wavefront = demonstrateWavefront(grid, log);
        passed = wavefront.passed && passed;

        watchdog.enter("quality of service");
        passed = demonstrateQualityOfService(log) && passed;

        watchdog.enter("dispatchSync inside a task");
        passed = demonstrateMonitor(log) && passed;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "demo: %s\n", error.what());
        passed = false;
    }

    // Waits until every queue is idle, then releases the global queues and
    // their threads. Done on the failure path too, so the process never ends
    // with work still running.
    watchdog.enter("dispatchSafeShutdown");
    const Clock::time_point shutdownStart = Clock::now();
    dispatchSafeShutdown();
    std::printf("4. dispatchSafeShutdown: all queues idle and released in %.1f ms\n\n",
                millisecondsSince(shutdownStart));

    printReport(log, millisecondsSince(start), wavefront);
    std::printf("\nResult: %s\n", passed ? "all checks passed" : "A CHECK FAILED");
    return passed ? 0 : 1;
}
