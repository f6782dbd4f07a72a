// Where the time of a dependency workload goes, phase by phase: the chain, the
// fan-out and the wavefront of the comparison benchmark, built and run the
// same way (the wavefront's cells do the same calibrated microsecond of
// work), with a clock read between the phases:
//
//   make     make_shared<HXTaskBlock> for every task
//   edges    every addDependency
//   add      every addTask (tasks that are ready at once start meanwhile)
//   run      from the last addTask to the return of the final wait
//   release  letting go of the tasks (the caller's references are the last)
//
// The comparison benchmark times the sum; this shows which part of it a
// change moved. Each phase is divided by the number of tasks (by the number
// of dependents for the fan-out, by the number of cells for the wavefront),
// in nanoseconds, and the median of the repetitions is printed (the first
// repetition is a warm-up and left out).
//
//   CrvHxBenchTaskPhases [WORKERS...]   (default: 1, 4 and hardware threads - 1)
//
// Build it in Release: in a debug build it measures the debug build.

#include <CrvHxDispatch.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "BenchBackend.h"

using namespace Corvane::Halvern::Foundation;

namespace {

using Clock = std::chrono::steady_clock;
using Block = std::shared_ptr<HXTaskBlock>;

constexpr std::size_t phaseCount = 5;
const char* const phaseNames[phaseCount] = {"make", "edges", "add", "run", "release"};
using Phases = std::array<double, phaseCount>; // nanoseconds per item

// The clock's readings at the start and after each phase.
using Marks = std::array<Clock::time_point, phaseCount + 1>;

Phases perItem(const Marks& marks, std::size_t count) {
    Phases phases{};
    for (std::size_t phase = 0; phase < phaseCount; ++phase) {
        phases[phase] = std::chrono::duration<double, std::nano>(marks[phase + 1] - marks[phase]).count() /
                        static_cast<double>(count);
    }
    return phases;
}

// The last three phases of a workload whose tasks are added in order and
// whose last task ends it: add them all, wait for the last, let go of them.
void addWaitAndRelease(HXTaskQueue& queue, std::vector<Block>& tasks, Marks& marks) {
    for (const Block& task : tasks) {
        queue.addTask(task);
    }
    marks[3] = Clock::now();
    tasks.back()->waitTillFinished();
    marks[4] = Clock::now();
    tasks.clear();
    marks[5] = Clock::now();
}

// N tasks, each depending on the previous one; the counter is plain, so a
// link that ran early would show as a wrong count.
Phases chain(HXTaskQueue& queue, std::size_t count) {
    std::size_t counter = 0;
    Marks marks;
    marks[0] = Clock::now();
    std::vector<Block> links;
    links.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        links.push_back(std::make_shared<HXTaskBlock>([&counter] { ++counter; }));
    }
    marks[1] = Clock::now();
    for (std::size_t i = 1; i < count; ++i) {
        links[i]->addDependency(links[i - 1]);
    }
    marks[2] = Clock::now();
    addWaitAndRelease(queue, links, marks);
    if (counter != count) {
        std::fprintf(stderr, "chain: %zu of %zu links counted\n", counter, count);
        std::exit(1);
    }
    return perItem(marks, count);
}

// One root, K dependents, one join; added join first, root last, as the
// comparison benchmark does, so nothing runs before the last addTask.
Phases fanOut(HXTaskQueue& queue, std::size_t count) {
    std::atomic<std::size_t> ran{0};
    std::size_t seen = 0;
    Marks marks;
    marks[0] = Clock::now();
    const Block root = std::make_shared<HXTaskBlock>([] {});
    const Block join = std::make_shared<HXTaskBlock>([&ran, &seen] { seen = ran.load(std::memory_order_acquire); });
    std::vector<Block> dependents;
    dependents.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        dependents.push_back(std::make_shared<HXTaskBlock>([&ran] { ran.fetch_add(1, std::memory_order_release); }));
    }
    marks[1] = Clock::now();
    for (const Block& dependent : dependents) {
        dependent->addDependency(root);
        join->addDependency(dependent);
    }
    marks[2] = Clock::now();
    queue.addTask(join);
    for (const Block& dependent : dependents) {
        queue.addTask(dependent);
    }
    queue.addTask(root);
    marks[3] = Clock::now();
    join->waitTillFinished();
    marks[4] = Clock::now();
    dependents.clear();
    marks[5] = Clock::now();
    if (seen != count) {
        std::fprintf(stderr, "fan-out: the join saw %zu of %zu dependents\n", seen, count);
        std::exit(1);
    }
    return perItem(marks, count);
}

// An M×M grid, each cell after its upper and left neighbours. The comparison
// benchmark makes each cell and its edges together; here all cells are made
// first and linked after, to time the two apart (the same objects and edges
// either way). A cell that ran early leaves a wrong corner.
Phases wavefront(HXTaskQueue& queue, int size, std::uint32_t iterations, std::uint64_t expectedCorner) {
    CrvHxBench::Wavefront grid(size, iterations);
    const std::size_t count = static_cast<std::size_t>(size) * size;
    Marks marks;
    marks[0] = Clock::now();
    std::vector<Block> cells;
    cells.reserve(count);
    for (int row = 0; row < size; ++row) {
        for (int column = 0; column < size; ++column) {
            cells.push_back(std::make_shared<HXTaskBlock>([&grid, row, column] { grid.compute(row, column); }));
        }
    }
    marks[1] = Clock::now();
    for (std::size_t cell = 0; cell < count; ++cell) {
        if (cell >= static_cast<std::size_t>(size)) {
            cells[cell]->addDependency(cells[cell - size]);
        }
        if (cell % size != 0) {
            cells[cell]->addDependency(cells[cell - 1]);
        }
    }
    marks[2] = Clock::now();
    addWaitAndRelease(queue, cells, marks);
    if (grid.corner() != expectedCorner) {
        std::fprintf(stderr, "wavefront %d: wrong corner, a cell ran before a neighbour\n", size);
        std::exit(1);
    }
    return perItem(marks, count);
}

Phases medianOf(std::vector<Phases>& runs) {
    Phases median{};
    for (std::size_t phase = 0; phase < phaseCount; ++phase) {
        std::vector<double> values;
        for (const Phases& run : runs) {
            values.push_back(run[phase]);
        }
        std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2),
                         values.end());
        median[phase] = values[values.size() / 2];
    }
    return median;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<int> workerCounts;
    for (int i = 1; i < argc; ++i) {
        const int workers = std::atoi(argv[i]);
        if (workers < 1) {
            std::fprintf(stderr, "usage: %s [WORKERS...]\n", argv[0]);
            return 2;
        }
        workerCounts.push_back(workers);
    }
    if (workerCounts.empty()) {
        const int hardware = static_cast<int>(std::thread::hardware_concurrency());
        workerCounts = {1, 4};
        if (hardware - 1 > 4) {
            workerCounts.push_back(hardware - 1);
        }
    }
    const std::uint32_t iterations = CrvHxBench::calibrateCellWork();
    std::printf("wavefront cell: %u iterations, %.0f ns\n", iterations, CrvHxBench::measureCellWork(iterations));
    enum class Kind { Chain, FanOut, Wavefront };
    struct Case {
        Kind kind;
        const char* name;
        std::size_t size;            // tasks; dependents; cells per side
        std::uint64_t corner = 0;    // the wavefront's expected corner
    };
    std::vector<Case> cases = {{Kind::Chain, "chain", 10000},         {Kind::Chain, "chain", 100000},
                               {Kind::FanOut, "fan-out", 10000},      {Kind::FanOut, "fan-out", 100000},
                               {Kind::Wavefront, "wavefront", 64},    {Kind::Wavefront, "wavefront", 256}};
    for (Case& c : cases) {
        if (c.kind == Kind::Wavefront) {
            c.corner = CrvHxBench::serialCorner(static_cast<int>(c.size), iterations);
        }
    }
    constexpr int repetitions = 7;
    std::printf("%-9s %8s %4s", "workload", "size", "T");
    for (const char* name : phaseNames) {
        std::printf(" %9s", name);
    }
    std::printf(" %9s   (ns per item, median of %d)\n", "total", repetitions - 1);
    for (const int workers : workerCounts) {
        const auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, workers);
        for (const Case& c : cases) {
            std::vector<Phases> runs;
            for (int repetition = 0; repetition < repetitions; ++repetition) {
                const Phases phases = c.kind == Kind::Chain    ? chain(*queue, c.size)
                                      : c.kind == Kind::FanOut ? fanOut(*queue, c.size)
                                                               : wavefront(*queue, static_cast<int>(c.size),
                                                                           iterations, c.corner);
                if (repetition > 0) {
                    runs.push_back(phases);
                }
            }
            const Phases median = medianOf(runs);
            double total = 0;
            std::printf("%-9s %8zu %4d", c.name, c.size, workers);
            for (const double value : median) {
                std::printf(" %9.0f", value);
                total += value;
            }
            std::printf(" %9.0f\n", total);
        }
    }
    return 0;
}
