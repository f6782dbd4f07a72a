// Large random dependency graphs: 100,000 tasks over five queues of every
// class plus the global queues. Each task checks at its start that all of its
// dependencies have finished, and counts its runs.

#include <gtest/gtest.h>

#include <sstream>

#include "StressGraph.h"

using namespace CrvHxStress;

namespace {

constexpr int kGraphTasks = 100000;
constexpr long kRoundCap = 200;

TEST(DependencyGraphStress, EveryTaskRunsOnceAndOnlyAfterItsDependencies) {
    const std::uint64_t runSeed = seed();
    Random random(runSeed);
    Budget budget(kRoundCap);
    long tasks = 0;
    long edges = 0;
    while (budget.nextRound()) {
        Graph graph;
        makeGraphQueues(graph);
        buildGraph(graph, random, kGraphTasks, 3, 0, 10);
        bool accepted = false;
        mustFinishWithin("graph round", [&] { accepted = scheduleAndWait(graph, random); });
        ASSERT_TRUE(accepted) << "a NotStarted task was refused (seed " << runSeed << ")";
        ASSERT_EQ(graph.violations.load(), 0) << "a task started before a dependency finished (seed " << runSeed << ")";
        ASSERT_EQ(countFaults(graph), 0) << "a task did not run exactly once (seed " << runSeed << ")";
        tasks += static_cast<long>(graph.tasks.size());
        edges += graph.edges;
        // The queues go with the graph; the tasks go first, so no queue is
        // kept alive by a task.
        graph.tasks.clear();
        mustFinishWithin("graph teardown", [&] { graph.queues.clear(); });
    }
    std::ostringstream figures;
    figures << "dependency graphs: " << budget.rounds() << " rounds of " << kGraphTasks << " tasks, " << tasks
            << " tasks and " << edges << " edges in all (seed " << runSeed << ")";
    report(figures.str());
}

} // namespace
