// A host application with a plug-in (CrvHxPluginQueue) that keeps a queue of
// CrvHxDispatch in a static, one scenario per run:
//
//   PluginHost PLUGIN free CYCLES   load the plug-in, run work on its queue,
//                                   have the plug-in settle (see
//                                   crvhxPluginSettle) and unload it, CYCLES
//                                   times; exits with 0
//   PluginHost PLUGIN return        load it, run work, return from main
//                                   without unloading it; exits with 23
//   PluginHost PLUGIN return-busy   the same with work still running; 23
//   PluginHost PLUGIN run-here      (Windows) run a task on the main thread and
//                                   on another host thread with run(), unload
//                                   the plug-in, then end that thread: the
//                                   library, which never started a thread,
//                                   must be gone (GetModuleHandle) and no
//                                   thread's end may call into it; exits
//                                   with 0
//
// Each must end the process with its status, every time: an unload that
// never returns or an exit that hangs is the fault these runs look for (the
// caller gives each run a deadline).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(_WIN32)
#  include <windows.h>
#endif

#include "LoadedModule.h"

namespace {

using Run = int (*)(int);
using Run0 = int (*)();
using Start = bool (*)(int);
using Settle = void (*)();

template <typename F>
F lookUp(Module module, const char* name) {
    void* address = symbol(module, name);
    if (address == nullptr) {
        std::fprintf(stderr, "missing symbol %s\n", name);
        std::exit(90);
    }
    F typed;
    std::memcpy(&typed, &address, sizeof typed);
    return typed;
}

Module load(const char* path) {
    Module module = openModule(path);
    if (module == nullptr) {
        std::fprintf(stderr, "cannot load %s\n", path);
        std::exit(91);
    }
    return module;
}

bool runWork(Module module) {
    const int ran = lookUp<Run>(module, "crvhxPluginRun")(100);
    if (ran != 100) {
        std::fprintf(stderr, "the plug-in's queue ran %d of 100\n", ran);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s PLUGIN free CYCLES | return | return-busy\n", argv[0]);
        return 2;
    }
    const char* path = argv[1];
    const std::string scenario = argv[2];
    if (scenario == "free") {
        const int cycles = argc > 3 ? std::atoi(argv[3]) : 1;
        for (int cycle = 0; cycle < cycles; ++cycle) {
            Module module = load(path);
            if (!runWork(module)) {
                return 4;
            }
            lookUp<Settle>(module, "crvhxPluginSettle")();
            if (!closeModule(module)) {
                std::fprintf(stderr, "unloading the plug-in failed (cycle %d)\n", cycle);
                return 3;
            }
        }
        std::printf("unloaded %d times\n", cycles);
        return 0;
    }
    if (scenario == "return" || scenario == "return-busy") {
        Module module = load(path);
        if (!runWork(module)) {
            return 4;
        }
        if (scenario == "return-busy" && !lookUp<Start>(module, "crvhxPluginStart")(2000)) {
            return 5;
        }
        std::printf("main returns\n");
        std::fflush(stdout);
        return 23;
    }
#if defined(_WIN32)
    if (scenario == "run-here") {
        Module module = load(path);
        const auto runHere = lookUp<Run0>(module, "crvhxPluginRunHere");
        if (runHere() != 1) {
            return 4;
        }
        // A second host thread that has used the library and outlives its
        // unload; its end comes after the library is gone.
        HANDLE ran = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        HANDLE end = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        struct Context {
            Run0 runHere;
            HANDLE ran;
            HANDLE end;
            int result;
        } context{runHere, ran, end, 0};
        HANDLE other = CreateThread(
            nullptr, 0,
            [](LPVOID parameter) -> DWORD {
                auto* shared = static_cast<Context*>(parameter);
                shared->result = shared->runHere();
                SetEvent(shared->ran);
                WaitForSingleObject(shared->end, INFINITE);
                return 0;
            },
            &context, 0, nullptr);
        if (other == nullptr || WaitForSingleObject(ran, 30000) != WAIT_OBJECT_0 || context.result != 1) {
            return 5;
        }
        if (!closeModule(module)) {
            return 3;
        }
        const bool pluginLoaded = GetModuleHandleA("CrvHxPluginQueue.dll") != nullptr;
        const bool libraryLoaded = GetModuleHandleA("CrvHxDispatch.dll") != nullptr;
        std::printf("plug-in still loaded: %s, library still loaded: %s\n", pluginLoaded ? "yes" : "no",
                    libraryLoaded ? "yes" : "no");
        SetEvent(end);
        if (WaitForSingleObject(other, 30000) != WAIT_OBJECT_0) {
            return 6;
        }
        std::printf("the other thread ended\n");
        std::fflush(stdout);
        return pluginLoaded || libraryLoaded ? 7 : 0;
    }
#endif
    std::fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
    return 2;
}
