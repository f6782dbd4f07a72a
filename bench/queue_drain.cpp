// Cost of draining one queue: N empty functions are added to a fresh queue of
// T workers, then the queue is waited for. The time from the first addTask to
// the return of waitTillFinished, divided by N, is the cost per task, adding
// included. A queue whose per-task cost grows with the number of tasks it
// holds (a list searched linearly, a wake-up per worker per task) shows it as
// a 1,000,000-task figure well above the 10,000-task one.
//
//   queue_drain [WORKERS...]     (default: 4 and hardware threads - 1)
//
// Each figure is the median of several runs; the minimum is printed beside
// it, and the median time spent in addTask alone after it (the rest is the
// workers catching up). Build it in Release: in a debug build it measures the
// debug build.

#include <CrvHxDispatch.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Corvane::Halvern::Foundation;

namespace {

struct Run {
    double perTask;   // ns per task, first addTask to the end of the wait
    double addPerTask; // ns per task spent in addTask alone
};

// One run of `tasks` empty functions on `workers`.
Run drainOnce(int workers, int tasks) {
    std::shared_ptr<HXTaskQueue> queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, workers);
    const std::function<void()> empty = [] {};
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < tasks; ++i) {
        if (!queue->addTask(empty)) {
            std::fprintf(stderr, "addTask refused a function\n");
            std::exit(1);
        }
    }
    const auto added = std::chrono::steady_clock::now();
    queue->waitTillFinished();
    const auto end = std::chrono::steady_clock::now();
    // Destroying the queue (joining its threads) is not part of the figure.
    queue.reset();
    const double total = std::chrono::duration<double, std::nano>(end - start).count();
    const double adding = std::chrono::duration<double, std::nano>(added - start).count();
    return {total / tasks, adding / tasks};
}

struct Figure {
    double median;
    double minimum;
    double addMedian;
};

double medianOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

Figure measure(int workers, int tasks, int runs) {
    std::vector<double> perTask;
    std::vector<double> addPerTask;
    for (int run = 0; run < runs; ++run) {
        const Run one = drainOnce(workers, tasks);
        perTask.push_back(one.perTask);
        addPerTask.push_back(one.addPerTask);
    }
    return {medianOf(perTask), *std::min_element(perTask.begin(), perTask.end()), medianOf(addPerTask)};
}

} // namespace

int main(int argc, char** argv) {
    const int hardware = static_cast<int>(std::thread::hardware_concurrency());
    std::vector<int> workerCounts;
    for (int i = 1; i < argc; ++i) {
        const int count = std::atoi(argv[i]);
        if (count < 1) {
            std::fprintf(stderr, "usage: %s [WORKERS...]  (each at least 1)\n", argv[0]);
            return 2;
        }
        workerCounts.push_back(count);
    }
    if (workerCounts.empty()) {
        workerCounts.push_back(4);
        const int rest = std::max(1, hardware - 1);
        if (rest != 4) {
            workerCounts.push_back(rest);
        }
    }

    struct Size {
        int tasks;
        int runs;
    };
    const Size sizes[] = {{10000, 15}, {1000000, 3}};

    std::printf("queue drain: empty functions added to one queue and waited for (%d hardware threads)\n", hardware);
    std::printf("%8s %10s %14s %14s %18s\n", "workers", "tasks", "ns/task med", "ns/task min", "of which adding");
    // A short warm-up, so the first figure does not pay for first-time
    // allocations of the process and the library.
    (void)drainOnce(workerCounts.front(), 10000);
    bool withinGoal = true;
    for (int workers : workerCounts) {
        std::vector<Figure> figures;
        for (const Size& size : sizes) {
            const Figure figure = measure(workers, size.tasks, size.runs);
            figures.push_back(figure);
            std::printf("%8d %10d %14.1f %14.1f %18.1f\n", workers, size.tasks, figure.median, figure.minimum,
                        figure.addMedian);
            std::fflush(stdout);
        }
        const double ratio = figures.back().median / figures.front().median;
        std::printf("%8d %10s ratio 1,000,000 / 10,000 = %.2f (goal: at most 1.50)\n", workers, "", ratio);
        withinGoal = withinGoal && ratio <= 1.5;
    }
    std::printf("%s\n", withinGoal ? "within the goal" : "outside the goal");
    dispatchSafeShutdown();
    return 0;
}
