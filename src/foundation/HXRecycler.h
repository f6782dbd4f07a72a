#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "foundation/HXVisibility.h"

namespace Corvane::Halvern::Foundation {

/// Recycles the memory of the library's small, short-lived objects (task
/// private objects, blocks, hand-offs).
///
/// Why: a task is typically made on one thread and released on a worker. With
/// the general-purpose heap every such pair then takes the same heap lock from
/// two threads at once, and the waits on that lock (a system call and a
/// context switch each) cost more than everything else a task does. Here each
/// thread keeps a small cache per size class; blocks move between threads in
/// batches through a shared depot, so the producer and the workers meet on a
/// lock only once per batch.
///
/// Sizes up to maxPooledBytes are pooled in 64-byte classes; larger requests
/// go straight to ::operator new. What the caches and the depot hold is
/// bounded (perThreadLimit blocks per class and thread, depotLimit batches per
/// class); beyond that, blocks go back to the heap. A thread's cache is handed
/// to the depot when the thread ends (a platform thread-exit hook, so threads
/// the host starts are covered too), and no block is lost or leaked with it.
///
/// Thread safety: allocate and deallocate may be called from any thread,
/// including while a thread ends; a block may be freed on another thread than
/// the one that allocated it. A caller must free a block with the same size
/// it asked for.
namespace HXRecycler {

constexpr std::size_t classBytes = 64;
constexpr std::size_t classCount = 8;
constexpr std::size_t maxPooledBytes = classBytes * classCount;
constexpr std::size_t batchSize = 32;
constexpr std::size_t perThreadLimit = 2 * batchSize;
constexpr std::size_t depotLimit = 64;

CRVHX_HIDDEN void* allocate(std::size_t bytes);
CRVHX_HIDDEN void deallocate(void* block, std::size_t bytes) noexcept;

/// fork() support (see HXForkPosix.cpp): takes the depot's lock before a
/// fork, so that no other thread holds it (halfway through a change of the
/// depot) when the process is copied; the parent and the child let go of it
/// after the fork. The child keeps every batch of the depot; what the
/// caches of the parent's other threads held is lost to it (those threads
/// do not exist there).
CRVHX_HIDDEN void lockDepotForFork();
CRVHX_HIDDEN void unlockDepotAfterFork();

/// Blocks of the pooled classes taken from the heap and not given back (in
/// use or cached). For tests: it stays bounded however many threads come and
/// go.
CRVHX_HIDDEN std::int64_t heapBlocks();

} // namespace HXRecycler

/// A standard allocator on top of HXRecycler, for std::allocate_shared and
/// the standard containers.
template <class T>
struct HXRecyclingAllocator {
    using value_type = T;

    HXRecyclingAllocator() noexcept = default;
    template <class U>
    HXRecyclingAllocator(const HXRecyclingAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        static_assert(alignof(T) <= alignof(std::max_align_t), "recycled blocks have the heap's alignment");
        if (count > maxCount()) {
            throw std::bad_alloc();
        }
        return static_cast<T*>(HXRecycler::allocate(count * sizeof(T)));
    }
    void deallocate(T* block, std::size_t count) noexcept { HXRecycler::deallocate(block, count * sizeof(T)); }

    template <class U>
    bool operator==(const HXRecyclingAllocator<U>&) const noexcept {
        return true;
    }
    template <class U>
    bool operator!=(const HXRecyclingAllocator<U>&) const noexcept {
        return false;
    }

private:
    static constexpr std::size_t maxCount() { return static_cast<std::size_t>(-1) / sizeof(T); }
};

/// std::make_shared with the object and its owner counts in one recycled
/// block.
template <class T, class... Arguments>
std::shared_ptr<T> makeRecycled(Arguments&&... arguments) {
    return std::allocate_shared<T>(HXRecyclingAllocator<T>(), std::forward<Arguments>(arguments)...);
}

} // namespace Corvane::Halvern::Foundation
