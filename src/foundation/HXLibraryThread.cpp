#include "HXLibraryThread.h"

namespace Corvane::Halvern::Foundation {

namespace {
thread_local int handOffDepth = 0;
thread_local const void* currentWorkerGroup = nullptr;
thread_local bool endingAnnouncementFree = false;
}

HXLibraryThread::Scope::Scope() noexcept { ++handOffDepth; }
HXLibraryThread::Scope::~Scope() { --handOffDepth; }

bool HXLibraryThread::isRunningTask() noexcept { return handOffDepth > 0; }

void HXLibraryThread::setWorkerGroup(const void* group) noexcept { currentWorkerGroup = group; }

const void* HXLibraryThread::workerGroup() noexcept { return currentWorkerGroup; }

HXLibraryThread::EndingScope::EndingScope() noexcept : previous(endingAnnouncementFree) {
    endingAnnouncementFree = true;
}

HXLibraryThread::EndingScope::~EndingScope() { endingAnnouncementFree = previous; }

bool HXLibraryThread::takeEndingAnnouncement() noexcept {
    const bool free = endingAnnouncementFree;
    endingAnnouncementFree = false;
    return free;
}

} // namespace Corvane::Halvern::Foundation
