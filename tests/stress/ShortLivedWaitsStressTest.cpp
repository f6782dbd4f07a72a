// Task groups, parallel loops and futures made, waited for (or dropped) and
// gone again in quick succession, from several host threads and from inside
// tasks of the very queues they use: their work still in flight on a worker
// as they go (a group's last piece counting out, a loop's late helper, a
// future's callable) must never touch what the waiter let go of, every
// piece runs once, and nothing hangs. The sanitizer builds run it too.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "StressSupport.h"

using namespace CrvHxStress;
using namespace Corvane::Halvern::Foundation;

namespace {

struct Tally {
    long groups = 0;
    long loops = 0;
    long futures = 0;
    long mismatches = 0;
};

// One short-lived use of the library, chosen by `random`; `queue` is a queue
// of the test's own. Counts what it used and every result that was wrong.
void oneUse(Random& random, const std::shared_ptr<HXTaskQueue>& queue, Tally& tally) {
    const HXQualityOfService global = random.chance(50) ? HXQualityOfService::Normal : HXQualityOfService::High;
    switch (random.below(3)) {
    case 0: {
        const bool own = random.chance(50);
        auto group = own ? std::make_unique<HXTaskGroup>(queue) : std::make_unique<HXTaskGroup>(global);
        const int pieces = 1 + static_cast<int>(random.below(8));
        // At most one callable throws (a task's exception would be its
        // queue's to drop).
        bool throwPending = random.chance(20);
        bool throwing = false;
        auto ran = std::make_shared<std::atomic<int>>(0);
        for (int i = 0; i < pieces; ++i) {
            if (random.chance(25)) {
                auto task = std::make_shared<HXTaskBlock>([ran] { ++*ran; });
                tally.mismatches += group->add(task) ? 0 : 1;
            } else {
                const bool throws = throwPending;
                throwing = throwing || throws;
                throwPending = false;
                tally.mismatches += group->add([ran, throws, token = std::make_unique<int>(i)] {
                    ++*ran;
                    if (throws) {
                        throw std::runtime_error("a piece of the group");
                    }
                }) ? 0 : 1;
            }
        }
        if (random.chance(50)) {
            bool threw = false;
            try {
                group->wait();
            } catch (const std::runtime_error&) {
                threw = true;
            }
            tally.mismatches += threw == throwing ? 0 : 1;
            tally.mismatches += ran->load() == pieces ? 0 : 1;
        }
        group.reset(); // waits for what is left, drops a kept exception
        tally.mismatches += ran->load() == pieces ? 0 : 1;
        ++tally.groups;
        break;
    }
    case 1: {
        const std::size_t size = random.below(200);
        const std::size_t grain = random.below(6);
        std::vector<int> calls(size, 0);
        parallelFor(0, size, grain, [&calls](std::size_t i) { ++calls[i]; }, global);
        for (const int count : calls) {
            tally.mismatches += count == 1 ? 0 : 1;
        }
        ++tally.loops;
        break;
    }
    default: {
        const int value = static_cast<int>(random.below(1000));
        HXFuture<int> future = random.chance(50) ? dispatchFuture([value] { return value; }, global)
                                                 : queue->addFuture([value, token = std::make_unique<int>(1)] { return value; });
        if (random.chance(70)) {
            tally.mismatches += future.get() == value ? 0 : 1;
        } // else dropped unwaited: its callable still runs, later
        ++tally.futures;
        break;
    }
    }
}

} // namespace

TEST(ShortLivedWaitsStress, GroupsLoopsAndFuturesComeAndGoWhileTheirWorkIsInFlight) {
    const std::uint64_t runSeed = seed();
    const Budget budget(1); // its time only: the hosts go on until it is spent
    auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 2);
    constexpr int hosts = 3;
    std::atomic<bool> stop{false};
    std::vector<Tally> tallies(hosts + 1);
    std::vector<std::thread> threads;
    for (int h = 0; h < hosts; ++h) {
        threads.emplace_back([&, h] {
            Random random(runSeed + static_cast<std::uint64_t>(h) + 1);
            while (!stop.load()) {
                if (random.chance(25)) {
                    // The same, inside a task of the test's queue: its waits
                    // are waits of that queue's worker.
                    Tally inner;
                    const std::uint64_t innerSeed = random.next();
                    auto done = queue->addFuture([&queue, &inner, innerSeed] {
                        Random nested(innerSeed);
                        oneUse(nested, queue, inner);
                    });
                    done.get();
                    tallies[static_cast<std::size_t>(h)].groups += inner.groups;
                    tallies[static_cast<std::size_t>(h)].loops += inner.loops;
                    tallies[static_cast<std::size_t>(h)].futures += inner.futures;
                    tallies[static_cast<std::size_t>(h)].mismatches += inner.mismatches;
                } else {
                    oneUse(random, queue, tallies[static_cast<std::size_t>(h)]);
                }
            }
        });
    }
    mustFinishWithin("short-lived waits", [&] {
        while (budget.timeLeft()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        stop = true;
        for (std::thread& thread : threads) {
            thread.join();
        }
        queue->waitTillFinished();
        dispatchSafeShutdown();
    });
    Tally all;
    for (const Tally& tally : tallies) {
        all.groups += tally.groups;
        all.loops += tally.loops;
        all.futures += tally.futures;
        all.mismatches += tally.mismatches;
    }
    EXPECT_EQ(all.mismatches, 0);
    EXPECT_GT(all.groups + all.loops + all.futures, 0);
    std::ostringstream figures;
    figures << "seed " << runSeed << ": " << all.groups << " groups, " << all.loops << " loops, " << all.futures
            << " futures";
    report(figures.str());
}
