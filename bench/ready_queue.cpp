// Cost per item of a task queue's ready queue (src/workers/HXReadyQueue.h),
// beside the designs it was chosen from, on the hand-off alone: no tasks,
// no workers of the library, a trivial body per item.
//
//   ready_queue [--reps N] [--items N] [--threads T,T,...]
//       defaults: 7 repetitions, 1,000,000 items, T = 1,2,4,8,14
//
// Workloads, for each T:
//   1P/TC  one thread pushes every item while T threads pop;
//   TP/TC  T threads push (items / T each) while T threads pop;
//   fill   one thread pushes every item, then T threads pop them all (a deep
//          queue: the ring runs from its overflow).
// A run is timed from the moment every thread is released to the moment the
// last consumer has seen the queue drained after the last push; the figure
// is that time over the items (ns per item). Plus "pair": one thread pushing
// and popping one item at a time, uncontended.
//
// Candidates:
//   compact  intrusive list under HXCompactLock, the head read without the
//            lock before locking (what looksEmpty() would be);
//   mutex    the same list under std::mutex;
//   ring     HXReadyQueue itself: a bounded lock-free ring of 128 pointers
//            with a sequence number per cell, and a locked intrusive overflow
//            list once it is full (while the overflow holds anything, pushes
//            go there; it is popped once the ring is empty).
// Each repetition runs every candidate once, in an order that rotates from one
// repetition to the next, so noise on a shared machine hits all alike. Each
// figure is printed as the minimum and the median over the repetitions.
// Every run checks that each item was popped once (count, sum and sum of
// squares of the ids).
// Build it in Release: in a debug build it measures the debug build.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/HXCompactLock.h"
#include "foundation/HXSpinWait.h"
#include "foundation/HXWorkItem.h"
#include "workers/HXReadyQueue.h"

using namespace Corvane::Halvern::Foundation;

namespace {

// --- Candidates ---------------------------------------------------------------

// The list of HXReadyQueue under any lock (std::mutex here).
template <class Lock>
class LockedList {
public:
    void push(HXWorkItem* item) {
        item->next = nullptr;
        std::lock_guard<Lock> hold(lock);
        if (tail != nullptr) {
            tail->next = item;
        } else {
            head.store(item, std::memory_order_seq_cst);
        }
        tail = item;
    }
    HXWorkItem* tryPop() noexcept {
        if (head.load(std::memory_order_seq_cst) == nullptr) {
            return nullptr;
        }
        std::lock_guard<Lock> hold(lock);
        HXWorkItem* const item = head.load(std::memory_order_relaxed);
        if (item == nullptr) {
            return nullptr;
        }
        HXWorkItem* const next = item->next;
        head.store(next, std::memory_order_release);
        if (next == nullptr) {
            tail = nullptr;
        }
        return item;
    }

private:
    Lock lock;
    std::atomic<HXWorkItem*> head{nullptr};
    HXWorkItem* tail = nullptr;
};

// --- Harness ------------------------------------------------------------------

struct BenchItem : HXWorkItem {
    std::uint32_t id = 0;
};

using Clock = std::chrono::steady_clock;

// Pops and marks items until every push is over and the queue has been seen
// empty after that.
struct Tally {
    std::uint64_t count = 0;
    std::uint64_t sum = 0;     // of the ids
    std::uint64_t squares = 0; // of the ids, squared (wrapping)
};

template <class Queue>
void consume(Queue& queue, const std::atomic<bool>& go, const std::atomic<int>& producersLeft, Tally& tally,
             Clock::time_point& end) {
    while (!go.load(std::memory_order_acquire)) {
        CRVHX_CPU_RELAX();
    }
    Tally local;
    unsigned idle = 0;
    for (;;) {
        // Read before the pop: once every push has returned, a pop that finds
        // nothing finds the queue drained.
        const bool pushesOver = producersLeft.load(std::memory_order_acquire) == 0;
        if (HXWorkItem* item = queue.tryPop()) {
            // The trivial body: tally the id, in this thread's own variables.
            const std::uint64_t id = static_cast<BenchItem*>(item)->id;
            ++local.count;
            local.sum += id;
            local.squares += id * id;
            idle = 0;
            continue;
        }
        if (pushesOver) {
            break;
        }
        if (++idle % 64 == 0) {
            std::this_thread::yield(); // more threads than cores: let the producers run
        } else {
            CRVHX_CPU_RELAX();
        }
    }
    end = Clock::now();
    tally = local;
}

// One run: ns per item.
// One run: ns per item. With `fillFirst`, the consumers start once every
// push has returned.
template <class Queue>
double runOnce(int producers, int consumers, bool fillFirst, std::vector<BenchItem>& items) {
    auto queue = std::make_unique<Queue>();
    const int total = static_cast<int>(items.size());
    std::atomic<bool> go{false};
    std::atomic<bool> consumersGo{false}; // for fillFirst
    std::atomic<int> producersLeft{producers};
    std::vector<Tally> tallies(static_cast<std::size_t>(consumers));
    std::vector<Clock::time_point> ends(static_cast<std::size_t>(consumers));
    std::vector<std::thread> threads;
    for (int c = 0; c < consumers; ++c) {
        threads.emplace_back([&, c] {
            consume(*queue, fillFirst ? consumersGo : go, producersLeft, tallies[static_cast<std::size_t>(c)],
                    ends[static_cast<std::size_t>(c)]);
        });
    }
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            while (!go.load(std::memory_order_acquire)) {
                CRVHX_CPU_RELAX();
            }
            const int first = static_cast<int>(static_cast<long>(total) * p / producers);
            const int last = static_cast<int>(static_cast<long>(total) * (p + 1) / producers);
            for (int i = first; i < last; ++i) {
                queue->push(&items[static_cast<std::size_t>(i)]);
            }
            if (producersLeft.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                consumersGo.store(true, std::memory_order_release);
            }
        });
    }
    // Let the threads reach the starting line before the clock starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const Clock::time_point start = Clock::now();
    go.store(true, std::memory_order_release);
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Every id once: the count, the sum and the sum of squares of the ids
    // must all match those of 0 .. total - 1.
    Tally all;
    for (const Tally& tally : tallies) {
        all.count += tally.count;
        all.sum += tally.sum;
        all.squares += tally.squares;
    }
    Tally expected;
    for (std::uint64_t id = 0; id < static_cast<std::uint64_t>(total); ++id) {
        ++expected.count;
        expected.sum += id;
        expected.squares += id * id;
    }
    if (all.count != expected.count || all.sum != expected.sum || all.squares != expected.squares) {
        std::fprintf(stderr, "wrong result: %llu items popped of %d, or not each once\n",
                     static_cast<unsigned long long>(all.count), total);
        std::exit(1);
    }
    const Clock::time_point end = *std::max_element(ends.begin(), ends.end());
    return std::chrono::duration<double, std::nano>(end - start).count() / total;
}

// Uncontended push + pop of one item at a time on one thread: ns per pair.
template <class Queue>
double pairOnce(std::vector<BenchItem>& items) {
    auto queue = std::make_unique<Queue>();
    const std::size_t rounds = items.size() * 10;
    std::uint64_t sum = 0;
    const Clock::time_point start = Clock::now();
    for (std::size_t i = 0; i < rounds; ++i) {
        queue->push(&items[i % items.size()]);
        sum += static_cast<BenchItem*>(queue->tryPop())->id;
    }
    const Clock::time_point end = Clock::now();
    if (sum == 0 && items.size() > 1) {
        std::fprintf(stderr, "wrong result\n");
        std::exit(1);
    }
    return std::chrono::duration<double, std::nano>(end - start).count() / static_cast<double>(rounds);
}

struct Candidate {
    const char* name;
    double (*run)(int producers, int consumers, bool fillFirst, std::vector<BenchItem>& items);
    double (*pair)(std::vector<BenchItem>& items);
};

const Candidate candidates[] = {
    {"compact", &runOnce<LockedList<HXCompactLock>>, &pairOnce<LockedList<HXCompactLock>>},
    {"mutex", &runOnce<LockedList<std::mutex>>, &pairOnce<LockedList<std::mutex>>},
    {"ring", &runOnce<HXReadyQueue>, &pairOnce<HXReadyQueue>},
};
constexpr std::size_t candidateCount = sizeof(candidates) / sizeof(candidates[0]);

struct Stats {
    double minimum;
    double median;
};

Stats statsOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return {values.front(), values[values.size() / 2]};
}

void printRow(const char* workload, int threads, const std::vector<std::vector<double>>& figures) {
    std::printf("| %-6s | %2d |", workload, threads);
    for (const std::vector<double>& values : figures) {
        const Stats stats = statsOf(values);
        std::printf(" %7.1f / %7.1f |", stats.minimum, stats.median);
    }
    std::printf("\n");
    std::fflush(stdout);
}

std::vector<int> parseList(const char* text) {
    std::vector<int> values;
    std::string token;
    for (const char* c = text;; ++c) {
        if (*c == ',' || *c == '\0') {
            const int value = std::atoi(token.c_str());
            if (value < 1) {
                std::fprintf(stderr, "bad thread count in %s\n", text);
                std::exit(2);
            }
            values.push_back(value);
            token.clear();
            if (*c == '\0') {
                break;
            }
        } else {
            token += *c;
        }
    }
    return values;
}

} // namespace

int main(int argc, char** argv) {
    int reps = 7;
    int itemCount = 1000000;
    std::vector<int> threadCounts{1, 2, 4, 8, 14};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--reps") == 0 && i + 1 < argc) {
            reps = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--items") == 0 && i + 1 < argc) {
            itemCount = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
            threadCounts = parseList(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--reps N] [--items N] [--threads T,T,...]\n", argv[0]);
            return 2;
        }
    }

    // The C library takes shortcuts in its locks while a process has only one
    // thread; the library never runs that way, so neither does this program.
    std::thread([] {}).join();

    std::vector<BenchItem> items(static_cast<std::size_t>(itemCount));
    for (std::size_t i = 0; i < items.size(); ++i) {
        items[i].id = static_cast<std::uint32_t>(i);
    }

    std::printf("ready queue: ns per item, min / median of %d repetitions, %d items, %u hardware threads\n\n", reps,
                itemCount, std::thread::hardware_concurrency());
    std::printf("| work   |  T |");
    for (const Candidate& candidate : candidates) {
        std::printf(" %-17s |", candidate.name);
    }
    std::printf("\n|---|---|");
    for (std::size_t c = 0; c < candidateCount; ++c) {
        std::printf("---|");
    }
    std::printf("\n");

    {
        std::vector<std::vector<double>> figures(candidateCount);
        for (int rep = 0; rep < reps; ++rep) {
            for (std::size_t k = 0; k < candidateCount; ++k) {
                const std::size_t c = (k + static_cast<std::size_t>(rep)) % candidateCount;
                figures[c].push_back(candidates[c].pair(items));
            }
        }
        printRow("pair", 1, figures);
    }
    struct Workload {
        const char* name;
        bool manyProducers;
        bool fillFirst;
    };
    for (const Workload& workload : {Workload{"1P/TC", false, false}, Workload{"TP/TC", true, false},
                                     Workload{"fill", false, true}}) {
        for (int threads : threadCounts) {
            std::vector<std::vector<double>> figures(candidateCount);
            for (int rep = 0; rep < reps; ++rep) {
                for (std::size_t k = 0; k < candidateCount; ++k) {
                    const std::size_t c = (k + static_cast<std::size_t>(rep)) % candidateCount;
                    figures[c].push_back(candidates[c].run(workload.manyProducers ? threads : 1, threads,
                                                           workload.fillFirst, items));
                }
            }
            printRow(workload.name, threads, figures);
        }
    }
    return 0;
}
