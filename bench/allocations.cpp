// CrvHxBenchAllocations: heap allocations per dispatched function and per
// task added to a queue, and the memory one listed (not yet ready) task
// costs, counted by a global operator new / delete of this program. The
// library is linked as a shared object; the program's operators replace the
// standard ones for it too, so every allocation the library makes on any of
// its threads is counted.
//
// For context it counts the same for the hand-written pool and, when built
// with it, Boost.Asio's thread pool (oneTBB allocates its tasks through its
// own allocator, which this count does not see, so it is left out).
//
// Usage: CrvHxBenchAllocations [--quick]   (--quick: 10^4 items, 10^5 listed
// tasks, 1 and 2 threads)
//
// Output: CSV rows "what,threads,count,allocations_per_item,bytes_per_item"
// (bytes: the change of the live heap over the count, per item)
// on stdout (lines starting with '#' are comments). Exit status 1 if a
// listed task did not run once its gate opened.

#include <malloc.h>
#include <unistd.h>

#include <CrvHxDispatch.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "SimplePool.h"

#ifdef CRVHX_BENCH_WITH_ASIO
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#endif

namespace {

std::atomic<long long> allocationCount{0};
std::atomic<long long> liveBytes{0};
thread_local long long threadAllocations = 0; // this thread's own count

void* allocate(std::size_t size, std::size_t alignment) {
    void* pointer = nullptr;
    if (alignment <= alignof(std::max_align_t)) {
        pointer = std::malloc(size == 0 ? 1 : size);
    } else if (posix_memalign(&pointer, alignment, size == 0 ? alignment : size) != 0) {
        pointer = nullptr;
    }
    if (pointer == nullptr) {
        throw std::bad_alloc();
    }
    allocationCount.fetch_add(1, std::memory_order_relaxed);
    liveBytes.fetch_add(static_cast<long long>(malloc_usable_size(pointer)), std::memory_order_relaxed);
    ++threadAllocations;
    return pointer;
}

void release(void* pointer) noexcept {
    if (pointer != nullptr) {
        liveBytes.fetch_sub(static_cast<long long>(malloc_usable_size(pointer)), std::memory_order_relaxed);
        std::free(pointer);
    }
}

} // namespace

void* operator new(std::size_t size) { return allocate(size, 0); }
void* operator new[](std::size_t size) { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t alignment) { return allocate(size, static_cast<std::size_t>(alignment)); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocate(size, static_cast<std::size_t>(alignment)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size, 0);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size, 0);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* pointer) noexcept { release(pointer); }
void operator delete[](void* pointer) noexcept { release(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { release(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { release(pointer); }
void operator delete(void* pointer, std::align_val_t) noexcept { release(pointer); }
void operator delete[](void* pointer, std::align_val_t) noexcept { release(pointer); }
void operator delete(void* pointer, std::size_t, std::align_val_t) noexcept { release(pointer); }
void operator delete[](void* pointer, std::size_t, std::align_val_t) noexcept { release(pointer); }

using namespace Corvane::Halvern::Foundation;

namespace {

struct Counts {
    long long all;
    long long caller;
    long long bytes;
};

Counts snapshot() { return {allocationCount.load(), threadAllocations, liveBytes.load()}; }

void print(const std::string& what, int threads, std::size_t count, const Counts& before, const Counts& after,
           bool callerOnly = false) {
    const double items = static_cast<double>(count);
    std::printf("%s,%d,%zu,%.2f,%.1f\n", what.c_str(), threads, count,
                static_cast<double>(callerOnly ? after.caller - before.caller : after.all - before.all) / items,
                static_cast<double>(after.bytes - before.bytes) / items);
    std::fflush(stdout);
}

long long residentBytes() {
    std::ifstream statm("/proc/self/statm");
    long long pages = 0;
    long long resident = 0;
    statm >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

std::size_t count = 100000;        // items per count; fewer in --quick
std::size_t listedCount = 1000000; // tasks listed behind the gate; fewer in --quick

void dispatchAsyncFunctions() {
    const std::function<void()> empty = [] {};
    dispatchSync(empty, HXQualityOfService::Normal); // makes the global queue first
    HXTaskQueue* global = HXTaskQueue::getGlobalQueue(HXQualityOfService::Normal);
    const int workers = global->getConcurrencyCount();
    for (std::size_t i = 0; i < count; ++i) { // warm-up: mailboxes and maps reach their size
        dispatchAsync(empty, HXQualityOfService::Normal);
    }
    global->waitTillFinished();
    const Counts before = snapshot();
    for (std::size_t i = 0; i < count; ++i) {
        dispatchAsync(empty, HXQualityOfService::Normal);
    }
    const Counts submitted = snapshot();
    global->waitTillFinished();
    const Counts after = snapshot();
    print("dispatchAsync(function): all threads", workers, count, before, after);
    print("dispatchAsync(function): calling thread only", workers, count, before, submitted, true);
}

void queueWork(int threads) {
    const std::function<void()> empty = [] {};
    std::shared_ptr<HXTaskQueue> queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, threads);
    for (std::size_t i = 0; i < count; ++i) {
        queue->addTask(empty);
    }
    queue->waitTillFinished();

    Counts before = snapshot();
    for (std::size_t i = 0; i < count; ++i) {
        queue->addTask(empty);
    }
    queue->waitTillFinished();
    print("queue addTask(function): all threads", threads, count, before, snapshot());

    // Tasks made first, then counted from addTask to the end of their run:
    // what the queue itself costs per task.
    std::vector<std::shared_ptr<HXTask>> tasks;
    tasks.reserve(count);
    before = snapshot();
    for (std::size_t i = 0; i < count; ++i) {
        tasks.push_back(std::make_shared<HXTaskBlock>(empty));
    }
    const Counts made = snapshot();
    print("make_shared<HXTaskBlock>", threads, count, before, made);
    for (const auto& task : tasks) {
        queue->addTask(task);
    }
    queue->waitTillFinished();
    print("queue addTask(task) of a made task: all threads until it ran", threads, count, made, snapshot());
}

// 10^6 tasks (by default) depending on one gate that is held back, all listed in a queue:
// the bytes each costs while it waits, counted on the heap and seen in the
// resident set. Then the gate runs and every task must run.
int listedTasks(int threads) {
    const std::size_t listed = listedCount;
    std::atomic<std::size_t> ran{0};
    std::shared_ptr<HXTaskQueue> queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, threads);
    auto gate = std::make_shared<HXTaskBlock>([] {});
    std::vector<std::shared_ptr<HXTask>> tasks;
    tasks.reserve(listed);
    const long long rssBefore = residentBytes();
    const Counts before = snapshot();
    for (std::size_t i = 0; i < listed; ++i) {
        tasks.push_back(std::make_shared<HXTaskBlock>([&ran] { ran.fetch_add(1, std::memory_order_relaxed); }));
        tasks.back()->addDependency(gate);
    }
    const Counts made = snapshot();
    for (const auto& task : tasks) {
        queue->addTask(task);
    }
    const Counts after = snapshot();
    const long long rssAfter = residentBytes();
    print("listed task: made with its dependency on the gate", threads, listed, before, made);
    print("listed task: addTask while blocked", threads, listed, made, after);
    print("listed task: total", threads, listed, before, after);
    std::printf("# resident set growth per listed task (bytes)=%.1f\n", static_cast<double>(rssAfter - rssBefore) / listed);
    gate->run();
    queue->waitTillFinished();
    if (ran.load() != listed) {
        std::fprintf(stderr, "only %zu of %zu listed tasks ran after the gate\n", ran.load(), listed);
        return 1;
    }
    return 0;
}

void poolWork(int threads) {
    CrvHxBench::SimplePool pool(threads);
    for (std::size_t i = 0; i < count; ++i) {
        pool.post([] {});
    }
    pool.waitIdle();
    const Counts before = snapshot();
    for (std::size_t i = 0; i < count; ++i) {
        pool.post([] {});
    }
    pool.waitIdle();
    print("hand-written pool post(function): all threads", threads, count, before, snapshot());
}

#ifdef CRVHX_BENCH_WITH_ASIO
void asioWork(int threads) {
    boost::asio::thread_pool pool(static_cast<std::size_t>(threads));
    std::atomic<std::size_t> left{count};
    for (std::size_t i = 0; i < count; ++i) {
        boost::asio::post(pool, [] {});
    }
    // Drain the warm-up before counting.
    std::atomic<bool> drained{false};
    boost::asio::post(pool, [&drained] { drained.store(true); });
    while (!drained.load()) {
        std::this_thread::yield();
    }
    const Counts before = snapshot();
    for (std::size_t i = 0; i < count; ++i) {
        boost::asio::post(pool, [&left] { left.fetch_sub(1, std::memory_order_relaxed); });
    }
    while (left.load() != 0) {
        std::this_thread::yield();
    }
    print("Boost.Asio post(lambda): all threads", threads, count, before, snapshot());
    pool.join();
}
#endif

} // namespace

int main(int argc, char** argv) {
    const int hardware = static_cast<int>(std::thread::hardware_concurrency());
    std::vector<int> threadCounts = {1, 4, std::max(1, hardware - 1)};
    if (argc > 1 && std::string(argv[1]) == "--quick") {
        threadCounts = {1, 2};
        count = 10000;
        listedCount = 100000;
    }
    std::printf("what,threads,count,allocations_per_item,bytes_per_item\n");
    dispatchAsyncFunctions();
    for (int threads : threadCounts) {
        queueWork(threads);
        poolWork(threads);
#ifdef CRVHX_BENCH_WITH_ASIO
        asioWork(threads);
#endif
    }
    const int status = listedTasks(threadCounts.back());
    dispatchSafeShutdown();
    return status;
}
