#pragma once

// Callables for the tests of move-only work, futures, groups and parallel
// loops: a move-only function wrapper that can be empty, and a captured
// witness that shows where, and whether, what a callable captured was
// released. Only the public interface is used.

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "QueueFixtures.h"

namespace CrvHxTest {

/// A move-only wrapper of a function, in the manner of a move-only
/// std::function: it converts to bool only explicitly, and is empty when
/// made from nothing or moved from. What the interface must refuse as an
/// empty callable, and take over (never copy) otherwise.
class MoveOnlyFunction {
public:
    MoveOnlyFunction() = default;
    explicit MoveOnlyFunction(std::function<void()> function)
        : function(std::make_unique<std::function<void()>>(std::move(function))) {}
    MoveOnlyFunction(MoveOnlyFunction&&) noexcept = default;
    MoveOnlyFunction& operator=(MoveOnlyFunction&&) noexcept = default;
    MoveOnlyFunction(const MoveOnlyFunction&) = delete;
    MoveOnlyFunction& operator=(const MoveOnlyFunction&) = delete;

    explicit operator bool() const { return function != nullptr; }
    void operator()() const { (*function)(); }

private:
    std::unique_ptr<std::function<void()>> function;
};

/// What a callable captures (held by std::unique_ptr, which makes the
/// callable move-only): counted by `live` while it exists, and on its
/// destruction it records the thread it was released on.
class ReleaseWitness {
public:
    ReleaseWitness(LiveObjects& live, std::atomic<std::thread::id>& releasedOn)
        : token(live), releasedOn(releasedOn) {}
    ~ReleaseWitness() { releasedOn.store(std::this_thread::get_id()); }
    ReleaseWitness(const ReleaseWitness&) = delete;
    ReleaseWitness& operator=(const ReleaseWitness&) = delete;

private:
    LiveToken token;
    std::atomic<std::thread::id>& releasedOn;
};

/// Where a run of a callable went: the thread it ran on, how many times,
/// and where what it captured was released.
struct RunRecord {
    LiveObjects live;
    std::atomic<int> runs{0};
    std::atomic<std::thread::id> ranOn{};
    std::atomic<std::thread::id> releasedOn{};

    /// A move-only callable that records its runs here and captures a
    /// witness of its own release. It returns `result`.
    template <class Result = int>
    auto callable(Result result = Result()) {
        return [this, witness = std::make_unique<ReleaseWitness>(live, releasedOn), result]() mutable {
            ranOn.store(std::this_thread::get_id());
            ++runs;
            return result;
        };
    }
};

} // namespace CrvHxTest
