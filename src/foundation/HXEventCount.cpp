#include "foundation/HXEventCount.h"

namespace Corvane::Halvern::Foundation {

void HXEventCount::commitWait(Key key) {
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The epoch is raised before the notifier takes the mutex: seen
        // unchanged here, under the mutex, the notifier has not notified yet
        // and will find this thread waiting when it does. A token returns
        // this thread even if it announced itself after the notification:
        // the condition variable may wake it instead of an older waiter, and
        // the wake-up mark needs a waiter to come back.
        ++sleeping;
        condition.wait(lock, [this, key] {
            return tokens > 0 || static_cast<Key>(state.load(std::memory_order_seq_cst) >> epochShift) != key;
        });
        --sleeping;
        if (tokens > 0) {
            --tokens;
        }
    }
    withdraw();
}

void HXEventCount::notifyOne() {
    std::uint64_t seen = state.load(std::memory_order_seq_cst);
    do {
        if ((seen & waiterMask) == 0 || (seen & wakingBit) != 0) {
            return;
        }
    } while (!state.compare_exchange_weak(seen, (seen + epochStep) | wakingBit, std::memory_order_seq_cst,
                                          std::memory_order_seq_cst));
    signal(false);
}

void HXEventCount::notifyAll() {
    if ((state.load(std::memory_order_seq_cst) & waiterMask) == 0) {
        return;
    }
    state.fetch_add(epochStep, std::memory_order_seq_cst);
    signal(true);
}

void HXEventCount::signal(bool all) {
    // Taken before notifying: a waiter that saw the old epoch under the
    // mutex is inside wait() by the time this gets the mutex.
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A token only for a thread asleep in commitWait, never more tokens
        // than such threads: one announced but not asleep yet sees the
        // epoch moved instead, and a token left over would let a later
        // sleeper return at once, again and again, without a notification.
        if (!all && tokens < sleeping) {
            ++tokens;
        }
    }
    if (all) {
        condition.notify_all();
    } else {
        condition.notify_one();
    }
}

} // namespace Corvane::Halvern::Foundation
