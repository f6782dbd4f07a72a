// A host program that loads CrvHxDispatch at run time (dlopen/LoadLibrary),
// dispatches its own work to it and unloads it, one scenario per run. Each
// scenario must end the process as stated: no hang, no crash.
//
// The library's functions are looked up by their exported (mangled) names,
// so the work handed over is the host's own code, which stays mapped after
// the library is unloaded.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "LoadedModule.h"

#if defined(_WIN32)
static bool libraryStillLoaded(const char*) { return GetModuleHandleA("CrvHxDispatch.dll") != nullptr; }
#else
static bool libraryStillLoaded(const char* path) {
    void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) {
        dlclose(handle);
        return true;
    }
    return false;
}
#endif

namespace Corvane::Halvern::Foundation {
class HXTaskQueue; // only handled by pointer here
}
using Queue = Corvane::Halvern::Foundation::HXTaskQueue;

namespace {

// The library's quality-of-service enumeration has std::int32_t underneath
// and is passed as one.
using DispatchAsync = bool (*)(const std::function<void()>&, std::int32_t);
using Shutdown = void (*)();
using CreateQueue = std::shared_ptr<Queue> (*)(std::int32_t, int);
// Non-virtual member functions take `this` as their first argument.
using AddTask = bool (*)(Queue*, const std::function<void()>&);
using WaitQueue = void (*)(Queue*);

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

struct Library {
    DispatchAsync dispatchAsync;
    Shutdown dispatchSafeShutdown;
    CreateQueue createQueue;
    AddTask addTask;
    WaitQueue waitTillFinished;

    explicit Library(Module module)
        : dispatchAsync(lookUp<DispatchAsync>(
              module, "_ZN7Corvane7Halvern10Foundation13dispatchAsyncERKSt8functionIFvvEENS1_18HXQualityOfServiceE")),
          dispatchSafeShutdown(lookUp<Shutdown>(module, "_ZN7Corvane7Halvern10Foundation20dispatchSafeShutdownEv")),
          createQueue(lookUp<CreateQueue>(
              module, "_ZN7Corvane7Halvern10Foundation11HXTaskQueue11createQueueENS1_18HXQualityOfServiceEi")),
          addTask(lookUp<AddTask>(module, "_ZN7Corvane7Halvern10Foundation11HXTaskQueue7addTaskERKSt8functionIFvvEE")),
          waitTillFinished(lookUp<WaitQueue>(module, "_ZN7Corvane7Halvern10Foundation11HXTaskQueue16waitTillFinishedEv")) {}
};

std::atomic<int> ran{0};

// Holds a queue past the library's unload teardown: constructed before the
// library is loaded, so destroyed after the library's own static objects.
struct LateQueueUser {
    const Library* library = nullptr;
    std::shared_ptr<Queue> queue;
    ~LateQueueUser() {
        if (library == nullptr || !queue) {
            return;
        }
        std::atomic<int> done{0};
        for (int i = 0; i < 10; ++i) {
            library->addTask(queue.get(), [&done] { ++done; });
        }
        library->waitTillFinished(queue.get());
        queue.reset();
        std::printf("late queue ran %d\n", done.load());
        std::fflush(stdout);
    }
};
LateQueueUser lateQueueUser;

int dispatchMany(const Library& library, int count) {
    int accepted = 0;
    for (int i = 0; i < count; ++i) {
        if (library.dispatchAsync([] {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                ++ran;
            }, i % 4)) {
            ++accepted;
        }
    }
    return accepted;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s LIBRARY SCENARIO\n", argv[0]);
        return 2;
    }
    const char* path = argv[1];
    const std::string scenario = argv[2];
    Module module = openModule(path);
    if (module == nullptr) {
        std::fprintf(stderr, "cannot load %s\n", path);
        return 91;
    }
    static const Library library(module);

    if (scenario == "dispatch-shutdown-unload") {
        const int accepted = dispatchMany(library, 200);
        library.dispatchSafeShutdown();
        const int done = ran.load();
        if (!closeModule(module)) {
            return 3;
        }
        std::printf("accepted %d ran %d\n", accepted, done);
        return (accepted == 200 && done == 200) ? 0 : 4;
    }
    if (scenario == "dispatch-unload") {
        // No shutdown: work is still queued when the host unloads.
        dispatchMany(library, 200);
        if (!closeModule(module)) {
            return 3;
        }
        std::printf("unloaded with work pending\n");
        return 0;
    }
    if (scenario == "unload-without-threads") {
        // Nothing started a thread: the library really goes away.
        if (library.dispatchAsync(std::function<void()>(), 1)) {
            return 5;
        }
        if (!closeModule(module)) {
            return 3;
        }
        const bool loaded = libraryStillLoaded(path);
        std::printf("library still loaded: %s\n", loaded ? "yes" : "no");
        return loaded ? 6 : 0;
    }
    if (scenario == "exit-from-task") {
        library.dispatchAsync([] { std::exit(7); }, 0);
        // The task ends the process; reaching the end of this wait is a fault.
        std::this_thread::sleep_for(std::chrono::seconds(30));
        return 8;
    }
    if (scenario == "return-while-busy") {
        library.dispatchAsync([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            std::printf("late task done\n");
            std::fflush(stdout);
        }, 1);
        std::printf("main returns\n");
        std::fflush(stdout);
        return 0;
    }
    if (scenario == "return-while-blocked-forever") {
        library.dispatchAsync([] {
            static std::mutex mutex;
            static std::condition_variable never;
            std::unique_lock<std::mutex> lock(mutex);
            never.wait(lock, [] { return false; });
        }, 1);
        std::printf("main returns\n");
        std::fflush(stdout);
        return 0;
    }
    if (scenario == "return-while-dispatching") {
        // A host thread that never stops dispatching, one piece at a time:
        // the exit's wait for the queues ends in one of the pauses between
        // two pieces, while that thread goes on. (One that kept a queue busy
        // without a pause would keep the exit waiting, as any work that never
        // ends does.) The counters are never destroyed: the thread outlives
        // main().
        static std::atomic<long>* const sent = new std::atomic<long>(0);
        static std::atomic<long>* const done = new std::atomic<long>(0);
        std::thread([] {
            for (;;) {
                if (done->load() != sent->load()) {
                    continue;
                }
                sent->fetch_add(1);
                library.dispatchAsync([] { done->fetch_add(1); }, 1);
            }
        }).detach();
        while (ran.load() == 0 && library.dispatchAsync([] { ++ran; }, 1)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::printf("main returns\n");
        std::fflush(stdout);
        return 0;
    }
    if (scenario == "queue-outlives-unload") {
        lateQueueUser.queue = library.createQueue(1, 2);
        lateQueueUser.library = &library;
        std::printf("main returns\n");
        return 0;
    }
    std::fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
    return 2;
}
