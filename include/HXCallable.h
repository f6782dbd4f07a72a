#pragma once

#include <functional>
#include <type_traits>
#include <utility>

namespace Corvane::Halvern::Foundation {

/// What the templates of the interface build on: which callables they take,
/// which of them count as empty, and the carrier that hands a callable over
/// to the library's compiled code. Not for direct use; its names may change.
namespace Detail {

/// True for a callable that can be called with no arguments (as an lvalue,
/// the way a stored copy is called).
template <class Function>
inline constexpr bool isTaskCallable = std::is_invocable_v<std::decay_t<Function>&>;

/// True for such a callable that cannot be copied: one that std::function
/// cannot hold (a lambda that captures a std::unique_ptr, say). The
/// templates that take these leave copyable callables to the std::function
/// overloads, which keep choosing them exactly as before.
template <class Function>
inline constexpr bool isMoveOnlyCallable =
    isTaskCallable<Function> && !std::is_copy_constructible_v<std::decay_t<Function>>;

/// True when `function` holds nothing to call, by the rule std::function
/// applies: a null pointer (to a function or a member), or an object that
/// converts to bool only explicitly and gives false (an empty std::function,
/// a moved-from wrapper of the same kind). Lambdas never count as empty.
template <class Function>
bool isEmptyCallable(const Function& function) noexcept {
    if constexpr (std::is_pointer_v<Function> || std::is_member_pointer_v<Function>) {
        return function == nullptr;
    } else if constexpr (std::is_constructible_v<bool, const Function&> &&
                         !std::is_convertible_v<const Function&, bool>) {
        return !static_cast<bool>(function);
    } else {
        return false;
    }
}

/// A callable of any type taken over for a single owner: move-only itself,
/// it holds one heap copy of the callable and destroys it in reset() or in
/// its own destructor, on whichever thread that happens. The copy is made
/// (and its operations instantiated) in the caller's code; the library calls
/// and destroys it through those operations without knowing its type.
///
/// A caller must not call an empty carrier.
class HXUniqueFunction {
public:
    HXUniqueFunction() noexcept = default;

    /// Takes `function` over (moves or copies it into a heap copy of its
    /// own); an empty callable (see isEmptyCallable) gives an empty carrier
    /// and is left untouched.
    template <class Function,
              std::enable_if_t<!std::is_same_v<std::decay_t<Function>, HXUniqueFunction> &&
                                   isTaskCallable<Function>,
                               int> = 0>
    explicit HXUniqueFunction(Function&& function) {
        using Target = std::decay_t<Function>;
        if (!isEmptyCallable(function)) {
            target = new Target(std::forward<Function>(function));
            operations = &operationsOf<Target>;
        }
    }

    HXUniqueFunction(HXUniqueFunction&& other) noexcept
        : target(std::exchange(other.target, nullptr)), operations(other.operations) {}
    HXUniqueFunction& operator=(HXUniqueFunction&& other) noexcept {
        if (this != &other) {
            reset();
            target = std::exchange(other.target, nullptr);
            operations = other.operations;
        }
        return *this;
    }
    HXUniqueFunction(const HXUniqueFunction&) = delete;
    HXUniqueFunction& operator=(const HXUniqueFunction&) = delete;
    ~HXUniqueFunction() { reset(); }

    explicit operator bool() const noexcept { return target != nullptr; }

    /// Calls the callable; its exception passes out unchanged.
    void operator()() { operations->call(target); }

    /// Destroys the callable (and what it captured) now; the carrier is
    /// empty afterwards.
    void reset() noexcept {
        if (target != nullptr) {
            operations->destroy(std::exchange(target, nullptr));
        }
    }

private:
    struct Operations {
        void (*call)(void* target);
        void (*destroy)(void* target) noexcept;
    };
    template <class Target>
    static constexpr Operations operationsOf{
        [](void* target) { (void)std::invoke(*static_cast<Target*>(target)); },
        [](void* target) noexcept { delete static_cast<Target*>(target); }};

    void* target = nullptr;
    const Operations* operations = nullptr; // meaningful while target is set
};

} // namespace Detail

} // namespace Corvane::Halvern::Foundation
