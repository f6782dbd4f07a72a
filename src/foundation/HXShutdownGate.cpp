#include "foundation/HXShutdownGate.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

#include "foundation/HXLibraryThread.h"

namespace Corvane::Halvern::Foundation {

namespace {

struct GateState {
    // How many shutdowns are under way, for the passes' first test without
    // the mutex: a pass that reads 0 goes on, as if it had come before a
    // shutdown that starts at that moment (which waits for its work then).
    std::atomic<int> running{0}; // changed under mutex
    std::mutex mutex;
    std::condition_variable opened;
    std::set<std::uint64_t> underWay; // guarded by mutex
    std::uint64_t nextNumber = 1;     // guarded by mutex
};

GateState& gate() {
    // Never destroyed: a thread may still wait here while the process exits.
    static GateState* const state = new GateState;
    return *state;
}

thread_local int passDepth = 0;     // Pass and Running objects alive on this thread
thread_local int shutdownDepth = 0; // shutdowns this thread runs

// A host thread waits for the shutdowns under way when it came; one that
// starts later does not hold it up.
void waitForShutdowns() {
    GateState& state = gate();
    if (state.running.load(std::memory_order_seq_cst) == 0 || HXLibraryThread::isLibraryThread()) {
        return;
    }
    std::unique_lock<std::mutex> lock(state.mutex);
    // Shutdowns numbered from `arrival` on started after this thread came.
    const std::uint64_t arrival = state.nextNumber;
    state.opened.wait(lock, [&state, arrival] {
        return state.underWay.empty() || *state.underWay.begin() >= arrival;
    });
}

} // namespace

HXShutdownGate::Pass::Pass() {
    if (passDepth == 0 && shutdownDepth == 0) {
        waitForShutdowns();
    }
    // Counted only once the wait is over: if it throws, no destructor runs.
    ++passDepth;
}

HXShutdownGate::Pass::~Pass() { --passDepth; }

HXShutdownGate::Running::Running() noexcept { ++passDepth; }

HXShutdownGate::Running::~Running() { --passDepth; }

std::uint64_t HXShutdownGate::enter() {
    GateState& state = gate();
    std::lock_guard<std::mutex> lock(state.mutex);
    const std::uint64_t number = state.nextNumber++;
    state.underWay.insert(number); // may throw std::bad_alloc, changing nothing else
    state.running.fetch_add(1, std::memory_order_seq_cst);
    ++shutdownDepth;
    return number;
}

void HXShutdownGate::leave(std::uint64_t number) {
    GateState& state = gate();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.underWay.erase(number);
        state.running.fetch_sub(1, std::memory_order_seq_cst);
    }
    --shutdownDepth;
    state.opened.notify_all();
}

} // namespace Corvane::Halvern::Foundation
