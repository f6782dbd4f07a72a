#pragma once

// Random acyclic dependency graphs of tasks spread over several queues, and
// the checks that every task of such a graph ran exactly once and never
// before its dependencies.
//
// Edges only go from an earlier task to a later one, so the graph has no
// cycle; every dependency is added before any task is handed to a queue.

#include <CrvHxDispatch.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "StressSupport.h"

namespace CrvHxStress {

namespace HX = Corvane::Halvern::Foundation;

/// Something a graph task throws that is not a std::exception.
struct NotAnException {
    int code;
};

/// One node. Its dependencies are fixed before the graph is scheduled and
/// read only afterwards, so they need no lock.
///
/// `payload` is a plain variable on purpose: it is written in main() and read
/// by the dependents' main() and by the host after its waits. Without the
/// happens-before edges the library promises (a dependency's finish before a
/// dependent's start, a task's end before a queue wait returns), the thread
/// sanitizer reports the read.
class GraphTask final : public HX::HXTask {
public:
    enum class Failure { None, StdException, Integer, Foreign };

    GraphTask(int index, Failure failure, std::atomic<long>& violations)
        : index(index), failure(failure), violations(violations) {}

    std::vector<GraphTask*> dependencies; // fixed before scheduling
    int payload = 0;                      // written by main() only
    std::atomic<int> runs{0};

    const int index;
    const Failure failure;

protected:
    void main() override {
        for (GraphTask* dependency : dependencies) {
            // A dependency must be Finished and must have published what it
            // wrote before this task starts.
            if (dependency->getTaskState() != HX::HXTaskState::Finished ||
                dependency->payload != dependency->index + 1) {
                violations.fetch_add(1);
            }
        }
        runs.fetch_add(1);
        payload = index + 1;
        switch (failure) {
        case Failure::None:
            return;
        case Failure::StdException:
            throw std::runtime_error("graph task " + std::to_string(index));
        case Failure::Integer:
            throw index;
        case Failure::Foreign:
            throw NotAnException{index};
        }
    }

private:
    std::atomic<long>& violations;
};

/// Where each task of a graph goes: one of the graph's own queues, or the
/// global queue of a class through dispatchAsync.
struct Placement {
    int queue = -1;                                          // index into Graph::queues, or -1
    HX::HXQualityOfService global = HX::HXQualityOfService::Normal; // when queue == -1
};

struct Graph {
    std::vector<std::shared_ptr<GraphTask>> tasks;
    std::vector<Placement> placements;
    std::vector<std::shared_ptr<HX::HXTaskQueue>> queues;
    std::atomic<long> violations{0};
    long edges = 0;
    long throwing = 0;
};

/// The queues of a graph: every class, one value outside the four classes,
/// worker counts from one to three.
inline void makeGraphQueues(Graph& graph) {
    const struct {
        std::int32_t qualityOfService;
        int workers;
    } layout[] = {{0, 2}, {1, 3}, {2, 2}, {3, 1}, {7, 2}};
    for (const auto& entry : layout) {
        graph.queues.push_back(
            HX::HXTaskQueue::createQueue(static_cast<HX::HXQualityOfService>(entry.qualityOfService), entry.workers));
    }
}

/// Builds `count` tasks with up to `maxEdges` dependencies each, mostly on
/// nearby earlier tasks and some on any earlier task. `throwPercent` of the
/// tasks throw from main(); `globalPercent` go to the global queues.
inline void buildGraph(Graph& graph, Random& random, int count, int maxEdges, unsigned throwPercent,
                       unsigned globalPercent) {
    graph.tasks.reserve(static_cast<std::size_t>(count));
    graph.placements.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        GraphTask::Failure failure = GraphTask::Failure::None;
        if (random.chance(throwPercent)) {
            failure = static_cast<GraphTask::Failure>(1 + random.below(3));
            ++graph.throwing;
        }
        auto task = std::make_shared<GraphTask>(i, failure, graph.violations);
        const int edges = i == 0 ? 0 : static_cast<int>(random.below(static_cast<std::uint64_t>(maxEdges) + 1));
        for (int e = 0; e < edges; ++e) {
            const int window = std::min(i, 256);
            const int target = random.chance(80) ? i - 1 - static_cast<int>(random.below(static_cast<std::uint64_t>(window)))
                                                 : static_cast<int>(random.below(static_cast<std::uint64_t>(i)));
            GraphTask* dependency = graph.tasks[static_cast<std::size_t>(target)].get();
            if (std::find(task->dependencies.begin(), task->dependencies.end(), dependency) != task->dependencies.end()) {
                continue;
            }
            // Nothing is scheduled yet, so every dependency is NotStarted and
            // the call must be accepted.
            if (!task->addDependency(graph.tasks[static_cast<std::size_t>(target)])) {
                graph.violations.fetch_add(1);
                continue;
            }
            task->dependencies.push_back(dependency);
            ++graph.edges;
        }
        Placement placement;
        if (random.chance(globalPercent)) {
            placement.global = static_cast<HX::HXQualityOfService>(random.below(4));
        } else {
            placement.queue = static_cast<int>(random.below(graph.queues.size()));
        }
        graph.tasks.push_back(std::move(task));
        graph.placements.push_back(placement);
    }
}

/// Hands every task to its queue in a random order (so most dependents are
/// listed before their dependencies), then waits for every queue. False if a
/// task was refused.
inline bool scheduleAndWait(Graph& graph, Random& random) {
    std::vector<std::size_t> order(graph.tasks.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    for (std::size_t i = order.size(); i > 1; --i) {
        std::swap(order[i - 1], order[static_cast<std::size_t>(random.below(i))]);
    }
    bool accepted = true;
    for (std::size_t i : order) {
        const Placement& placement = graph.placements[i];
        const std::shared_ptr<HX::HXTask> task = graph.tasks[i];
        if (placement.queue >= 0) {
            accepted = graph.queues[static_cast<std::size_t>(placement.queue)]->addTask(task) && accepted;
        } else {
            accepted = HX::dispatchAsync(task, placement.global) && accepted;
        }
    }
    // The waits come after every task is listed, and a listed task counts for
    // its queue until it has run: one wait per queue covers all of its tasks,
    // including those held back by dependencies in other queues.
    for (const auto& queue : graph.queues) {
        queue->waitTillFinished();
    }
    for (std::int32_t q = 0; q < 4; ++q) {
        HX::HXTaskQueue::getGlobalQueue(static_cast<HX::HXQualityOfService>(q))->waitTillFinished();
    }
    return accepted;
}

/// The per-task checks after the waits: each ran once, is Finished, and
/// published its payload to this thread. Returns the number of faults.
inline long countFaults(const Graph& graph) {
    long faults = 0;
    for (const auto& task : graph.tasks) {
        if (task->runs.load() != 1 || task->getTaskState() != HX::HXTaskState::Finished ||
            task->payload != task->index + 1) {
            ++faults;
        }
    }
    return faults;
}

} // namespace CrvHxStress
