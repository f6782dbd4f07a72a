#include "HXLibraryThread.h"

namespace Corvane::Halvern::Foundation {

namespace {
thread_local int handOffDepth = 0;
thread_local const void* currentWorkerGroup = nullptr;
thread_local bool endingAnnouncementFree = false;
thread_local const void* handOffTask = nullptr;
thread_local bool keptAnnouncement = false;
thread_local HXLibraryThread::KeptPublisher keptPublisher = nullptr;
thread_local void* keptContext = nullptr;
thread_local std::atomic<std::uint64_t>* keptSlot = nullptr;
thread_local HXLibraryThread::TurnHold* currentTurnHold = nullptr;

void clearKept() noexcept {
    keptAnnouncement = false;
    keptPublisher = nullptr;
    keptContext = nullptr;
    if (keptSlot != nullptr) {
        keptSlot->store(0, std::memory_order_relaxed);
    }
}
}

HXLibraryThread::Scope::Scope(const void* task) noexcept : previousTask(handOffTask) {
    ++handOffDepth;
    handOffTask = task;
}

HXLibraryThread::Scope::~Scope() {
    --handOffDepth;
    handOffTask = previousTask;
}

bool HXLibraryThread::isRunningTask() noexcept { return handOffDepth > 0; }

void HXLibraryThread::setWorkerGroup(const void* group) noexcept { currentWorkerGroup = group; }

const void* HXLibraryThread::workerGroup() noexcept { return currentWorkerGroup; }

HXLibraryThread::EndingScope::EndingScope(const void* task) noexcept : previous(endingAnnouncementFree) {
    endingAnnouncementFree = task != nullptr && task == handOffTask;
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
