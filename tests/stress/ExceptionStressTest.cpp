// Tasks that throw, mixed with tasks that depend on them: a throwing task
// still finishes, so its dependents run, its queue becomes idle and the
// process goes on, whichever thread ran it (a worker, a monitor helper, or a
// host calling run()).

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

#include "StressGraph.h"

using namespace CrvHxStress;
using namespace Corvane::Halvern::Foundation;

namespace {

constexpr int kGraphTasks = 5000;
constexpr long kRoundCap = 2000;

TEST(ExceptionStress, DependentsOfThrowingTasksStillRunAndQueuesBecomeIdle) {
    const std::uint64_t runSeed = seed();
    Random random(runSeed);
    Budget budget(kRoundCap);
    long tasks = 0;
    long thrown = 0;
    long hostRuns = 0;
    while (budget.nextRound()) {
        Graph graph;
        makeGraphQueues(graph);
        // One task in four throws; a third of those throw something that is
        // not a std::exception.
        buildGraph(graph, random, kGraphTasks, 3, 25, 10);

        // A few tasks with no dependencies are run by the host first: run()
        // hands the exception back, and the task is Finished all the same.
        for (int i = 0; i < 8; ++i) {
            GraphTask& task = *graph.tasks[static_cast<std::size_t>(random.below(graph.tasks.size()))];
            if (!task.dependencies.empty()) {
                continue;
            }
            bool threw = false;
            bool ran = false;
            try {
                ran = task.run();
            } catch (...) {
                threw = true;
            }
            // A task already run by an earlier pick is refused quietly.
            if (task.runs.load() == 1 && (ran || threw)) {
                ++hostRuns;
                EXPECT_EQ(threw, task.failure != GraphTask::Failure::None) << "run() must pass main()'s exception on";
                EXPECT_EQ(task.getTaskState(), HXTaskState::Finished);
            }
        }

        bool accepted = true;
        mustFinishWithin("throwing graph round", [&] {
            std::vector<std::size_t> order(graph.tasks.size());
            for (std::size_t i = 0; i < order.size(); ++i) {
                order[i] = i;
            }
            for (std::size_t i = order.size(); i > 1; --i) {
                std::swap(order[i - 1], order[static_cast<std::size_t>(random.below(i))]);
            }
            for (std::size_t i : order) {
                GraphTask& task = *graph.tasks[i];
                const Placement& placement = graph.placements[i];
                const bool ranAlready = task.runs.load() != 0;
                bool added = false;
                if (placement.queue >= 0) {
                    added = graph.queues[static_cast<std::size_t>(placement.queue)]->addTask(graph.tasks[i]);
                } else {
                    added = dispatchAsync(graph.tasks[i], placement.global);
                }
                // A task the host already ran is Finished and must be
                // refused; every other one is NotStarted and accepted.
                if (added == ranAlready) {
                    accepted = false;
                }
            }
            for (const auto& queue : graph.queues) {
                queue->waitTillFinished();
            }
            for (std::int32_t q = 0; q < 4; ++q) {
                HXTaskQueue::getGlobalQueue(static_cast<HXQualityOfService>(q))->waitTillFinished();
            }
        });
        ASSERT_TRUE(accepted) << "addTask accepted a finished task or refused a NotStarted one (seed " << runSeed << ")";
        ASSERT_EQ(graph.violations.load(), 0) << "a dependent of a task started too early (seed " << runSeed << ")";
        ASSERT_EQ(countFaults(graph), 0) << "a task did not run exactly once (seed " << runSeed << ")";
        tasks += static_cast<long>(graph.tasks.size());
        thrown += graph.throwing;
        graph.tasks.clear();
        mustFinishWithin("throwing graph teardown", [&] { graph.queues.clear(); });
    }
    std::ostringstream figures;
    figures << "throwing graphs: " << budget.rounds() << " rounds, " << tasks << " tasks, " << thrown
            << " of them threw, " << hostRuns << " run by the host (seed " << runSeed << ")";
    report(figures.str());
}

// A throwing function waited for with dispatchSync from inside a task of the
// same global queue: when every worker is blocked the monitor's helper runs
// it, and the exception must not end the helper's thread or the process.
TEST(ExceptionStress, ThrowingWorkRunByMonitorHelpersIsContained) {
    Budget budget(400);
    std::atomic<long> innerRuns{0};
    long outerRuns = 0;
    const int workers = HXTaskQueue::getGlobalQueue(HXQualityOfService::Low)->getConcurrencyCount();
    while (budget.nextRound()) {
        std::atomic<int> finished{0};
        std::atomic<int> refused{0};
        mustFinishWithin("throwing nested dispatch", [&] {
            std::vector<std::shared_ptr<HXTask>> outers;
            for (int i = 0; i < workers; ++i) {
                auto outer = std::make_shared<HXTaskBlock>([&innerRuns, &finished, &refused, i] {
                    const bool ok = dispatchSync(
                        [&innerRuns, i] {
                            innerRuns.fetch_add(1);
                            if (i % 2 == 0) {
                                throw std::runtime_error("inner");
                            }
                            throw i;
                        },
                        HXQualityOfService::Low);
                    if (!ok) {
                        refused.fetch_add(1);
                    }
                    finished.fetch_add(1);
                });
                outers.push_back(outer);
                ASSERT_TRUE(dispatchAsync(outers.back(), HXQualityOfService::Low));
            }
            for (const auto& outer : outers) {
                outer->waitTillFinished();
            }
            HXTaskQueue::getGlobalQueue(HXQualityOfService::Low)->waitTillFinished();
        });
        ASSERT_EQ(refused.load(), 0);
        ASSERT_EQ(finished.load(), workers);
        outerRuns += workers;
    }
    EXPECT_EQ(innerRuns.load(), outerRuns);
    std::ostringstream figures;
    figures << "throwing work under monitor helpers: " << budget.rounds() << " rounds, " << innerRuns.load()
            << " throwing inner functions on " << workers << " workers";
    report(figures.str());
    mustFinishWithin("final shutdown", [] { dispatchSafeShutdown(); });
}

} // namespace
