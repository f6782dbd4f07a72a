#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace Corvane::Halvern::Foundation {

/// Work that several mailboxes share: one object posted to many workers
/// (a queue's hand-off of one ready task goes to every worker). Sharing it
/// costs one allocation per posting instead of one per worker.
class HXRunnable {
public:
    virtual ~HXRunnable() = default;
    virtual void run() = 0;
};

/// One entry of a worker's mailbox: work to run (a function copy owned by the
/// message, or a shared runnable), or the order to end the worker's thread.
/// A message released unrun releases what it holds (and what that captured)
/// with it.
struct HXMessage {
    enum class Type : std::int32_t { Execute = 0, Stop = 1 };

    Type type = Type::Execute;
    std::function<void()> function;       // Execute: the message's own copy, or empty
    std::shared_ptr<HXRunnable> runnable; // Execute: shared work, when `function` is empty

    void execute() {
        if (function) {
            function();
        } else if (runnable) {
            runnable->run();
        }
    }
};

} // namespace Corvane::Halvern::Foundation
