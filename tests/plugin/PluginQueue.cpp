// A plug-in as a host application loads one: a shared library of its own,
// linked against CrvHxDispatch, that keeps a queue in a static. The queue is
// made by the first call and destroyed with the plug-in's static objects:
// when the host unloads it (dlclose/FreeLibrary; on Windows inside the
// loader's lock) or when the process ends without unloading it (on Windows
// after the process's other threads have been ended).
#include <CrvHxDispatch.h>

#include <atomic>
#include <chrono>
#include <memory>

#if defined(_WIN32)
#  define CRVHX_PLUGIN_EXPORT extern "C" __declspec(dllexport)
#else
#  define CRVHX_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))
#endif

using namespace Corvane::Halvern::Foundation;

namespace {

std::shared_ptr<HXTaskQueue> queue;
std::atomic<long> background{0};

HXTaskQueue& pluginQueue() {
    if (!queue) {
        queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 3);
    }
    return *queue;
}

} // namespace

/// Runs `count` functions on the plug-in's queue and waits for them; returns
/// how many ran.
CRVHX_PLUGIN_EXPORT int crvhxPluginRun(int count) {
    std::atomic<int> ran{0};
    HXTaskQueue& target = pluginQueue();
    for (int i = 0; i < count; ++i) {
        if (!target.addTask([&ran] { ++ran; })) {
            return -1;
        }
    }
    target.waitTillFinished();
    return ran.load();
}

/// Makes a task and runs it on the calling thread (no queue, no thread of
/// the library's): what a host thread does with run(). Returns 1 if it ran.
CRVHX_PLUGIN_EXPORT int crvhxPluginRunHere() {
    int ran = 0;
    auto task = std::make_shared<HXTaskBlock>([&ran] { ++ran; });
    return task->run() ? ran : -1;
}

/// What the plug-in does before the host unloads it: has the library's
/// threads let go of everything of the plug-in's (a worker releases what a
/// function captured, and the function's copy, code of this plug-in, a
/// moment after the queue's wait has returned). The queue itself stays in
/// its static, destroyed when the plug-in is unloaded.
CRVHX_PLUGIN_EXPORT void crvhxPluginSettle() { dispatchSafeShutdown(); }

/// Adds `count` short pieces of work (about 100 us each) without waiting,
/// for a host that ends the process while the queue's workers are busy.
/// (Work still queued keeps its queue alive: a host must not unload the
/// plug-in before that work has run, since it is the plug-in's code.) False
/// if one was refused.
CRVHX_PLUGIN_EXPORT bool crvhxPluginStart(int count) {
    HXTaskQueue& target = pluginQueue();
    for (int i = 0; i < count; ++i) {
        if (!target.addTask([] {
                const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
                while (std::chrono::steady_clock::now() < end) {
                }
                ++background;
            })) {
            return false;
        }
    }
    return true;
}
