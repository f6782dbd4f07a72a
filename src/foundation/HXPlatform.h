#pragma once

#include <cstdint>

#include "HXQualityOfService.h"

// The library's only platform-specific code sits behind these functions
// (HXPlatformPosix.cpp, HXPlatformWindows.cpp); everything else is the same
// code on every platform.
namespace Corvane::Halvern::Foundation::HXPlatform {

/// Sets the calling thread's scheduling priority for a quality-of-service
/// class, relative to the process's base priority (never relative to the
/// thread that created the caller). Failures are ignored: the thread then
/// keeps the priority it had.
void setCurrentThreadPriority(HXQualityOfService qualityOfService);

/// Gives the calling thread the process's base priority (what the library's
/// own threads beside the workers run at: a queue's monitor and its
/// helpers), whatever the thread that started it ran at. On Windows a new
/// thread has it already (normal priority); on POSIX systems a new thread
/// inherits its creator's scheduling, which may be that of an Idle task.
/// Failures are ignored, as in setCurrentThreadPriority.
void setCurrentThreadBasePriority();

/// Keeps the library's code mapped until the process ends. Called before the
/// library starts a thread of its own: a thread that ran on after a
/// dlclose/FreeLibrary would execute unmapped code. Idempotent and cheap
/// after the first call; failures are ignored.
void pinLibrary();

/// True once pinLibrary() has been called: the library may have threads of
/// its own, and its code stays mapped until the process ends.
bool libraryPinned();

/// True while the process is ending and the platform has already stopped
/// every other thread, wherever it was (Windows, from the moment the loader
/// starts unloading the DLLs at process exit: also in the unload of a DLL
/// that uses the library, which comes before the library's own). Waiting
/// for or joining threads then would hang, and so would taking a lock one
/// of them may have held.
bool processIsTerminating();

/// True when the calling thread holds the platform loader's lock (Windows:
/// inside a DllMain, and so inside a DLL's static constructors and
/// destructors, a plug-in's being unloaded by FreeLibrary for one). Every
/// thread's end needs that lock, so no thread can be joined then. Always
/// false on POSIX systems.
bool holdsLoaderLock();

/// Runs `hook(value)` when the calling thread ends, whoever started the
/// thread (the library, the host or the platform). There is one hook for the
/// whole library: the first call fixes it, later calls only set the calling
/// thread's value; a null value means nothing is run for that thread. The
/// hook may set a new value for its thread (the platform may then run it
/// once more with that value). On POSIX systems this pins the library,
/// since the hook is library code that may run at any later thread exit. On
/// Windows it does not: unloaded without being pinned, the library frees the
/// hook's slot first, which runs the hook for every thread that has a value
/// (on the unloading thread), and sets no value afterwards.
void setThreadExitHook(void (*hook)(void*), void* value);

/// How many fork()s lie between the process the library was loaded in and
/// this one: 0 there, one more in each child than in its parent at the
/// fork. Something the library made with an older number was inherited from
/// a parent process: its threads do not exist in this one. Always 0 on
/// Windows. Cheap (one atomic load).
std::uint32_t forkGeneration();

/// The calling thread's value for the thread-exit hook; null if none is set.
/// Cheap (no lock, no dynamic thread-local storage of the library).
void* threadExitValue();

} // namespace Corvane::Halvern::Foundation::HXPlatform
