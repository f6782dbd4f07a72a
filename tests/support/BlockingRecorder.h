#pragma once

// A blocking observer for a thread the test owns: it records how often the
// library told that thread's observer a wait began and ended, so a test can
// tell whether a host thread is blocked in a wait of the library (and that it
// came back) without asking the library. Internal tests only.

#include <atomic>

#include "foundation/HXLibraryThread.h"

namespace CrvHxTest {

/// Counts blockingBegins() and blockingEnds() calls. Read from any thread;
/// written only by the thread it is installed on (the library calls it on
/// the blocking thread, possibly with a lock of the library held, so it
/// takes no lock itself). Must outlive every wait of the threads it is
/// installed on.
class BlockingRecorder final : public Corvane::Halvern::Foundation::HXLibraryThread::BlockingObserver {
public:
    void blockingBegins() noexcept override { beginCount.fetch_add(1, std::memory_order_seq_cst); }
    void blockingEnds() noexcept override { endCount.fetch_add(1, std::memory_order_seq_cst); }

    int began() const { return beginCount.load(std::memory_order_seq_cst); }
    int ended() const { return endCount.load(std::memory_order_seq_cst); }
    /// A wait has begun and not ended yet.
    bool isBlocked() const { return ended() < began(); }

    /// Installs a recorder as the calling thread's observer for the life of
    /// this object, then leaves the thread with none. Only for threads the
    /// test started itself: a worker's observer is its pool, which this
    /// would replace.
    class Installed {
    public:
        explicit Installed(BlockingRecorder& recorder) noexcept {
            Corvane::Halvern::Foundation::HXLibraryThread::setBlockingObserver(&recorder);
        }
        ~Installed() { Corvane::Halvern::Foundation::HXLibraryThread::setBlockingObserver(nullptr); }
        Installed(const Installed&) = delete;
        Installed& operator=(const Installed&) = delete;
    };

private:
    std::atomic<int> beginCount{0};
    std::atomic<int> endCount{0};
};

} // namespace CrvHxTest
