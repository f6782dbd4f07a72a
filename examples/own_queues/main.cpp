// A host that makes its own queues instead of using the global ones: one
// queue per stage of a pipeline, each with the number of workers that stage
// needs. Each item's stages are separate tasks chained with addDependency,
// so an item moves to the next stage's queue as soon as its previous stage
// is done. The host then waits for each queue.
#include <CrvHxDispatch.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>

using namespace Corvane::Halvern::Foundation;

int main() {
    constexpr int items = 200;
    auto parse = HXTaskQueue::createQueue(HXQualityOfService::Normal, 2);
    auto compute = HXTaskQueue::createQueue(HXQualityOfService::Normal, 4);
    auto store = HXTaskQueue::createQueue(HXQualityOfService::Low, 1); // one writer: no locking needed below

    std::vector<long> parsed(items, 0);
    std::vector<long> computed(items, 0);
    long storedSum = 0;   // written by the single store worker only
    std::atomic<int> stored{0};

    for (int i = 0; i < items; ++i) {
        auto parseTask = std::make_shared<HXTaskBlock>([i, &parsed] { parsed[i] = i; });
        auto computeTask = std::make_shared<HXTaskBlock>([i, &parsed, &computed] {
            computed[i] = parsed[i] * parsed[i];
        });
        auto storeTask = std::make_shared<HXTaskBlock>([i, &computed, &storedSum, &stored] {
            storedSum += computed[i];
            ++stored;
        });
        computeTask->addDependency(parseTask);
        storeTask->addDependency(computeTask);
        // Later stages first: they wait in their queues for their inputs.
        store->addTask(storeTask);
        compute->addTask(computeTask);
        parse->addTask(parseTask);
    }

    // Each wait returns once its queue is idle; waiting in pipeline order
    // means the later queues have received all their work by then.
    parse->waitTillFinished();
    compute->waitTillFinished();
    store->waitTillFinished();

    long expected = 0;
    for (long i = 0; i < items; ++i) {
        expected += i * i;
    }
    std::printf("%d items through parse (%d workers), compute (%d), store (%d): sum %ld (expected %ld)\n",
                stored.load(), parse->getConcurrencyCount(), compute->getConcurrencyCount(),
                store->getConcurrencyCount(), storedSum, expected);
    return storedSum == expected && stored.load() == items ? 0 : 1;
}
