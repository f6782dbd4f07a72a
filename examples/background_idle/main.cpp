// Background work on the Idle class next to interactive work on High: the
// background job is chopped into pieces dispatched asynchronously, while the
// "user" gets prompt answers from dispatchSync on the High queue. The Idle
// workers run at the lowest thread priority, so they yield the processor to
// everything else.
#include <CrvHxDispatch.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>

using namespace Corvane::Halvern::Foundation;

namespace {

std::uint64_t collatzSteps(std::uint64_t n) {
    std::uint64_t steps = 0;
    while (n != 1) {
        n = (n % 2 == 0) ? n / 2 : 3 * n + 1;
        ++steps;
    }
    return steps;
}

} // namespace

int main() {
    constexpr int pieces = 64;
    constexpr std::uint64_t perPiece = 20000;
    std::atomic<std::uint64_t> totalSteps{0};
    std::atomic<int> piecesDone{0};

    for (int piece = 0; piece < pieces; ++piece) {
        dispatchAsync([piece, &totalSteps, &piecesDone] {
            std::uint64_t sum = 0;
            for (std::uint64_t n = 1 + piece * perPiece; n <= (piece + 1) * perPiece; ++n) {
                sum += collatzSteps(n);
            }
            totalSteps += sum;
            ++piecesDone;
        }, HXQualityOfService::Idle);
    }

    // Interactive requests meanwhile: each returns as soon as a High worker
    // has run it.
    double worstMs = 0;
    for (int request = 0; request < 10; ++request) {
        const auto start = std::chrono::steady_clock::now();
        int answer = 0;
        dispatchSync([&answer, request] { answer = request * request; }, HXQualityOfService::High);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        worstMs = ms > worstMs ? ms : worstMs;
        if (answer != request * request) {
            return 1;
        }
    }
    std::printf("10 interactive requests answered, slowest %.2f ms, while %d of %d background pieces were done\n",
                worstMs, piecesDone.load(), pieces);

    // Waits for the background job too, then lets the global queues go.
    dispatchSafeShutdown();
    std::printf("background job: %d pieces, %llu Collatz steps in all\n", piecesDone.load(),
                static_cast<unsigned long long>(totalSteps.load()));
    return piecesDone.load() == pieces ? 0 : 1;
}
