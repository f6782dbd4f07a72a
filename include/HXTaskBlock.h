#pragma once

#include <functional>
#include <memory>

#include "CrvHxDispatchExport.h"
#include "HXTask.h"

namespace Corvane::Halvern::Foundation {

/// A task that runs a plain function. The block keeps its own copy of the
/// function from construction to destruction: later changes to the caller's
/// function object do not reach it, and whatever the function captured is
/// released when the block is destroyed (before the tasks depending on it
/// hear of the destruction), whether it ran or not. A block made from an
/// empty function is a valid task that does nothing.
class CRVHX_EXPORT HXTaskBlock : public HXTask {
public:
    /// A NotStarted task that will call its own copy of `function`.
    explicit HXTaskBlock(const std::function<void()>& function);
    /// The same, taking the function over instead of copying it (what a
    /// lambda or another temporary gets): `function` is moved from.
    explicit HXTaskBlock(std::function<void()>&& function);
    /// Releases the copy of the function (and what it captured), then the
    /// task part tells its dependents that the task is gone.
    ~HXTaskBlock() override;
    HXTaskBlock(const HXTaskBlock&) = delete;
    HXTaskBlock& operator=(const HXTaskBlock&) = delete;

protected:
    /// Calls the copy of the function, if it is not empty. An exception of
    /// the function passes out unchanged.
    void main() override;

private:
    std::function<void()> function; // the block's own copy; emptied by the destructor
};

} // namespace Corvane::Halvern::Foundation
