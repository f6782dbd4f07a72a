// Built against an installed CrvHxDispatch: proves the headers, the library
// and the CMake package are usable from outside the source tree.
#include <CrvHxDispatch.h>

#include <atomic>
#include <cstdio>

using namespace Corvane::Halvern::Foundation;

int main() {
    std::atomic<int> ran{0};
    auto queue = HXTaskQueue::createQueue(HXQualityOfService::Normal, 2);
    auto first = std::make_shared<HXTaskBlock>([&] { ++ran; });
    auto second = std::make_shared<HXTaskBlock>([&] { ran += 10; });
    if (!second->addDependency(first)) {
        return 1;
    }
    queue->addTask(second);
    queue->addTask(first);
    queue->waitTillFinished();
    const bool synced = dispatchSync([&] { ran += 100; }, HXQualityOfService::High);
    dispatchSafeShutdown();
    // The version compiled in (the installed header's) and the one of the
    // library loaded (asked at run time): the checks compare both with the
    // package's.
    std::printf("consumer: ran=%d version=%s\nloaded=%s %d %d %d\n", ran.load(), CRVHX_VERSION_STRING,
        libraryVersionString(), libraryVersionMajor(), libraryVersionMinor(), libraryVersionPatch());
    return (synced && ran.load() == 111) ? 0 : 1;
}
