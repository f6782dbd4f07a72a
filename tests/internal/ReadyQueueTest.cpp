#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "foundation/HXWorkItem.h"
#include "workers/HXReadyQueue.h"

using Corvane::Halvern::Foundation::HXReadyQueue;
using Corvane::Halvern::Foundation::HXWorkItem;
using CrvHxTest::finishesWithin;
using CrvHxTest::kDeadline;

namespace {

constexpr int ring = static_cast<int>(HXReadyQueue::cellCount);

struct Item : HXWorkItem {
    int producer = 0;
    int sequence = 0; // per producer, from 0
    int id = 0;       // over all producers, from 0
};

// Pops one item; fails the test if there is none.
const Item* popOne(HXReadyQueue& queue) {
    HXWorkItem* const item = queue.tryPop();
    EXPECT_NE(item, nullptr);
    return static_cast<const Item*>(item);
}

// One thread pushes `count` items, then pops them: the same order, then
// nothing. Counts below, at and beyond the ring's capacity (the overflow).
TEST(ReadyQueue, OneProducerGetsItsItemsBackInOrderBelowAtAndBeyondTheRing) {
    for (const int count : {1, 2, ring - 1, ring, ring + 1, 2 * ring + 3, 10 * ring}) {
        SCOPED_TRACE("items: " + std::to_string(count));
        HXReadyQueue queue;
        EXPECT_TRUE(queue.looksEmpty());
        EXPECT_EQ(queue.tryPop(), nullptr);
        std::vector<Item> items(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            items[static_cast<std::size_t>(i)].id = i;
            queue.push(&items[static_cast<std::size_t>(i)]);
            EXPECT_FALSE(queue.looksEmpty());
        }
        for (int i = 0; i < count; ++i) {
            const Item* const item = popOne(queue);
            ASSERT_NE(item, nullptr);
            ASSERT_EQ(item->id, i);
        }
        EXPECT_EQ(queue.tryPop(), nullptr);
        EXPECT_TRUE(queue.looksEmpty());
    }
}

// Pushes and pops interleaved on one thread, the queue filled into its
// overflow, partly drained, pushed to again while the overflow still holds
// items, drained, and used again: every pop gives the oldest item left.
TEST(ReadyQueue, InterleavedPushesAndPopsKeepTheOrderThroughOverflowAndAfterDraining) {
    struct Step {
        int pushes;
        int pops; // -1: pop until empty
    };
    const Step steps[] = {
        {3, 3}, {ring + 5, 3}, {10, ring}, {ring, -1},       // into the overflow, pushed to there, out
        {5, 2}, {ring, 1}, {1, -1},                          // the ring wraps, overflows again
        {2 * ring, ring / 2}, {ring, -1}, {1, 1}, {0, -1},   // reused after draining
    };
    HXReadyQueue queue;
    std::vector<std::unique_ptr<Item>> items;
    int nextPushed = 0;
    int nextPopped = 0;
    for (const Step& step : steps) {
        for (int i = 0; i < step.pushes; ++i) {
            items.push_back(std::make_unique<Item>());
            items.back()->id = nextPushed++;
            queue.push(items.back().get());
        }
        const int pops = step.pops < 0 ? nextPushed - nextPopped : step.pops;
        for (int i = 0; i < pops; ++i) {
            const Item* const item = popOne(queue);
            ASSERT_NE(item, nullptr);
            ASSERT_EQ(item->id, nextPopped++);
        }
        EXPECT_EQ(queue.looksEmpty(), nextPopped == nextPushed);
    }
    EXPECT_EQ(queue.tryPop(), nullptr);
    EXPECT_TRUE(queue.looksEmpty());
}

// Destroying a queue that still holds items (in the ring and in the
// overflow) leaves the items alone: they stay the caller's and intact.
TEST(ReadyQueue, DestroyingAQueueWithItemsInsideLeavesThemToTheCaller) {
    std::vector<Item> items(static_cast<std::size_t>(2 * ring));
    {
        HXReadyQueue queue;
        for (std::size_t i = 0; i < items.size(); ++i) {
            items[i].id = static_cast<int>(i);
            queue.push(&items[i]);
        }
    }
    HXReadyQueue again;
    for (Item& item : items) {
        again.push(&item);
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Item* const item = popOne(again);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->id, static_cast<int>(i));
    }
}

// Several producers and consumers at once: each item is popped exactly once
// (a counter per id), and each consumer sees every producer's items in the
// order that producer pushed them. With one consumer it sees them all, so
// each producer's sequence must come out without a gap. Consumers that start
// late find a deep queue, which runs through the overflow.
TEST(ReadyQueue, ConcurrentProducersAndConsumersGetEachItemOnceAndEachProducersOrder) {
    struct Case {
        int producers;
        int consumers;
        bool consumersStartLate;
    };
    const Case cases[] = {{1, 1, false}, {1, 4, false}, {4, 1, false}, {4, 4, false},
                          {3, 6, true},  {6, 3, false}, {2, 2, true}};
    constexpr int perProducer = 20000;
    for (const Case& c : cases) {
        SCOPED_TRACE("producers " + std::to_string(c.producers) + ", consumers " + std::to_string(c.consumers) +
                     (c.consumersStartLate ? ", late" : ""));
        const int total = c.producers * perProducer;
        HXReadyQueue queue;
        std::vector<Item> items(static_cast<std::size_t>(total));
        std::vector<std::atomic<int>> popsPerId(static_cast<std::size_t>(total));
        std::atomic<int> popped{0};
        std::atomic<int> producersDone{0};
        std::atomic<int> orderBreaks{0};
        std::atomic<int> gaps{0};

        const bool finished = finishesWithin([&] {
            std::vector<std::thread> threads;
            for (int p = 0; p < c.producers; ++p) {
                threads.emplace_back([&, p] {
                    for (int s = 0; s < perProducer; ++s) {
                        Item& item = items[static_cast<std::size_t>(p * perProducer + s)];
                        item.producer = p;
                        item.sequence = s;
                        item.id = p * perProducer + s;
                        queue.push(&item);
                    }
                    producersDone.fetch_add(1);
                });
            }
            for (int k = 0; k < c.consumers; ++k) {
                threads.emplace_back([&] {
                    if (c.consumersStartLate) {
                        while (producersDone.load() == 0) {
                            std::this_thread::yield();
                        }
                    }
                    std::vector<int> lastSeen(static_cast<std::size_t>(c.producers), -1);
                    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
                    while (popped.load() < total && std::chrono::steady_clock::now() < deadline) {
                        HXWorkItem* const work = queue.tryPop();
                        if (work == nullptr) {
                            std::this_thread::yield();
                            continue;
                        }
                        const Item& item = *static_cast<const Item*>(work);
                        popsPerId[static_cast<std::size_t>(item.id)].fetch_add(1);
                        int& last = lastSeen[static_cast<std::size_t>(item.producer)];
                        if (item.sequence <= last) {
                            orderBreaks.fetch_add(1);
                        } else if (c.consumers == 1 && item.sequence != last + 1) {
                            gaps.fetch_add(1);
                        }
                        last = item.sequence;
                        popped.fetch_add(1);
                    }
                });
            }
            for (std::thread& thread : threads) {
                thread.join();
            }
        });
        ASSERT_TRUE(finished);
        EXPECT_EQ(popped.load(), total);
        int notOnce = 0;
        for (const std::atomic<int>& pops : popsPerId) {
            notOnce += pops.load() != 1;
        }
        EXPECT_EQ(notOnce, 0) << "items popped never or more than once";
        EXPECT_EQ(orderBreaks.load(), 0) << "a producer's items came out of order";
        EXPECT_EQ(gaps.load(), 0) << "the only consumer missed an item of a producer's sequence";
        EXPECT_EQ(queue.tryPop(), nullptr);
        EXPECT_TRUE(queue.looksEmpty());
    }
}

// Items made by their producer, payload in plain fields written before the
// push, read and freed by the consumer right after the pop (under the
// sanitizers: a race on the payload, or the queue touching an item after it
// was handed out, is reported). Producers outrun the consumers now and then,
// so the overflow is used too.
TEST(ReadyQueue, PayloadWrittenBeforePushIsSeenAfterPopAndTheItemMayBeFreedAtOnce) {
    struct Payload : HXWorkItem {
        int id = 0;
        int check = 0; // plain, like the rest: the queue must publish it
        std::string text;
    };
    constexpr int producers = 3;
    constexpr int consumers = 3;
    constexpr int perProducer = 5000;
    constexpr int total = producers * perProducer;
    HXReadyQueue queue;
    std::atomic<int> popped{0};
    std::atomic<int> wrong{0};
    const bool finished = finishesWithin([&] {
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&, p] {
                for (int i = 0; i < perProducer; ++i) {
                    auto* item = new Payload;
                    item->id = p * perProducer + i;
                    item->check = item->id * 7 + 1;
                    item->text = "payload " + std::to_string(item->id);
                    queue.push(item);
                }
            });
        }
        for (int k = 0; k < consumers; ++k) {
            threads.emplace_back([&] {
                const auto deadline = std::chrono::steady_clock::now() + kDeadline;
                while (popped.load() < total && std::chrono::steady_clock::now() < deadline) {
                    auto* item = static_cast<Payload*>(queue.tryPop());
                    if (item == nullptr) {
                        std::this_thread::yield();
                        continue;
                    }
                    if (item->check != item->id * 7 + 1 || item->text != "payload " + std::to_string(item->id)) {
                        wrong.fetch_add(1);
                    }
                    delete item;
                    popped.fetch_add(1);
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    });
    ASSERT_TRUE(finished);
    EXPECT_EQ(popped.load(), total);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(queue.tryPop(), nullptr);
}

// The sleep and wake protocol a worker pool builds on the queue: the waker
// pushes, then looks at the sleepers count; the sleeper raises the count,
// then looks at the queue. Started together, round after round: a sleeper
// that goes to sleep although the waker saw no sleeper is never woken, and
// its wait runs out.
TEST(ReadyQueue, ASleeperThatCountsItselfBeforeLookingIsNeverLeftAsleepWithWorkQueued) {
    constexpr int rounds = 3000;
    HXReadyQueue queue;
    std::vector<Item> items(rounds);
    std::mutex mutex;
    std::condition_variable condition;
    std::atomic<int> sleepers{0};
    std::atomic<int> round{-1};
    std::atomic<int> finishedRounds{0};
    std::atomic<int> lostWakeUps{0};
    std::atomic<int> missing{0};
    const auto wait = std::chrono::seconds(5);

    const bool finished = finishesWithin([&] {
        std::thread sleeper([&] {
            for (int r = 0; r < rounds; ++r) {
                while (round.load() < r) {
                }
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    sleepers.fetch_add(1);
                    while (queue.looksEmpty()) {
                        if (condition.wait_for(lock, wait) == std::cv_status::timeout && queue.looksEmpty()) {
                            break;
                        }
                    }
                    if (queue.looksEmpty()) {
                        lostWakeUps.fetch_add(1); // only a wait that ran out gets here
                    }
                    sleepers.fetch_sub(1);
                }
                HXWorkItem* item = queue.tryPop();
                const auto deadline = std::chrono::steady_clock::now() + wait;
                while (item == nullptr && std::chrono::steady_clock::now() < deadline) {
                    item = queue.tryPop(); // a push can be a store away from visible to a pop
                }
                if (item != &items[static_cast<std::size_t>(r)]) {
                    missing.fetch_add(1);
                }
                finishedRounds.store(r + 1);
            }
        });
        for (int r = 0; r < rounds; ++r) {
            round.store(r);
            queue.push(&items[static_cast<std::size_t>(r)]);
            if (sleepers.load() != 0) {
                { std::lock_guard<std::mutex> lock(mutex); }
                condition.notify_all();
            }
            while (finishedRounds.load() <= r) {
                std::this_thread::yield();
            }
        }
        sleeper.join();
    }, std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline) * 2);
    ASSERT_TRUE(finished);
    EXPECT_EQ(lostWakeUps.load(), 0);
    EXPECT_EQ(missing.load(), 0);
}

} // namespace
