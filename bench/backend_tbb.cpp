// oneTBB: a task_arena of T threads with a task_group for plain functions,
// a flow graph of continue_nodes for the dependency workloads, built and
// run inside the arena, and parallel_for for the parallel loops. The arena
// counts the thread that joins it (the harness thread, once it waits) among
// its T; no slot is reserved for it, so no more than T threads ever run the
// work.

#include <oneapi/tbb/flow_graph.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <atomic>
#include <deque>
#include <memory>

#include "BenchBackend.h"

namespace CrvHxBench {
namespace {

using Node = tbb::flow::continue_node<tbb::flow::continue_msg>;
using Message = tbb::flow::continue_msg;

class TbbBackend final : public Backend {
public:
    explicit TbbBackend(int threads) : arena(threads, 0), threads(threads) { arena.initialize(); }

    std::string name() const override { return "tbb"; }
    int workers() const override { return threads; }

    void beginBatch(std::size_t) override {}
    // From outside the arena (the harness thread, or several submitting
    // threads at once) a task is handed in with enqueue, which does not make
    // the caller join the arena; the task group then waits for all of them.
    void submitEmpty(std::size_t count) override {
        for (std::size_t i = 0; i < count; ++i) {
            arena.enqueue(group.defer([] {}));
        }
    }
    void endBatch() override {
        arena.execute([this] { group.wait(); });
    }
    // One submitting thread joins the arena and spawns into its own task
    // deque, from which the other threads steal: TBB's usual way. That
    // thread is one of the arena's T and runs tasks itself once it waits.
    void spawn(std::size_t count) override {
        arena.execute([this, count] {
            for (std::size_t i = 0; i < count; ++i) {
                group.run([] {});
            }
            group.wait();
        });
    }

    void roundTrip() override {
        Completion done;
        arena.enqueue([&done] { done.set(); });
        done.wait();
    }

    std::size_t fanOut(std::size_t count) override {
        std::atomic<std::size_t> ran{0};
        std::size_t seen = 0;
        arena.execute([&] {
            tbb::flow::graph graph;
            Node root(graph, [](const Message&) {});
            Node join(graph, [&](const Message&) { seen = ran.load(std::memory_order_acquire); });
            std::deque<Node> dependents;
            for (std::size_t i = 0; i < count; ++i) {
                dependents.emplace_back(graph, [&ran](const Message&) { ran.fetch_add(1, std::memory_order_release); });
                tbb::flow::make_edge(root, dependents.back());
                tbb::flow::make_edge(dependents.back(), join);
            }
            root.try_put(Message());
            graph.wait_for_all();
        });
        return seen;
    }

    std::size_t chain(std::size_t count) override {
        std::size_t counter = 0;
        arena.execute([&] {
            tbb::flow::graph graph;
            std::deque<Node> links;
            for (std::size_t i = 0; i < count; ++i) {
                links.emplace_back(graph, [&counter](const Message&) { ++counter; });
                if (i > 0) {
                    tbb::flow::make_edge(links[i - 1], links[i]);
                }
            }
            links.front().try_put(Message());
            graph.wait_for_all();
        });
        return counter;
    }

    void wavefront(Wavefront& grid) override {
        arena.execute([&] {
            const int size = grid.size;
            tbb::flow::graph graph;
            std::deque<Node> cells;
            for (int row = 0; row < size; ++row) {
                for (int column = 0; column < size; ++column) {
                    cells.emplace_back(graph, [&grid, row, column](const Message&) { grid.compute(row, column); });
                    if (row > 0) {
                        tbb::flow::make_edge(cells[static_cast<std::size_t>(row - 1) * size + column], cells.back());
                    }
                    if (column > 0) {
                        tbb::flow::make_edge(cells[static_cast<std::size_t>(row) * size + column - 1], cells.back());
                    }
                }
            }
            cells.front().try_put(Message());
            graph.wait_for_all();
        });
    }

    // The arena's T threads, the calling thread among them once it joins;
    // the default (auto) partitioner and a grain of 1, what a user gets
    // from parallel_for(first, last, body).
    bool parallelFor(LoopWork& work) override {
        arena.execute([&work] {
            tbb::parallel_for(std::size_t{0}, work.out.size(), [&work](std::size_t i) { work.at(i); });
        });
        return true;
    }

    // A task waiting for a nested task group runs other tasks meanwhile, so
    // this completes with every thread busy in an outer task.
    std::size_t nested(int outer) override {
        std::atomic<std::size_t> inner{0};
        arena.execute([&] {
            tbb::task_group outerGroup;
            for (int i = 0; i < outer; ++i) {
                outerGroup.run([&inner] {
                    tbb::task_group innerGroup;
                    innerGroup.run([&inner] { inner.fetch_add(1, std::memory_order_relaxed); });
                    innerGroup.wait();
                });
            }
            outerGroup.wait();
        });
        return inner.load();
    }

private:
    tbb::task_arena arena;
    const int threads;
    // Held by pointer: the group's destructor may throw, which would make
    // this class's destructor throwing too.
    std::unique_ptr<tbb::task_group> groupHolder = std::make_unique<tbb::task_group>();
    tbb::task_group& group = *groupHolder;
};

} // namespace

void addTbbBackend(std::vector<BackendKind>& kinds) {
    kinds.push_back({"tbb",
                     [](int threads) -> std::unique_ptr<Backend> { return std::make_unique<TbbBackend>(threads); }});
}

} // namespace CrvHxBench
