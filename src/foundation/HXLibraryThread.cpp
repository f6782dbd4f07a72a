#include "HXLibraryThread.h"

#include "foundation/HXThreadLocal.h"

namespace Corvane::Halvern::Foundation {

namespace {
CRVHX_THREAD_LOCAL const void* currentWorkerGroup = nullptr;
CRVHX_THREAD_LOCAL bool monitorHelper = false;
CRVHX_THREAD_LOCAL bool endingAnnouncementFree = false;
// The calling thread's innermost hand-off scope; each scope links to the one
// it is nested in, so the chain is the thread's stack of hand-offs.
CRVHX_THREAD_LOCAL const HXLibraryThread::Scope* innermost = nullptr;
CRVHX_THREAD_LOCAL bool keptAnnouncement = false;
CRVHX_THREAD_LOCAL HXLibraryThread::KeptPublisher keptPublisher = nullptr;
CRVHX_THREAD_LOCAL void* keptContext = nullptr;
CRVHX_THREAD_LOCAL std::atomic<std::uint64_t>* keptSlot = nullptr;
CRVHX_THREAD_LOCAL HXLibraryThread::TurnHold* currentTurnHold = nullptr;

void clearKept() noexcept {
    keptAnnouncement = false;
    keptPublisher = nullptr;
    keptContext = nullptr;
    if (keptSlot != nullptr) {
        keptSlot->store(0, std::memory_order_relaxed);
    }
}
}

HXLibraryThread::Scope::Scope(const void* task, const void* queue) noexcept
    : runTask(task), servedQueue(queue), outerScope(innermost) {
    innermost = this;
}

HXLibraryThread::Scope::~Scope() { innermost = outerScope; }

bool HXLibraryThread::isRunningTask() noexcept { return innermost != nullptr; }

const HXLibraryThread::Scope* HXLibraryThread::innermostScope() noexcept { return innermost; }

void HXLibraryThread::setMonitorHelper() noexcept { monitorHelper = true; }

bool HXLibraryThread::isMonitorHelper() noexcept { return monitorHelper; }

void HXLibraryThread::setWorkerGroup(const void* group) noexcept { currentWorkerGroup = group; }

const void* HXLibraryThread::workerGroup() noexcept { return currentWorkerGroup; }

HXLibraryThread::EndingScope::EndingScope(const void* task) noexcept : previous(endingAnnouncementFree) {
    endingAnnouncementFree = task != nullptr && innermost != nullptr && task == innermost->task();
}

HXLibraryThread::EndingScope::~EndingScope() { endingAnnouncementFree = previous; }

bool HXLibraryThread::takeEndingAnnouncement(KeptPublisher publisher, void* context) noexcept {
    const bool free = endingAnnouncementFree;
    endingAnnouncementFree = false;
    if (free) {
        keptAnnouncement = true;
        keptPublisher = publisher;
        keptContext = context;
    }
    return free;
}

bool HXLibraryThread::hasKeptAnnouncement() noexcept { return keptAnnouncement; }

bool HXLibraryThread::takeKeptAnnouncement() noexcept {
    const bool kept = keptAnnouncement;
    if (kept) {
        clearKept();
    }
    return kept;
}

void HXLibraryThread::publishKeptBeforeBlocking() {
    if (!keptAnnouncement) {
        return;
    }
    const KeptPublisher publisher = keptPublisher;
    void* const context = keptContext;
    // Cleared first: the publication is made once, and a wait inside it
    // (there is none) would not come back here.
    clearKept();
    if (publisher != nullptr) {
        publisher(context);
    }
}

void HXLibraryThread::setTurnHold(TurnHold* hold) noexcept { currentTurnHold = hold; }

HXLibraryThread::TurnHold* HXLibraryThread::turnHold() noexcept { return currentTurnHold; }

void HXLibraryThread::setKeptSlot(std::atomic<std::uint64_t>* slot) noexcept { keptSlot = slot; }

void HXLibraryThread::noteKeptSequence(std::uint64_t sequence) noexcept {
    if (keptAnnouncement && keptSlot != nullptr) {
        keptSlot->store(sequence, std::memory_order_relaxed);
    }
}

} // namespace Corvane::Halvern::Foundation
