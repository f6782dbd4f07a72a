#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "foundation/HXRecycler.h"

namespace {

using namespace Corvane::Halvern::Foundation;

struct Block {
    unsigned char* memory;
    std::size_t bytes;
    unsigned char pattern;
};

void fill(const Block& block) { std::memset(block.memory, block.pattern, block.bytes); }

bool intact(const Block& block) {
    for (std::size_t i = 0; i < block.bytes; ++i) {
        if (block.memory[i] != block.pattern) {
            return false;
        }
    }
    return true;
}

Block take(std::size_t bytes, unsigned char pattern) {
    Block block{static_cast<unsigned char*>(HXRecycler::allocate(bytes)), bytes, pattern};
    fill(block);
    return block;
}

// Every size a caller may ask for (pooled classes, their edges, and sizes
// that go straight to the heap): blocks live at the same time never overlap,
// also once they are recycled, and each holds its whole size.
TEST(RecyclerTest, LiveBlocksAreDistinctAndWholeAcrossRecycling) {
    const std::size_t sizes[] = {1, 8, 63, 64, 65, 200, 511, 512, 513, 4096};
    for (int round = 0; round < 3; ++round) {
        std::vector<Block> blocks;
        unsigned char pattern = 1;
        for (std::size_t bytes : sizes) {
            for (int i = 0; i < 150; ++i) {
                blocks.push_back(take(bytes, pattern++));
                if (pattern == 0) {
                    pattern = 1;
                }
            }
        }
        for (const Block& block : blocks) {
            ASSERT_TRUE(intact(block)) << "block of " << block.bytes << " bytes overwritten in round " << round;
        }
        for (const Block& block : blocks) {
            HXRecycler::deallocate(block.memory, block.bytes);
        }
    }
}

// Blocks made on one thread and freed on another (the library's usual case:
// a task made by the host, released on a worker) reach the producer again
// through the depot without being handed out twice.
TEST(RecyclerTest, CrossThreadFreesComeBackIntact) {
    constexpr int kBlocks = 40000;
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Block> handed;
    bool done = false;
    std::atomic<int> corrupt{0};
    std::atomic<int> freed{0};

    std::thread consumer([&] {
        for (;;) {
            std::unique_lock<std::mutex> lock(mutex);
            ready.wait(lock, [&] { return !handed.empty() || done; });
            if (handed.empty()) {
                return;
            }
            Block block = handed.front();
            handed.pop_front();
            lock.unlock();
            if (!intact(block)) {
                corrupt.fetch_add(1);
            }
            HXRecycler::deallocate(block.memory, block.bytes);
            freed.fetch_add(1);
        }
    });
    ASSERT_TRUE(CrvHxTest::finishesWithin([&] {
        for (int i = 0; i < kBlocks; ++i) {
            Block block = take(i % 2 == 0 ? 96 : 300, static_cast<unsigned char>(i % 251 + 1));
            {
                std::lock_guard<std::mutex> lock(mutex);
                handed.push_back(block);
            }
            ready.notify_one();
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        ready.notify_one();
    }));
    consumer.join();
    EXPECT_EQ(freed.load(), kBlocks);
    EXPECT_EQ(corrupt.load(), 0);
}

// A thread's cache is handed back when the thread ends, also for threads the
// library did not start: however many threads come and go, the blocks taken
// from the heap stay bounded by what the depot may keep. A cache lost at
// thread exit would leak up to two batches per class and thread.
TEST(RecyclerTest, EndingThreadsGiveTheirCachesBack) {
    auto churn = [] {
        for (int group = 0; group < 100; ++group) {
            std::vector<std::thread> threads;
            for (int t = 0; t < 8; ++t) {
                threads.emplace_back([] {
                    std::vector<void*> blocks;
                    for (int i = 0; i < 90; ++i) {
                        blocks.push_back(HXRecycler::allocate(128));
                    }
                    for (void* block : blocks) {
                        HXRecycler::deallocate(block, 128);
                    }
                });
            }
            for (std::thread& thread : threads) {
                thread.join();
            }
        }
    };
    const std::int64_t before = HXRecycler::heapBlocks();
    ASSERT_TRUE(CrvHxTest::finishesWithin(churn));
    const std::int64_t grown = HXRecycler::heapBlocks() - before;
    // 800 threads each ended holding up to 63 blocks of the class.
    const std::int64_t depotBound = static_cast<std::int64_t>(HXRecycler::depotLimit * HXRecycler::batchSize);
    EXPECT_LE(grown, depotBound + 8 * 90) << "thread caches are not given back at thread exit";
    ASSERT_TRUE(CrvHxTest::finishesWithin(churn));
    EXPECT_LE(HXRecycler::heapBlocks() - before, depotBound + 8 * 90);
}

// The allocator serves the standard containers the library uses.
TEST(RecyclerTest, AllocatorServesContainersAndSharedObjects) {
    std::deque<std::uint64_t, HXRecyclingAllocator<std::uint64_t>> values;
    for (std::uint64_t i = 0; i < 5000; ++i) {
        values.push_back(i * 3);
    }
    for (std::uint64_t i = 0; i < 5000; ++i) {
        ASSERT_EQ(values[i], i * 3);
    }
    auto shared = std::allocate_shared<std::vector<int>>(HXRecyclingAllocator<std::vector<int>>(), 3, 7);
    EXPECT_EQ(shared->size(), 3u);
    EXPECT_EQ((*shared)[2], 7);
}

} // namespace
