// Thread priorities, unload pinning, unload and loader-lock detection for
// Windows.
#if defined(_WIN32)

#include "foundation/HXPlatform.h"

#include <windows.h>
#include <winternl.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>

// Exported by ntdll (linked as its import library); not in the SDK headers.
extern "C" BOOLEAN NTAPI RtlDllShutdownInProgress(void);
extern "C" BOOL NTAPI RtlIsCriticalSectionLockedByThread(RTL_CRITICAL_SECTION* section);
extern "C" PEB* NTAPI RtlGetCurrentPeb(void);

namespace Corvane::Halvern::Foundation::HXPlatform {

namespace {
std::atomic<bool> terminating{false};
}

// Called by DllMain only.
void markProcessTerminating();
void closeThreadExitHook();

void setCurrentThreadPriority(HXQualityOfService qualityOfService) {
    int priority = THREAD_PRIORITY_NORMAL;
    switch (qualityOfService) {
    case HXQualityOfService::High:
        priority = THREAD_PRIORITY_ABOVE_NORMAL;
        break;
    case HXQualityOfService::Low:
        priority = THREAD_PRIORITY_BELOW_NORMAL;
        break;
    case HXQualityOfService::Idle:
        priority = THREAD_PRIORITY_IDLE;
        break;
    default: // Normal and every value outside the four classes
        break;
    }
    // Set from the thread itself, before its first message. The result is
    // ignored: on failure the thread keeps its default priority.
    (void)SetThreadPriority(GetCurrentThread(), priority);
}

void setCurrentThreadBasePriority() {
    // A new thread starts at THREAD_PRIORITY_NORMAL, whatever its creator
    // runs at: nothing to change.
}

namespace {
std::atomic<bool> pinned{false};
}

bool libraryPinned() { return pinned.load(); }

void pinLibrary() {
    if (pinned.exchange(true)) {
        return;
    }
    // Once the library has threads of its own, FreeLibrary must not unmap
    // the code they run, and DllMain cannot wait for them under the loader
    // lock. Pinning keeps the DLL loaded until the process ends.
    HMODULE self = nullptr;
    (void)GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                             reinterpret_cast<LPCWSTR>(&pinLibrary), &self);
}

namespace {
void (*threadExitHook)(void*) = nullptr;
std::atomic<DWORD> threadExitIndex{FLS_OUT_OF_INDEXES}; // set once, after the slot exists; cleared by the unload
std::once_flag threadExitIndexMade;
std::atomic<bool> threadExitHookClosed{false}; // set by an unload of the library that was never pinned

VOID WINAPI runThreadExitHook(PVOID value) {
    if (value != nullptr && threadExitHook != nullptr) {
        threadExitHook(value);
    }
}
} // namespace

// The library is being unloaded by FreeLibrary without ever having started
// a thread of its own, so its code really goes: the fiber-local slot is
// freed first, which runs the hook for every thread that still has a value
// (on this thread, now), and no thread's later exit calls into code that is
// gone. No slot is made or set from here on.
void closeThreadExitHook() {
    threadExitHookClosed.store(true);
    const DWORD index = threadExitIndex.exchange(FLS_OUT_OF_INDEXES);
    if (index != FLS_OUT_OF_INDEXES) {
        (void)FlsFree(index);
    }
}

void setThreadExitHook(void (*hook)(void*), void* value) {
    // A fiber-local slot's callback runs at the exit of every thread whose
    // value is not null; unlike a thread_local destructor it does not depend
    // on the C++ runtime's per-thread teardown. It does not pin the library:
    // an unload frees the slot first (closeThreadExitHook).
    if (threadExitHookClosed.load()) {
        return;
    }
    std::call_once(threadExitIndexMade, [hook] {
        threadExitHook = hook;
        threadExitIndex.store(FlsAlloc(&runThreadExitHook));
    });
    const DWORD index = threadExitIndex.load();
    if (index != FLS_OUT_OF_INDEXES) {
        (void)FlsSetValue(index, value);
    }
}

void* threadExitValue() {
    const DWORD index = threadExitIndex.load();
    return index != FLS_OUT_OF_INDEXES ? FlsGetValue(index) : nullptr;
}

bool processIsTerminating() {
    // The loader's own answer covers the unload of every DLL at exit, in
    // whatever order: a plug-in that keeps a queue in a static is unloaded
    // before this library, whose DllMain has not run yet then.
    return terminating.load() || RtlDllShutdownInProgress() != FALSE;
}

bool holdsLoaderLock() {
    // The loader lock is the critical section the process environment block
    // points to (its LoaderLock field, at a fixed offset of the block's
    // layout, which the public headers leave unnamed).
#if defined(_WIN64)
    constexpr std::size_t loaderLockOffset = 0x110;
#else
    constexpr std::size_t loaderLockOffset = 0xa0;
#endif
    const PEB* const peb = RtlGetCurrentPeb();
    RTL_CRITICAL_SECTION* loaderLock = nullptr;
    std::memcpy(&loaderLock, reinterpret_cast<const unsigned char*>(peb) + loaderLockOffset, sizeof loaderLock);
    return loaderLock != nullptr && RtlIsCriticalSectionLockedByThread(loaderLock) != FALSE;
}

std::uint32_t forkGeneration() { return 0; } // Windows has no fork()

void markProcessTerminating() { terminating.store(true); }

} // namespace Corvane::Halvern::Foundation::HXPlatform

#if !defined(CRVHX_STATIC)
// Runs before the DLL's static destructors on DLL_PROCESS_DETACH. A non-null
// `reserved` means the process is ending: Windows has already ended every
// other thread, so the unload teardown must neither wait nor join. A null
// one is a FreeLibrary, which reaches this only while the library was never
// pinned (no thread of its own ever started): its code is about to go.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    namespace Platform = Corvane::Halvern::Foundation::HXPlatform;
    if (reason == DLL_PROCESS_DETACH) {
        if (reserved != nullptr) {
            Platform::markProcessTerminating();
        } else if (!Platform::libraryPinned()) {
            Platform::closeThreadExitHook();
        }
    }
    return TRUE;
}
#endif

#endif
