#include "foundation/HXRecycler.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "foundation/HXCompactLock.h"
#include "foundation/HXPlatform.h"

#if defined(__SANITIZE_ADDRESS__)
#  define CRVHX_ASAN 1
#elif defined(__has_feature)
#  if __has_feature(address_sanitizer)
#    define CRVHX_ASAN 1
#  endif
#endif
#if defined(CRVHX_ASAN)
#  include <sanitizer/asan_interface.h>
// A block waiting in a cache is poisoned except for its link, so a use after
// free of a recycled object is still caught.
#  define CRVHX_POISON(block, bytes) ASAN_POISON_MEMORY_REGION(block, bytes)
#  define CRVHX_UNPOISON(block, bytes) ASAN_UNPOISON_MEMORY_REGION(block, bytes)
#else
#  define CRVHX_POISON(block, bytes) ((void)(block), (void)(bytes))
#  define CRVHX_UNPOISON(block, bytes) ((void)(block), (void)(bytes))
#endif

#if defined(__GNUC__) || defined(__clang__)
#  define CRVHX_PREFETCH_FOR_WRITE(address) __builtin_prefetch((address), 1)
#elif defined(_M_X64) || defined(_M_IX86)
#  include <xmmintrin.h>
#  define CRVHX_PREFETCH_FOR_WRITE(address) _mm_prefetch(reinterpret_cast<const char*>(address), _MM_HINT_T0)
#else
#  define CRVHX_PREFETCH_FOR_WRITE(address) ((void)(address))
#endif

namespace Corvane::Halvern::Foundation::HXRecycler {

namespace {

// A free block: its first bytes link it to the next free block of its class.
struct FreeBlock {
    FreeBlock* next;
};

struct Batch {
    FreeBlock* head = nullptr;
    std::size_t count = 0;
};

// One thread's cache. `active` takes frees and serves allocations; a full
// active batch becomes `spare`, and a spare already there goes to the depot,
// so a thread holds at most two batches per class and every move is O(1).
// Only its own thread touches it (and the exit hook, on that thread).
struct ThreadCache {
    Batch active[classCount];
    Batch spare[classCount];
};

// Full (or, from an ending thread, partial) batches any thread may take.
// Never destroyed: threads may free blocks during and after static
// destruction.
// The lock is held for a push or a pop of one batch. A producer and a
// consumer of the same class (a submitter and a worker) come to it at the
// same rate, often at the same moment: a compact lock waits out such a
// brief hold by spinning, where a std::mutex would put the late one to
// sleep and make the holder's release a system call.
struct Depot {
    HXCompactLock mutex;
    std::vector<Batch> batches[classCount]; // guarded by mutex; capacity reserved, never reallocated

    Depot() {
        for (auto& list : batches) {
            list.reserve(depotLimit);
        }
    }
};

std::atomic<std::int64_t> heapBlockCount{0};

// Unloaded without having started a thread of its own, the library really
// goes (on Windows; elsewhere a thread cache pins it): what the depot keeps
// goes back to the heap first, or it would be lost with the library's
// memory. The thread caches have been given back by then (see
// HXPlatform::setThreadExitHook); nothing takes from the depot any more.
// Not while the process ends: a stopped thread may hold the depot's lock.
struct DepotReleaser {
    constexpr DepotReleaser() = default;
    ~DepotReleaser();
};
DepotReleaser depotReleaser;

std::atomic<Depot*> madeDepot{nullptr}; // set once the depot exists

Depot& depot() {
    alignas(Depot) static unsigned char storage[sizeof(Depot)];
    static Depot* const instance = [] {
        Depot* made = new (storage) Depot();
        madeDepot.store(made);
        return made;
    }();
    return *instance;
}

// A thread's cache is its value for the platform's thread-exit hook, not a
// thread_local: it is released by that hook (whose place in a thread's
// teardown does not depend on the C++ runtime), and the library keeps no
// dynamic thread-local storage for it. Once the hook has run, the value is
// this marker: the ending thread then uses the heap directly.
char endedMarkerByte = 0;
void* const endedMarker = &endedMarkerByte;

constexpr std::size_t classOf(std::size_t bytes) { return bytes == 0 ? 0 : (bytes - 1) / classBytes; }
constexpr std::size_t sizeOfClass(std::size_t index) { return (index + 1) * classBytes; }

void* heapBlock(std::size_t index) {
    // Always the class's full size: the block may serve any request of the
    // class once it is recycled.
    void* block = ::operator new(sizeOfClass(index));
    heapBlockCount.fetch_add(1, std::memory_order_relaxed);
    return block;
}

void freeToHeap(FreeBlock* block) {
    CRVHX_UNPOISON(block, sizeof(FreeBlock));
    ::operator delete(static_cast<void*>(block));
    heapBlockCount.fetch_sub(1, std::memory_order_relaxed);
}

void freeBatchToHeap(Batch batch, std::size_t index) {
    while (batch.head != nullptr) {
        FreeBlock* next = batch.head->next;
        CRVHX_UNPOISON(batch.head, sizeOfClass(index));
        freeToHeap(batch.head);
        batch.head = next;
    }
}

// Hands a batch to the depot. With `mayBlock` false (a thread ending, maybe
// while the process ends and another thread was stopped holding the lock)
// the depot is only tried, and a batch that finds it busy or full goes back
// to the heap.
void toDepot(Batch batch, std::size_t index, bool mayBlock) {
    if (batch.head == nullptr) {
        return;
    }
    Depot& shared = depot();
    std::unique_lock<HXCompactLock> lock(shared.mutex, std::defer_lock);
    if (mayBlock) {
        lock.lock();
    } else {
        (void)lock.try_lock();
    }
    if (lock.owns_lock() && shared.batches[index].size() < depotLimit) {
        shared.batches[index].push_back(batch);
        return;
    }
    if (lock.owns_lock()) {
        lock.unlock();
    }
    freeBatchToHeap(batch, index);
}

Batch fromDepot(std::size_t index) {
    Depot& shared = depot();
    std::lock_guard<HXCompactLock> lock(shared.mutex);
    std::vector<Batch>& list = shared.batches[index];
    if (list.empty()) {
        return Batch{};
    }
    Batch batch = list.back();
    list.pop_back();
    return batch;
}

DepotReleaser::~DepotReleaser() {
    Depot* const made = madeDepot.load();
    if (made == nullptr || HXPlatform::libraryPinned() || HXPlatform::processIsTerminating()) {
        return;
    }
    Depot& shared = *made;
    std::lock_guard<HXCompactLock> lock(shared.mutex);
    for (std::size_t index = 0; index < classCount; ++index) {
        for (const Batch& batch : shared.batches[index]) {
            freeBatchToHeap(batch, index);
        }
        std::vector<Batch>().swap(shared.batches[index]);
    }
}

void releaseThreadCache(void* value) {
    if (value == endedMarker) {
        return; // the platform's second round: nothing left
    }
    auto* cache = static_cast<ThreadCache*>(value);
    // From here on this thread uses the heap directly, also if work later in
    // its teardown allocates or frees.
    HXPlatform::setThreadExitHook(&releaseThreadCache, endedMarker);
    for (std::size_t index = 0; index < classCount; ++index) {
        toDepot(cache->spare[index], index, false);
        toDepot(cache->active[index], index, false);
    }
    delete cache;
}

ThreadCache* cacheOfThisThread() {
    void* value = HXPlatform::threadExitValue();
    if (value == endedMarker) {
        return nullptr;
    }
    if (value != nullptr) {
        return static_cast<ThreadCache*>(value);
    }
    auto* cache = new ThreadCache();
    HXPlatform::setThreadExitHook(&releaseThreadCache, cache);
    if (HXPlatform::threadExitValue() != cache) {
        // The platform had no slot to give: without a hook the cache would
        // never be given back, so this thread uses the heap directly.
        delete cache;
        return nullptr;
    }
    return cache;
}

} // namespace

void* allocate(std::size_t bytes) {
    if (bytes > maxPooledBytes) {
        return ::operator new(bytes);
    }
    const std::size_t index = classOf(bytes);
    ThreadCache* cache = cacheOfThisThread();
    if (cache == nullptr) {
        return heapBlock(index);
    }
    Batch& active = cache->active[index];
    if (active.head == nullptr) {
        Batch& spare = cache->spare[index];
        if (spare.head != nullptr) {
            active = spare;
            spare = Batch{};
        } else {
            active = fromDepot(index);
            if (active.head == nullptr) {
                return heapBlock(index);
            }
        }
    }
    FreeBlock* block = active.head;
    CRVHX_UNPOISON(block, sizeOfClass(index));
    active.head = block->next;
    --active.count;
    // The next block of the batch was most likely freed on another thread
    // (a worker): asking for its first line now, to be written, overlaps
    // that transfer with whatever the caller does with this block. (All its
    // lines measured no better.)
    if (active.head != nullptr) {
        CRVHX_PREFETCH_FOR_WRITE(active.head);
    }
    return block;
}

void deallocate(void* memory, std::size_t bytes) noexcept {
    if (memory == nullptr) {
        return;
    }
    if (bytes > maxPooledBytes) {
        ::operator delete(memory);
        return;
    }
    const std::size_t index = classOf(bytes);
    auto* block = static_cast<FreeBlock*>(memory);
    ThreadCache* cache = nullptr;
    try {
        cache = cacheOfThisThread();
    } catch (...) {
        // No memory for a cache: the block goes back to the heap.
    }
    if (cache == nullptr) {
        freeToHeap(block);
        return;
    }
    Batch& active = cache->active[index];
    block->next = active.head;
    CRVHX_POISON(reinterpret_cast<unsigned char*>(block) + sizeof(FreeBlock), sizeOfClass(index) - sizeof(FreeBlock));
    active.head = block;
    if (++active.count < batchSize) {
        return;
    }
    Batch& spare = cache->spare[index];
    const Batch full = spare;
    spare = active;
    active = Batch{};
    if (full.head != nullptr) {
        // While the process ends, a thread the system has stopped may hold
        // the depot's lock.
        toDepot(full, index, !HXPlatform::processIsTerminating());
    }
}

void lockDepotForFork() { depot().mutex.lock(); }

void unlockDepotAfterFork() { depot().mutex.unlock(); }

std::int64_t heapBlocks() { return heapBlockCount.load(std::memory_order_relaxed); }

} // namespace Corvane::Halvern::Foundation::HXRecycler

