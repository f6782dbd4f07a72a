// CrvHxDispatch, two ways: a queue of its own (createQueue with T workers)
// and the global queue of the Normal class through dispatchAsync and
// dispatchSync, whose worker count the library fixes from the hardware.
// The future round trip uses addFuture and dispatchFuture; the parallel
// loop (global queue only) uses parallelFor with the chunks it picks itself.
// The dependency workloads use HXTaskBlock and addDependency: every edge is
// recorded before any task is added to a queue, as the library requires.

#include <CrvHxDispatch.h>

#include <functional>
#include <memory>
#include <vector>

#include "BenchBackend.h"

using namespace Corvane::Halvern::Foundation;

namespace CrvHxBench {
namespace {

using Block = std::shared_ptr<HXTaskBlock>;

// Takes the function by value and moves it into the task, so a capturing lambda is converted to
// std::function once and not copied again here.
Block makeBlock(std::function<void()> function) { return std::make_shared<HXTaskBlock>(std::move(function)); }

// Both backends differ only in where a task goes and how the caller waits
// for the queue; the workloads are written once on top of those two.
class CrvHxBackend : public Backend {
public:
    // With a count of 3 this builds five tasks and six edges: three from the root to the
    // dependents and three from the dependents to the join, which then stores 3 in `seen`. A count
    // of 0 leaves the join without dependencies and returns 0.
    std::size_t fanOut(std::size_t count) override {
        std::atomic<std::size_t> ran{0};
        std::size_t seen = 0;
        Block root = makeBlock([] {});
        Block join = makeBlock([&ran, &seen] { seen = ran.load(std::memory_order_acquire); });
        std::vector<Block> dependents;
        dependents.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            dependents.push_back(makeBlock([&ran] { ran.fetch_add(1, std::memory_order_release); }));
            dependents.back()->addDependency(root);
            join->addDependency(dependents.back());
        }
        // The root goes in last, so for a non-zero count nothing can start while the rest is still
        // being added, and all dependents become ready together.
        add(join);
        for (const Block& dependent : dependents) {
            add(dependent);
        }
        add(root);
        // The join runs after every dependent, so once it has finished no task still uses the
        // locals captured by reference, and the plain `seen` can be read.
        join->waitTillFinished();
        return seen;
    }

    // The edges alone order the increments: for a count of 3, link 1 waits for link 0 and link 2
    // for link 1, giving 3. The first link may already run while later ones are being added, which
    // is fine because their edges exist by then.
    std::size_t chain(std::size_t count) override {
        std::size_t counter = 0;
        std::vector<Block> links;
        links.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            links.push_back(makeBlock([&counter] { ++counter; }));
            if (i > 0) {
                links.back()->addDependency(links[i - 1]);
            }
        }
        for (const Block& link : links) {
            add(link);
        }
        // The last link depends on all others through the chain, so waiting for it alone covers
        // every use of `counter`.
        links.back()->waitTillFinished();
        return counter;
    }

    // Cells are made row by row, so the upper and left neighbours are already in `cells` when
    // their edges are added. In a grid of size 4, cell (2, 1) has index 9 and depends on index 5
    // above and index 8 to the left.
    void wavefront(Wavefront& grid) override {
        const int size = grid.size;
        std::vector<Block> cells;
        cells.reserve(static_cast<std::size_t>(size) * size);
        for (int row = 0; row < size; ++row) {
            for (int column = 0; column < size; ++column) {
                cells.push_back(makeBlock([&grid, row, column] { grid.compute(row, column); }));
                if (row > 0) {
                    cells.back()->addDependency(cells[static_cast<std::size_t>(row - 1) * size + column]);
                }
                if (column > 0) {
                    cells.back()->addDependency(cells[static_cast<std::size_t>(row) * size + column - 1]);
                }
            }
        }
        for (const Block& cell : cells) {
            add(cell);
        }
        // The last cell is the bottom right corner, which depends on every other cell directly or
        // through neighbours, so its end means the whole grid is computed.
        cells.back()->waitTillFinished();
    }

protected:
    // The one step the dependency workloads leave to the subclass. It must not wait for the task,
    // since fanOut() adds the join before the tasks it depends on.
    virtual void add(const std::shared_ptr<HXTask>& task) = 0;
};

class CrvHxQueueBackend final : public CrvHxBackend {
public:
    explicit CrvHxQueueBackend(int threads)
        : queue(HXTaskQueue::createQueue(HXQualityOfService::Normal, threads)) {}

    std::string name() const override { return "crvhx-queue"; }
    int workers() const override { return queue->getConcurrencyCount(); }

    // Nothing to arm: endBatch() waits on the queue itself, so the total is not needed.
    void beginBatch(std::size_t) override {}
    void submitEmpty(std::size_t count) override {
        // Static, so the function object is built once and not per call; its initialisation is
        // thread-safe, which matters when several submitting threads arrive together.
        static const std::function<void()> empty = [] {};
        for (std::size_t i = 0; i < count; ++i) {
            queue->addTask(empty);
        }
    }
    void endBatch() override { queue->waitTillFinished(); }

    void roundTrip() override {
        Block task = makeBlock([] {});
        queue->addTask(task);
        task->waitTillFinished();
    }

    bool futureRoundTrip() override { return queue->addFuture([] { return 1; }).get() == 1; }

    // Each outer task holds its worker until its inner task has run. The wait on the queue below
    // keeps `inner` alive for all of them.
    std::size_t nested(int outer) override {
        std::atomic<std::size_t> inner{0};
        HXTaskQueue* own = queue.get();
        for (int i = 0; i < outer; ++i) {
            queue->addTask([own, &inner] {
                Block task = makeBlock([&inner] { inner.fetch_add(1, std::memory_order_relaxed); });
                own->addTask(task);
                task->waitTillFinished();
            });
        }
        queue->waitTillFinished();
        return inner.load();
    }

protected:
    void add(const std::shared_ptr<HXTask>& task) override { queue->addTask(task); }

private:
    std::shared_ptr<HXTaskQueue> queue;
};

class CrvHxGlobalBackend final : public CrvHxBackend {
public:
    CrvHxGlobalBackend() {
        // Makes the global queue (and starts its workers) before anything is
        // timed.
        dispatchSync([] {}, HXQualityOfService::Normal);
    }

    std::string name() const override { return "crvhx-global"; }
    // The library's own count, which may differ from the number of threads the harness asked for.
    int workers() const override { return global()->getConcurrencyCount(); }

    void beginBatch(std::size_t) override {}
    void submitEmpty(std::size_t count) override {
        static const std::function<void()> empty = [] {};
        for (std::size_t i = 0; i < count; ++i) {
            dispatchAsync(empty, HXQualityOfService::Normal);
        }
    }
    void endBatch() override { global()->waitTillFinished(); }

    void roundTrip() override {
        static const std::function<void()> nothing = [] {};
        dispatchSync(nothing, HXQualityOfService::Normal);
    }

    bool futureRoundTrip() override { return dispatchFuture([] { return 1; }, HXQualityOfService::Normal).get() == 1; }

    // The global queue's workers and the calling thread.
    bool parallelFor(LoopWork& work) override {
        Corvane::Halvern::Foundation::parallelFor(0, work.out.size(), [&work](std::size_t i) { work.at(i); });
        return true;
    }
    int loopThreads() const override { return workers() + 1; }

    // Same shape as in the queue backend, but the inner wait is a dispatchSync made from inside a
    // function of the same global queue.
    std::size_t nested(int outer) override {
        std::atomic<std::size_t> inner{0};
        for (int i = 0; i < outer; ++i) {
            dispatchAsync(
                [&inner] {
                    dispatchSync([&inner] { inner.fetch_add(1, std::memory_order_relaxed); },
                                 HXQualityOfService::Normal);
                },
                HXQualityOfService::Normal);
        }
        global()->waitTillFinished();
        return inner.load();
    }

protected:
    void add(const std::shared_ptr<HXTask>& task) override { dispatchAsync(task, HXQualityOfService::Normal); }

private:
    static HXTaskQueue* global() { return HXTaskQueue::getGlobalQueue(HXQualityOfService::Normal); }
};

} // namespace

// The lambdas capture nothing, so they convert to the plain function pointer in BackendKind.
void addCrvHxBackends(std::vector<BackendKind>& kinds) {
    kinds.push_back({"crvhx-queue",
                     [](int threads) -> std::unique_ptr<Backend> { return std::make_unique<CrvHxQueueBackend>(threads); }});
    kinds.push_back({"crvhx-global",
                     [](int) -> std::unique_ptr<Backend> { return std::make_unique<CrvHxGlobalBackend>(); }});
}

} // namespace CrvHxBench
