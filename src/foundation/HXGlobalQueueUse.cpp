#include "foundation/HXGlobalQueueUse.h"

#include <cstddef>
#include <cstdint>
#include <new>
#include <thread>

#include "foundation/HXCompactLock.h"
#include "foundation/HXSpinWait.h"
#include "foundation/HXLibraryThread.h"
#include "foundation/HXTaskQueueManager.h"
#include "foundation/HXThreadLocal.h"

namespace Corvane::Halvern::Foundation {

namespace {

constexpr std::uint32_t publishedClasses = 4; // High, Normal, Low, Idle
constexpr std::size_t stripeCount = 16;

// Each stripe counts the uses of its threads in two halves, one per parity
// of the table's epoch: a wait flips the epoch and waits only for the half
// counted before the flip, so uses that keep coming from other threads
// cannot hold it up for ever.
struct alignas(64) Stripe {
    std::atomic<long> uses[2] = {};
};

// Constant-initialised and trivially destructible: valid from the first
// instruction of the library to the last, whatever the order of static
// construction and destruction.
struct Table {
    std::atomic<HXTaskQueue*> queues[publishedClasses] = {};
    Stripe stripes[stripeCount];
    std::atomic<std::size_t> nextStripe{0};
    std::atomic<std::uint32_t> epoch{0};
    HXCompactLock waitLock; // one wait at a time: each flips the epoch once
};
Table table;

// This thread's stripe (given out in turn, so up to stripeCount submitting
// threads each have one to themselves) and how many uses of its own are
// counted there right now, per half. Plain values: no thread-exit work.
CRVHX_THREAD_LOCAL std::size_t ownStripe = stripeCount;
CRVHX_THREAD_LOCAL long ownUses[2] = {0, 0};

std::size_t stripeOfThisThread() {
    if (ownStripe == stripeCount) {
        ownStripe = table.nextStripe.fetch_add(1, std::memory_order_relaxed) % stripeCount;
    }
    return ownStripe;
}

bool isPublishedClass(HXQualityOfService qualityOfService) {
    return static_cast<std::uint32_t>(qualityOfService) < publishedClasses;
}

} // namespace

HXGlobalQueueUse::HXGlobalQueueUse(HXQualityOfService qualityOfService, HXQueueMaker make) {
    if (isPublishedClass(qualityOfService)) {
        Stripe& stripe = table.stripes[stripeOfThisThread()];
        // Counted in the half of the epoch that is still current after the
        // count: a use counted in a half that a wait has already flipped
        // away from might otherwise be missed by the next wait.
        std::uint32_t parity = 0;
        for (;;) {
            const std::uint32_t epoch = table.epoch.load(std::memory_order_seq_cst);
            parity = epoch & 1u;
            stripe.uses[parity].fetch_add(1, std::memory_order_seq_cst);
            if (table.epoch.load(std::memory_order_seq_cst) == epoch) {
                break;
            }
            stripe.uses[parity].fetch_sub(1, std::memory_order_relaxed);
        }
        HXTaskQueue* const found =
            table.queues[static_cast<std::uint32_t>(qualityOfService)].load(std::memory_order_seq_cst);
        if (found != nullptr) {
            counted = &stripe.uses[parity];
            half = parity;
            queue = found;
            ++ownUses[parity];
            return;
        }
        stripe.uses[parity].fetch_sub(1, std::memory_order_release);
    }
    owner = HXTaskQueueManager::instance()->sharedGlobalQueue(qualityOfService, make);
    queue = owner.get();
}

HXGlobalQueueUse::~HXGlobalQueueUse() {
    if (counted != nullptr) {
        --ownUses[half];
        // Releasing: what this use did with the queue happens before the
        // manager, having seen the count drop, lets go of it.
        counted->fetch_sub(1, std::memory_order_release);
    }
}

HXTaskQueue* HXGlobalQueueUse::published(HXQualityOfService qualityOfService) {
    if (!isPublishedClass(qualityOfService)) {
        return nullptr;
    }
    return table.queues[static_cast<std::uint32_t>(qualityOfService)].load(std::memory_order_acquire);
}

void HXGlobalQueueUse::publish(HXQualityOfService qualityOfService, HXTaskQueue* queue) {
    if (isPublishedClass(qualityOfService)) {
        table.queues[static_cast<std::uint32_t>(qualityOfService)].store(queue, std::memory_order_seq_cst);
    }
}

void HXGlobalQueueUse::unpublishAll() {
    for (std::atomic<HXTaskQueue*>& slot : table.queues) {
        slot.store(nullptr, std::memory_order_seq_cst);
    }
}

void HXGlobalQueueUse::waitForUses() {
    // Every use that may have found a pointer published before the last
    // unpublishing was counted before that unpublishing (in the single order
    // of sequentially consistent operations), in the half current then,
    // which is the half this flip leaves. Uses counted after it find the
    // pointers empty, or a queue published later, which a later wait covers.
    // A half seen at its own thread's share (zero on other stripes) has no
    // such use left: each thread lowers only what it raised. Uses end within
    // a call that adds work; a moment of spinning is all a wait usually
    // costs.
    HXLibraryThread::Blocked blocked;
    std::lock_guard<HXCompactLock> lock(table.waitLock);
    const std::uint32_t old = table.epoch.fetch_add(1, std::memory_order_seq_cst) & 1u;
    const std::size_t own = ownStripe;
    for (std::size_t i = 0; i < stripeCount; ++i) {
        const long mine = i == own ? ownUses[old] : 0;
        std::atomic<long>& uses = table.stripes[i].uses[old];
        while (uses.load(std::memory_order_acquire) > mine) {
            for (int spin = 0; spin < 64 && uses.load(std::memory_order_relaxed) > mine; ++spin) {
                CRVHX_CPU_RELAX();
            }
            std::this_thread::yield();
        }
    }
}

void HXGlobalQueueUse::resetInChild() {
    unpublishAll();
    for (std::size_t i = 0; i < stripeCount; ++i) {
        for (unsigned parity = 0; parity < 2; ++parity) {
            table.stripes[i].uses[parity].store(i == ownStripe ? ownUses[parity] : 0, std::memory_order_relaxed);
        }
    }
    // A compact lock is trivially destructible: a new one over it is free.
    new (&table.waitLock) HXCompactLock();
}

} // namespace Corvane::Halvern::Foundation
