#include "HXHelperThreads.h"

#include <algorithm>
#include <utility>

namespace Corvane::Halvern::Foundation {

HXHelperThreads::~HXHelperThreads() {
    for (Helper& helper : helpers) {
        helper.thread.detach();
    }
}

void HXHelperThreads::start(const void* owner, std::function<void()> work) {
    // Finished helpers are taken out first (under the lock) and joined
    // outside it: a flag set means the thread has only its teardown left,
    // so these joins are short.
    std::list<Helper> finished = takeOut([](const Helper& helper) { return helper.thread.finished(); });
    for (Helper& helper : finished) {
        helper.thread.end();
    }

    // The node is made before the thread, so a failure to allocate it starts
    // nothing; it is listed once the thread runs.
    std::list<Helper> made(1);
    Helper& helper = made.front();
    helper.owner = owner;
    // What the work holds (a helper holds the workers it visits) goes before
    // the mark: releasing it may destroy a worker and join its thread, and a
    // join of a finished helper must stay short.
    helper.thread = HXOwnedThread(std::move(work));
    std::lock_guard<std::mutex> lock(mutex);
    helpers.splice(helpers.end(), made);
}

void HXHelperThreads::joinStarted(const std::vector<const void*>& owners) {
    const std::thread::id self = std::this_thread::get_id();
    std::list<Helper> joining = takeOut([&](const Helper& helper) {
        return helper.thread.id() != self && std::find(owners.begin(), owners.end(), helper.owner) != owners.end();
    });
    for (Helper& helper : joining) {
        helper.thread.end();
    }
}

std::size_t HXHelperThreads::listedCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return helpers.size();
}

} // namespace Corvane::Halvern::Foundation
