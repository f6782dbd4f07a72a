#include "HXOwnedThread.h"

#include <utility>

#include "HXPlatform.h"

namespace Corvane::Halvern::Foundation {

HXOwnedThread::HXOwnedThread(std::function<void()> body) : mark(std::make_shared<Mark>()) {
    thread = std::thread([body = std::move(body), mark = mark]() mutable {
        body();
        // What the function holds goes before the mark: releasing it may run
        // destructors of the host's objects.
        body = nullptr;
        std::lock_guard<std::mutex> lock(mark->mutex);
        mark->done = true;
        // Under the lock: the owner may let go of the mark as soon as it
        // sees it set (the thread's own reference keeps it alive anyway).
        mark->condition.notify_all();
    });
}

bool HXOwnedThread::finished() const {
    if (!mark) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mark->mutex);
    return mark->done;
}

void HXOwnedThread::end() {
    if (!thread.joinable()) {
        return;
    }
    if (HXPlatform::holdsLoaderLock()) {
        std::unique_lock<std::mutex> lock(mark->mutex);
        mark->condition.wait(lock, [this] { return mark->done; });
        lock.unlock();
        thread.detach();
        return;
    }
    thread.join();
}

void HXOwnedThread::detach() {
    if (thread.joinable()) {
        thread.detach();
    }
}

} // namespace Corvane::Halvern::Foundation
