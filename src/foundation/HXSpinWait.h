#pragma once

#include <chrono>
#include <thread>

#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64)
#  include <immintrin.h>
#  define CRVHX_CPU_RELAX() _mm_pause()
#else
#  define CRVHX_CPU_RELAX() std::this_thread::yield()
#endif

namespace Corvane::Halvern::Foundation {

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
