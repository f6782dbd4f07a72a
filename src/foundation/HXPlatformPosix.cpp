// Thread priorities and unload pinning for POSIX systems (Linux first).
//
// Priority mapping, relative to the process's base nice value (that of the
// main thread, read once): High = base - 2, Normal = base, Low = base + 2,
// all under SCHED_OTHER; Idle = SCHED_IDLE where the system has it (else
// base + 19, clamped). Every worker is set explicitly, because Linux threads
// inherit their creator's nice value and policy: a queue made from inside an
// Idle task still gets workers at its own class's priority. A raise the
// process may not make (no privilege) fails and is ignored, as on Windows;
// the thread then stays where it was.
#if !defined(_WIN32)

#include "foundation/HXPlatform.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace Corvane::Halvern::Foundation::HXPlatform {

namespace {

int baseNiceValue() {
    // Read once, from the main thread's entry (PRIO_PROCESS with the process
    // id), so it never depends on the thread that happens to make a queue.
    static const int base = [] {
        errno = 0;
        const int value = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
        return errno == 0 ? value : 0;
    }();
    return base;
}

int clampNice(int value) { return value < -20 ? -20 : (value > 19 ? 19 : value); }

} // namespace

void setCurrentThreadPriority(HXQualityOfService qualityOfService) {
    const int base = baseNiceValue();
#if defined(__linux__)
    const auto self = static_cast<id_t>(syscall(SYS_gettid));
#else
    const id_t self = 0;
#endif
    sched_param param{};
    param.sched_priority = 0;
    int nice = base;
    int policy = SCHED_OTHER;
    switch (qualityOfService) {
    case HXQualityOfService::High:
        nice = base - 2;
        break;
    case HXQualityOfService::Low:
        nice = base + 2;
        break;
    case HXQualityOfService::Idle:
#if defined(SCHED_IDLE)
        policy = SCHED_IDLE;
#else
        nice = base + 19;
#endif
        break;
    default: // Normal and every value outside the four classes
        break;
    }
    // Policy first: leaving SCHED_IDLE (inherited from an Idle creator) is
    // what makes the nice value count again.
    (void)pthread_setschedparam(pthread_self(), policy, &param);
    (void)setpriority(PRIO_PROCESS, self, clampNice(nice));
}

void setCurrentThreadBasePriority() { setCurrentThreadPriority(HXQualityOfService::Normal); }

namespace {
std::atomic<bool> pinned{false};
}

bool libraryPinned() { return pinned.load(); }

void pinLibrary() {
    if (pinned.exchange(true)) {
        return;
    }
    // Reopening our own object with RTLD_NODELETE marks it never to be
    // unmapped; the extra reference is deliberately kept.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&pinLibrary), &info) != 0 && info.dli_fname != nullptr) {
        (void)dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    }
}

namespace {
pthread_key_t threadExitKey;
std::once_flag threadExitKeyMade;
std::atomic<bool> threadExitKeyValid{false}; // set once, after the key exists
} // namespace

void setThreadExitHook(void (*hook)(void*), void* value) {
    pinLibrary();
    // A key's destructor runs at the exit of every thread whose value is not
    // null, before the thread's memory goes; there is no limit to the threads.
    std::call_once(threadExitKeyMade, [hook] {
        if (pthread_key_create(&threadExitKey, hook) == 0) {
            threadExitKeyValid.store(true, std::memory_order_release);
        }
    });
    if (threadExitKeyValid.load(std::memory_order_acquire)) {
        (void)pthread_setspecific(threadExitKey, value);
    }
}

void* threadExitValue() {
    return threadExitKeyValid.load(std::memory_order_acquire) ? pthread_getspecific(threadExitKey) : nullptr;
}

bool processIsTerminating() {
    // Other threads still run while static destructors run at exit or
    // dlclose; waiting for them is possible.
    return false;
}

bool holdsLoaderLock() {
    // A thread's end takes no lock that dlclose holds while it runs static
    // destructors: joining is possible there.
    return false;
}

} // namespace Corvane::Halvern::Foundation::HXPlatform

#endif
