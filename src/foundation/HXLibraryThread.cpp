#include "HXLibraryThread.h"

namespace Corvane::Halvern::Foundation {

namespace {
thread_local int handOffDepth = 0;
thread_local const void* currentWorkerGroup = nullptr;
thread_local bool endingAnnouncementFree = false;
thread_local const void* handOffTask = nullptr;
thread_local bool keptAnnouncement = false;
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

bool HXLibraryThread::takeEndingAnnouncement() noexcept {
    const bool free = endingAnnouncementFree;
    endingAnnouncementFree = false;
    keptAnnouncement = keptAnnouncement || free;
    return free;
}

bool HXLibraryThread::takeKeptAnnouncement() noexcept {
    const bool kept = keptAnnouncement;
    keptAnnouncement = false;
    return kept;
}

} // namespace Corvane::Halvern::Foundation
