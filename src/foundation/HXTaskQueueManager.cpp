#include "HXTaskQueueManager.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstddef>

#include "HXGlobalQueueUse.h"
#include "HXLibraryThread.h"
#include "HXPlatform.h"

namespace Corvane::Halvern::Foundation {

namespace {

// Where instance() finds the manager. The slot itself is never destroyed, so
// a thread that calls instance() after unload (a queue the host kept) still
// finds a valid mutex and a valid answer.
struct ManagerSlot {
    std::mutex mutex;
    std::shared_ptr<HXTaskQueueManager> owner; // the static owner; empty after unload
    std::weak_ptr<HXTaskQueueManager> last;    // the manager handed out last
    bool unloaded = false;
};

// Made on first use and deleted only when the library is unloaded without
// ever having started a thread (then no late caller can exist).
std::atomic<ManagerSlot*> slotPointer{nullptr};

// Forgets the static owner and waits for every queue: what the library does
// when it is unloaded (process exit, dlclose or FreeLibrary).
void releaseManager(ManagerSlot& slot) {
    std::shared_ptr<HXTaskQueueManager> manager;
    {
        std::lock_guard<std::mutex> lock(slot.mutex);
        slot.unloaded = true;
        manager = std::move(slot.owner);
    }
    if (!manager) {
        return;
    }
    if (HXLibraryThread::isRunningTask()) {
        // This is a task's own thread calling exit(): what we would wait
        // for includes the caller. Forget everything and let the process
        // end.
        manager->abandonAll();
    } else {
        manager->waitAllQueues();
    }
}

// The unload teardown. Registered with atexit when the slot is made, that is
// at the library's first use rather than when it is loaded: exit handlers
// and static destructors run in the reverse order of their registration, so
// the wait for pending work comes before the destruction of every static
// object of the program made before that first use, which that work may
// still touch. A handler registered by a shared library also runs when the
// library is unloaded before process exit.
void releaseAtUnload() {
    ManagerSlot* const made = slotPointer.load();
    if (made == nullptr) {
        return;
    }
    if (HXPlatform::processIsTerminating()) {
        // Windows has ended every other thread wherever it was, perhaps
        // holding one of the locks a release takes (the slot's, the
        // manager's, a queue's): taking one could wait for ever. Nothing is
        // left to wait for or to tidy; the process's memory goes with it.
        return;
    }
    releaseManager(*made);
    if (!HXPlatform::libraryPinned()) {
        // No thread of the library ever ran, and the library's memory is
        // about to be unmapped: nothing can reach the slot any more.
        slotPointer.store(nullptr);
        delete made;
    }
}

ManagerSlot& managerSlot() {
    static ManagerSlot* const slot = [] {
        auto* made = new ManagerSlot;
        slotPointer.store(made);
        // Should the registration fail (no memory for the handler), the
        // library is not waited for at exit, as when exit() comes from a task.
        (void)std::atexit(&releaseAtUnload);
        return made;
    }();
    return *slot;
}

} // namespace

std::shared_ptr<HXTaskQueueManager> HXTaskQueueManager::instance() {
    ManagerSlot& slot = managerSlot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    if (slot.owner) {
        return slot.owner;
    }
    if (auto alive = slot.last.lock()) {
        return alive;
    }
    auto manager = std::make_shared<HXTaskQueueManager>();
    slot.last = manager;
    if (!slot.unloaded) {
        slot.owner = manager;
    }
    return manager;
}

void HXTaskQueueManager::lockSlotForFork() { managerSlot().mutex.lock(); }

void HXTaskQueueManager::unlockSlotAfterFork(bool inChild) {
    ManagerSlot& slot = managerSlot();
    if (inChild) {
        // Moves and copies of references only: the managers stay alive
        // through their own hold, and the weak reference dropped is to a
        // manager that lives on.
        std::shared_ptr<HXTaskQueueManager> inherited[] = {std::move(slot.owner), slot.last.lock()};
        for (std::shared_ptr<HXTaskQueueManager>& manager : inherited) {
            if (manager && !manager->inheritedHold) {
                manager->inheritedHold = manager;
            }
        }
        if (inherited[1]) {
            slot.last.reset();
        }
    }
    slot.mutex.unlock();
}

HXTaskQueueManager::HXTaskQueueManager() = default;

HXTaskQueueManager::~HXTaskQueueManager() {
    // Normally the unload handling has emptied everything already; then this
    // waits for nothing.
    if (HXPlatform::processIsTerminating() || HXLibraryThread::isRunningTask()) {
        abandonAll();
    } else {
        waitAllQueues();
    }
}

void HXTaskQueueManager::registerQueue(const std::shared_ptr<HXTaskQueue>& queue, HXRegisteredQueue* handle) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (queues.size() >= pruneAt) {
        pruneExpiredLocked();
    }
    queues.push_back(Registration{queue, handle, registrations});
    ++registrations;
}

void HXTaskQueueManager::pruneExpiredLocked() {
    queues.erase(std::remove_if(queues.begin(), queues.end(),
                                [](const Registration& entry) { return entry.queue.expired(); }),
                 queues.end());
    pruneAt = std::max(pruneFloor, 2 * queues.size());
}

std::size_t HXTaskQueueManager::registeredCount() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return queues.size();
}

bool HXTaskQueueManager::hasGlobalQueue(HXQualityOfService qualityOfService) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return globalQueues.count(qualityOfService) != 0;
}

int HXTaskQueueManager::globalQueueWorkerCount(unsigned hardwareThreads) {
    const unsigned n = hardwareThreads == 0 ? 1 : hardwareThreads;
    const int count = static_cast<int>(std::ceil(static_cast<float>(n - 1) * 0.25f));
    return count < 1 ? 1 : count;
}

HXTaskQueue* HXTaskQueueManager::globalQueue(HXQualityOfService qualityOfService, HXQueueMaker make) {
    return sharedGlobalQueue(qualityOfService, make).get();
}

std::shared_ptr<HXTaskQueue> HXTaskQueueManager::sharedGlobalQueue(HXQualityOfService qualityOfService,
                                                                HXQueueMaker make) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    auto found = globalQueues.find(qualityOfService);
    if (found == globalQueues.end()) {
        const int count = globalQueueWorkerCount(std::thread::hardware_concurrency());
        // createQueue registers the queue, taking `mutex` again on this
        // thread; the lock is recursive for exactly that.
        std::shared_ptr<HXTaskQueue> queue = make(qualityOfService, count);
        found = globalQueues.emplace(qualityOfService, std::move(queue)).first;
        // From now on dispatches find it without this lock (see
        // HXGlobalQueueUse); the map's reference is what keeps it.
        HXGlobalQueueUse::publish(qualityOfService, found->second.get());
    }
    return found->second;
}

bool HXTaskQueueManager::servesAnyOf(const std::vector<Registration>& registered) {
    // Locked outside the manager's lock: the reference taken here may be the
    // last one when it goes, and destroying a queue joins its workers, one of
    // which may be waiting for that lock. A queue whose hand-off runs on this
    // thread is held by that hand-off, so it is never the one destroyed.
    for (const Registration& entry : registered) {
        const std::shared_ptr<HXTaskQueue> queue = entry.queue.lock();
        if (!queue) {
            continue;
        }
        for (const HXLibraryThread::Scope* scope = HXLibraryThread::innermostScope(); scope != nullptr;
             scope = scope->outer()) {
            if (scope->queue() == entry.handle) {
                return true;
            }
        }
    }
    return false;
}

void HXTaskQueueManager::waitAllQueues() {
    // The registry is copied and the queues are waited for without `mutex`:
    // a task that makes a queue or dispatches during the wait must be able to
    // take it, or the queue it runs on would never become idle. No thread is
    // held back meanwhile, a host thread neither: the awaited work may need
    // what it does next (a dependency it dispatches, a destructor that
    // dispatches), and holding it would make the two wait for each other.
    // Work that goes on arriving keeps the shutdown waiting only while it
    // keeps a queue busy without a pause: the wait is woken each time the
    // queue becomes idle.
    //
    // From a thread that runs a task of a registered queue nothing is waited
    // for: that task keeps its own queue busy, and any other queue may wait
    // for it in turn. The registrations are still forgotten and the global
    // queues released; work already listed keeps its queue alive until it
    // has run, so nothing is lost. A task of a queue that is not registered
    // (one an earlier shutdown forgot) keeps no registered queue busy, so
    // its shutdown waits as a host thread's does: returning at once would
    // leave the work it waits for to no later shutdown, since the queues it
    // releases are forgotten.
    //
    // On a worker's thread outside a task (a destructor of what a task's
    // function captured, run at the end of its hand-off), the queues are
    // waited for but not the workers' return from their last item nor the
    // helpers: that worker could not come back while it waits, and two such
    // shutdowns on two queues would wait for each other. The same on a
    // monitor helper's thread: two helpers whose shutdowns each joined the
    // other helpers of their queue would wait for each other's end.
    std::vector<Registration> registered;
    std::uint64_t registeredThrough = 0; // the registrations this shutdown forgets: those numbered below
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        registeredThrough = registrations;
        registered = queues;
    }
    const bool waits = !HXLibraryThread::isRunningTask() || !servesAnyOf(registered);
    if (!waits) {
        registered.clear();
    }
    const bool settles =
        waits && HXLibraryThread::workerPool() == nullptr && !HXLibraryThread::isMonitorHelper();
    std::vector<const void*> settled; // the queues whose helpers are joined at the end
    for (const Registration& entry : registered) {
        if (std::shared_ptr<HXTaskQueue> queue = entry.queue.lock()) {
            entry.handle->waitTillIdle();
            if (settles) {
                // Idle is counted before a worker has let go of the task it
                // ran (and of what the task's function captured) and of its
                // own reference to the queue: that host code must not still
                // run when the shutdown returns, and a global queue released
                // below must not be torn down on its own worker instead of
                // joined here.
                entry.handle->waitTillWorkersSettle();
                settled.push_back(entry.handle);
            }
        }
    }
    std::map<HXQualityOfService, std::shared_ptr<HXTaskQueue>> released;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        // Only what was registered when this shutdown started (another
        // shutdown may have forgotten some of it meanwhile): a queue made
        // during the wait stays registered, for the next shutdown.
        const auto firstKept =
            std::find_if(queues.begin(), queues.end(),
                         [registeredThrough](const Registration& entry) { return entry.number >= registeredThrough; });
        queues.erase(queues.begin(), firstKept);
        pruneAt = std::max(pruneFloor, 2 * queues.size());
        HXGlobalQueueUse::unpublishAll();
        released.swap(globalQueues);
    }
    // Dispatches that found one of them published may still be adding work
    // to it: they end first. Then the global queues are destroyed here,
    // outside `mutex`: destroying one joins its workers, and a worker may be
    // waiting for `mutex`.
    HXGlobalQueueUse::waitForUses();
    released.clear();
    if (settles) {
        // A helper whose work is done may still be ending: its thread's
        // teardown frees memory, and the hand-off it ran may have held the
        // last reference to a queue released just now, which it then tears
        // down. The caller must not go on, perhaps to exit the process,
        // while it does. No lock is held here: a helper may still be running
        // a task that takes `mutex`.
        helpers.joinStarted(settled);
    }
}

void HXTaskQueueManager::abandonAll() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    queues.clear();
    // Never destroyed: their threads are gone or may include the caller, so
    // their destructors could only hang. The process is ending; the
    // graveyard stays reachable so leak checkers see it as intended.
    // Unpublished without waiting for the dispatches using them: they are
    // never destroyed.
    HXGlobalQueueUse::unpublishAll();
    static auto* const graveyard = new std::vector<std::shared_ptr<HXTaskQueue>>();
    for (auto& entry : globalQueues) {
        graveyard->push_back(std::move(entry.second));
    }
    globalQueues.clear();
}

} // namespace Corvane::Halvern::Foundation
