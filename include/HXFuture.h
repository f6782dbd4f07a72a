#pragma once

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "HXCallable.h"
#include "HXTask.h"

namespace Corvane::Halvern::Foundation {

template <class Result>
class HXFuture;

namespace Detail {

/// What a future of a callable holds: the type the callable returns. An
/// rvalue reference is held as the value it refers to (moved from).
template <class Function>
using HXResultOf = std::conditional_t<std::is_rvalue_reference_v<std::invoke_result_t<std::decay_t<Function>&>>,
                                      std::decay_t<std::invoke_result_t<std::decay_t<Function>&>>,
                                      std::invoke_result_t<std::decay_t<Function>&>>;

/// Where a future's result waits for get(): a value, the address of an
/// lvalue reference, or only the fact that a void callable returned.
template <class Result>
struct HXResultSlot {
    template <class Function>
    void fill(Function& function) {
        value.emplace(std::invoke(function));
    }
    bool filled() const noexcept { return value.has_value(); }
    Result take() { return std::move(*value); }

    std::optional<Result> value;
};

template <class Result>
struct HXResultSlot<Result&> {
    template <class Function>
    void fill(Function& function) {
        value = std::addressof(std::invoke(function));
    }
    bool filled() const noexcept { return value != nullptr; }
    Result& take() { return *value; }

    Result* value = nullptr;
};

template <>
struct HXResultSlot<void> {
    template <class Function>
    void fill(Function& function) {
        std::invoke(function);
        done = true;
    }
    bool filled() const noexcept { return done; }
    void take() {}

    bool done = false;
};

/// The shared state of an HXFuture: a task whose main() leaves the
/// callable's result or exception here. The waits of the future are the
/// task's own waitTillFinished, a wait of the library (so a queue whose
/// workers all wait for futures is rescued at once, as for any task wait).
///
/// Ownership: held by the future and, until it has run, by the queue it was
/// added to. Its fields are written only by main(), on the thread that runs
/// it, and read only after waitTillFinished() has returned, whose ordering
/// makes them visible: they need no lock.
template <class Result>
class HXFutureState : public HXTask {
public:
    /// The result, or the callable's exception; std::future_error
    /// (broken_promise) if the task ended without a run of the callable (a
    /// child of fork() waiting for work of its parent). Called once, after
    /// waitTillFinished().
    Result take() {
        if (failure) {
            std::rethrow_exception(failure);
        }
        if (!slot.filled()) {
            throw std::future_error(std::future_errc::broken_promise);
        }
        return slot.take();
    }

protected:
    HXResultSlot<Result> slot;  // written by main()
    std::exception_ptr failure; // written by main()
};

/// The task behind a future of a callable of type `Function`: main() calls
/// its copy once, keeps what it returned or threw, and destroys the copy
/// right away (what it captured goes on the thread that ran it, before any
/// waiter returns).
template <class Function, class Result>
class HXFutureTask final : public HXFutureState<Result> {
public:
    template <class Callable>
    explicit HXFutureTask(Callable&& callable) : function(std::in_place, std::forward<Callable>(callable)) {}

protected:
    void main() override {
        try {
            this->slot.fill(*function);
        } catch (...) {
            this->failure = std::current_exception();
        }
        function.reset();
    }

private:
    std::optional<Function> function; // emptied by main()
};

/// How dispatchFuture and HXTaskQueue::addFuture make a future's task and
/// the future itself.
struct HXFutureAccess {
    template <class Function>
    static std::shared_ptr<HXFutureTask<std::decay_t<Function>, HXResultOf<Function>>> makeTask(Function&& function) {
        return std::make_shared<HXFutureTask<std::decay_t<Function>, HXResultOf<Function>>>(
            std::forward<Function>(function));
    }
    template <class Result>
    static HXFuture<Result> makeFuture(std::shared_ptr<HXFutureState<Result>> state) {
        return HXFuture<Result>(std::move(state));
    }
};

} // namespace Detail

/// The result of a callable handed to dispatchFuture() or
/// HXTaskQueue::addFuture(), to be collected once it has run: get() returns
/// what the callable returned (nothing for a void callable) or rethrows the
/// exception it threw; wait() only waits.
///
/// Waits: both are waits of the library (as HXTask::waitTillFinished, which
/// they are): called on a worker of the queue that runs the callable, or on
/// one of its monitor helpers, they count that thread as blocked, so when
/// every worker of the queue waits the monitor's rescue runs the awaited
/// callable at once instead of after a monitor period. When either returns,
/// everything the callable wrote is visible to the caller, and what it
/// captured has been destroyed.
///
/// Ownership: the future shares the callable's state with the queue that
/// runs it. Destroying the future does not wait: the callable still runs,
/// and its result is dropped. Move-only, like std::future.
///
/// A caller must not: call get() or wait() on an invalid future (they throw
/// std::future_error with std::future_errc::no_state), use one future from
/// several threads at once, or wait for a future from inside the callable
/// itself.
///
/// \code
/// HXFuture<int> answer = dispatchFuture([] { return 6 * 7; }, HXQualityOfService::Normal);
/// int value = answer.get(); // 42, or the callable's exception
/// \endcode
template <class Result>
class HXFuture {
public:
    /// An invalid future: what a refused callable (an empty one, or one a
    /// queue would not take) gives.
    HXFuture() noexcept = default;
    /// Takes the other future's state over; `other` becomes invalid.
    HXFuture(HXFuture&& other) noexcept = default;
    /// Lets go of this future's state (without waiting) and takes the
    /// other's over; `other` becomes invalid.
    HXFuture& operator=(HXFuture&& other) noexcept = default;
    HXFuture(const HXFuture&) = delete;
    HXFuture& operator=(const HXFuture&) = delete;
    /// Lets go of the state without waiting for the callable.
    ~HXFuture() = default;

    /// True until get() has been called, for a future made by
    /// dispatchFuture() or addFuture() from a callable that was accepted.
    bool valid() const noexcept { return state != nullptr; }

    /// Blocks until the callable has run; returns at once if it has. Throws
    /// nothing of the callable's (get() does that); std::future_error if the
    /// future is invalid.
    void wait() const {
        requireState();
        state->waitTillFinished();
    }

    /// Waits as wait() does, then returns the callable's result or rethrows
    /// its exception. The future is invalid afterwards, whatever it gave.
    Result get() {
        requireState();
        const std::shared_ptr<Detail::HXFutureState<Result>> taken = std::move(state);
        taken->waitTillFinished();
        return taken->take();
    }

private:
    friend struct Detail::HXFutureAccess;
    explicit HXFuture(std::shared_ptr<Detail::HXFutureState<Result>> state) noexcept : state(std::move(state)) {}

    void requireState() const {
        if (!state) {
            throw std::future_error(std::future_errc::no_state);
        }
    }

    std::shared_ptr<Detail::HXFutureState<Result>> state; // empty when invalid
};

} // namespace Corvane::Halvern::Foundation
