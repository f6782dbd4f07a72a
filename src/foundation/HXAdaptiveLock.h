#pragma once

#include <chrono>
#include <mutex>
#include <thread>

#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64)
#  include <immintrin.h>
#  define CRVHX_CPU_RELAX() _mm_pause()
#else
#  define CRVHX_CPU_RELAX() std::this_thread::yield()
#endif

namespace Corvane::Halvern::Foundation {

/// Locks a std::mutex whose critical sections are a few instructions long
/// (a mailbox append, a claim): it retries briefly before blocking, because
/// under contention blocking costs a system call and a context switch,
/// far more than waiting for the holder to finish. After a bounded number of
/// tries it blocks as std::mutex::lock() does, so a holder that is not
/// running (a low-priority thread preempted) is waited for without burning
/// the processor.
inline void lockBriefly(std::mutex& mutex) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (mutex.try_lock()) {
            return;
        }
        CRVHX_CPU_RELAX();
    }
    mutex.lock();
}

/// std::lock_guard with lockBriefly.
class HXBriefLock {
public:
    explicit HXBriefLock(std::mutex& mutex) : held(mutex) { lockBriefly(held); }
    ~HXBriefLock() { held.unlock(); }
    HXBriefLock(const HXBriefLock&) = delete;
    HXBriefLock& operator=(const HXBriefLock&) = delete;

private:
    std::mutex& held;
};

/// Watches `ready` without a system call for at most `budget`: true as soon
/// as it holds, false when the time is up. The clock is read only every 64
/// looks, so a look costs a load and a pause. For waits that usually end
/// within microseconds, where sleeping and being woken would cost more.
template <class Ready>
bool watchFor(std::chrono::nanoseconds budget, Ready&& ready) {
    if (ready()) {
        return true;
    }
    const auto deadline = std::chrono::steady_clock::now() + budget;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (ready()) {
                return true;
            }
            CRVHX_CPU_RELAX();
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
    }
}

} // namespace Corvane::Halvern::Foundation
