/*
 * Per-thread state sits in thread-local variables, which static functions read and stack objects
 * change for their lifetime. Scope and EndingScope save the old value and put it back when
 * destroyed, so they must end in reverse order on the thread that built them. EndingScope compares
 * its task with the innermost Scope's to decide what takeContinuation returns.
 */
#include "HXLibraryThread.h"

#include "foundation/HXThreadLocal.h"

namespace Corvane::Halvern::Foundation {

namespace {
CRVHX_THREAD_LOCAL const void* currentWorkerPool = nullptr;
CRVHX_THREAD_LOCAL bool monitorHelper = false;
CRVHX_THREAD_LOCAL bool continuationFree = false;
// The calling thread's innermost hand-off scope; each scope links to the one
// it is nested in, so the chain is the thread's stack of hand-offs.
CRVHX_THREAD_LOCAL const HXLibraryThread::Scope* innermost = nullptr;
CRVHX_THREAD_LOCAL HXLibraryThread::BlockingObserver* blockingObserver = nullptr;
} // namespace

HXLibraryThread::Scope::Scope(const void* task, const void* queue) noexcept
    : runTask(task), servedQueue(queue), outerScope(innermost) {
    innermost = this;
}

HXLibraryThread::Scope::~Scope() { innermost = outerScope; }

bool HXLibraryThread::isRunningTask() noexcept { return innermost != nullptr; }

const HXLibraryThread::Scope* HXLibraryThread::innermostScope() noexcept { return innermost; }

void HXLibraryThread::setMonitorHelper() noexcept { monitorHelper = true; }

bool HXLibraryThread::isMonitorHelper() noexcept { return monitorHelper; }

void HXLibraryThread::setWorkerPool(const void* pool) noexcept { currentWorkerPool = pool; }

const void* HXLibraryThread::workerPool() noexcept { return currentWorkerPool; }

HXLibraryThread::EndingScope::EndingScope(const void* task) noexcept : previous(continuationFree) {
    // The null test matters: a Scope built without a task stores null too, and the two would
    // compare equal.
    continuationFree = task != nullptr && innermost != nullptr && task == innermost->task();
}

// An outer scope's unspent flag survives a nested one, even if the nested flag was taken.
HXLibraryThread::EndingScope::~EndingScope() { continuationFree = previous; }

bool HXLibraryThread::takeContinuation() noexcept {
    const bool free = continuationFree;
    continuationFree = false;
    return free;
}

void HXLibraryThread::setBlockingObserver(BlockingObserver* observer) noexcept { blockingObserver = observer; }

// The pointer is copied once, so both calls reach the same observer even if another is installed
// in between.
HXLibraryThread::Blocked::Blocked() noexcept : observer(blockingObserver) {
    if (observer != nullptr) {
        observer->blockingBegins();
    }
}

HXLibraryThread::Blocked::~Blocked() {
    if (observer != nullptr) {
        observer->blockingEnds();
    }
}

} // namespace Corvane::Halvern::Foundation
