#pragma once

// Loading and unloading a shared library at run time, the same way on both
// platforms: for the host programs that load the library (or a plug-in of
// their own) themselves.

#if defined(_WIN32)
#  include <windows.h>
using Module = HMODULE;
inline Module openModule(const char* path) { return LoadLibraryA(path); }
inline void* symbol(Module module, const char* name) { return reinterpret_cast<void*>(GetProcAddress(module, name)); }
inline bool closeModule(Module module) { return FreeLibrary(module) != 0; }
#else
#  include <dlfcn.h>
using Module = void*;
inline Module openModule(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
inline void* symbol(Module module, const char* name) { return dlsym(module, name); }
inline bool closeModule(Module module) { return dlclose(module) == 0; }
#endif
