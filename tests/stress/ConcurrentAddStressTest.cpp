// One task handed to two queues by two threads at the same moment. A task
// added to a second queue leaves the first one, whichever add comes last: the
// task runs exactly once, and both queues become idle. Tried with tasks that
// are ready at once and with tasks a dependency holds back until both adds
// have returned.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "QueueFixtures.h"
#include "StressSupport.h"

using namespace CrvHxStress;
using namespace Corvane::Halvern::Foundation;

namespace {

constexpr long kRoundCap = 20000;

// Two threads that start each round together: both spin on the round number,
// so their calls overlap as closely as the scheduler allows.
class Pair {
public:
    template <typename First, typename Second>
    void run(First first, Second second) {
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::thread other([&] {
            ready.fetch_add(1);
            while (!go.load()) {
            }
            second();
        });
        while (ready.load() == 0) {
        }
        go.store(true);
        first();
        other.join();
    }
};

// One round after another until the budget or the cap: a fresh task (held
// back by a dependency until both adds have returned, if `heldBack`) added to
// both queues by two threads at once, then both queues waited for.
void concurrentAdds(bool heldBack, const char* name) {
    auto first = HXTaskQueue::createQueue(HXQualityOfService::Normal, 2);
    auto second = HXTaskQueue::createQueue(HXQualityOfService::Normal, 2);
    Budget budget(kRoundCap);
    long bothAccepted = 0;
    Pair pair;
    while (budget.nextRound()) {
        auto task = std::make_shared<CrvHxTest::ProbeTask>();
        std::shared_ptr<CrvHxTest::ProbeTask> dependency;
        if (heldBack) {
            dependency = std::make_shared<CrvHxTest::ProbeTask>();
            ASSERT_TRUE(task->addDependency(dependency));
        }
        bool intoFirst = false;
        bool intoSecond = false;
        pair.run([&] { intoFirst = first->addTask(task); }, [&] { intoSecond = second->addTask(task); });
        // At least one add finds the task NotStarted.
        ASSERT_TRUE(intoFirst || intoSecond) << "round " << budget.rounds();
        bothAccepted += intoFirst && intoSecond ? 1 : 0;
        if (dependency) {
            ASSERT_TRUE(dependency->run());
        }
        std::ostringstream round;
        round << name << ", round " << budget.rounds() << ", adds accepted: first " << intoFirst << ", second "
              << intoSecond << ": ";
        mustFinishWithin(round.str() + "wait for the first queue", [&] { first->waitTillFinished(); });
        mustFinishWithin(round.str() + "wait for the second queue", [&] { second->waitTillFinished(); });
        ASSERT_EQ(task->runs(), 1) << "round " << budget.rounds();
    }
    std::ostringstream figures;
    figures << "concurrent adds to two queues, " << name << ": " << budget.rounds() << " rounds, both adds accepted in "
            << bothAccepted;
    report(figures.str());
}

TEST(ConcurrentAddStress, ReadyTaskAddedToTwoQueuesAtOnceRunsOnceAndBothBecomeIdle) {
    concurrentAdds(false, "ready task");
}

TEST(ConcurrentAddStress, HeldBackTaskAddedToTwoQueuesAtOnceRunsOnceAndBothBecomeIdle) {
    concurrentAdds(true, "task held back by a dependency");
}

} // namespace
