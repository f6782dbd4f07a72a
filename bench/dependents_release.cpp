// How long one task takes to release many tasks that depend on it, when it
// finishes its run and when it is destroyed unrun. Each dependent strikes the
// task out and unregisters from the task's list of dependents during that
// one broadcast, so the whole release should cost time linear in the number
// of dependents: the time per dependent should stay about the same from
// 10,000 to 100,000 dependents.
//
// Usage: CrvHxBenchDependentsRelease [repetitions]   (default 5)
// Prints, per size and way, the best and the median time of the release
// alone (building the dependents is not timed) and the best time per
// dependent. Exits with status 1 if a dependent was not released.

#include <CrvHxDispatch.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

using namespace Corvane::Halvern::Foundation;

namespace {

enum class Release { Finish, Destroy };

const char* nameOf(Release way) { return way == Release::Finish ? "finished" : "destroyed"; }

// One measurement: `count` tasks depend on one task, which then releases
// them all. Returns the release time in nanoseconds.
double releaseOnce(std::size_t count, Release way) {
    const std::function<void()> nothing;
    auto dependency = std::make_shared<HXTaskBlock>(nothing);
    std::vector<std::shared_ptr<HXTask>> dependents;
    dependents.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        dependents.push_back(std::make_shared<HXTaskBlock>(nothing));
        if (!dependents.back()->addDependency(dependency)) {
            std::fprintf(stderr, "addDependency refused\n");
            std::exit(1);
        }
    }

    const auto start = std::chrono::steady_clock::now();
    if (way == Release::Finish) {
        dependency->run();
    } else {
        dependency.reset();
    }
    const auto end = std::chrono::steady_clock::now();

    // A dependent that was not released refuses to run.
    std::size_t held = 0;
    for (const auto& dependent : dependents) {
        held += dependent->run() ? 0 : 1;
    }
    if (held != 0) {
        std::fprintf(stderr, "%zu of %zu dependents were not released (%s)\n", held, count, nameOf(way));
        std::exit(1);
    }
    return std::chrono::duration<double, std::nano>(end - start).count();
}

} // namespace

int main(int argc, char** argv) {
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::printf("%-10s %-10s %12s %12s %14s\n", "dependents", "release", "best ms", "median ms", "best ns/dep");
    for (const std::size_t count : {std::size_t{10000}, std::size_t{100000}}) {
        for (const Release way : {Release::Finish, Release::Destroy}) {
            std::vector<double> times;
            for (int i = 0; i < repetitions; ++i) {
                times.push_back(releaseOnce(count, way));
            }
            std::sort(times.begin(), times.end());
            const double best = times.front();
            const double median = times[times.size() / 2];
            std::printf("%-10zu %-10s %12.3f %12.3f %14.1f\n", count, nameOf(way), best / 1e6, median / 1e6,
                        best / static_cast<double>(count));
        }
    }
    return 0;
}
