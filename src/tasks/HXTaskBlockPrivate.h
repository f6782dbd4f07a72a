#pragma once

#include <functional>
#include <memory>

#include "HXTaskBlock.h"
#include "foundation/HXVisibility.h"
#include "tasks/HXTaskPrivate.h"

namespace Corvane::Halvern::Foundation {

/// The block's own copy of its function. It lives inside the block's
/// HXTaskBlockState (below), so it shares the allocation of the task's
/// private object. The copy itself is released by the block's destructor
/// (release()): the private object may outlive the block while a queue's
/// hand-off still holds it, and what the function captured must go with
/// the block. Only the block touches it.
class CRVHX_HIDDEN HXTaskBlock::HXTaskBlockPrivate {
public:
    explicit HXTaskBlockPrivate(const std::function<void()>& source) : function(source) {}
    explicit HXTaskBlockPrivate(std::function<void()>&& source) : function(std::move(source)) {}

    /// Destroys the copy (and what it captured) now.
    void release() noexcept { function = nullptr; }

    std::function<void()> function; // written only by construction and release()
};

/// A block's whole state: the task's private object with the block's
/// function beside it, made in one allocation instead of two. Owned like
/// any task private object (by the task part's `d`, and for a while by a
/// queue's hand-off); the block keeps a plain pointer to `block`.
class CRVHX_HIDDEN HXTaskBlockState final : public HXTask::HXTaskPrivate {
public:
    explicit HXTaskBlockState(const std::function<void()>& source) : block(source) {}
    explicit HXTaskBlockState(std::function<void()>&& source) : block(std::move(source)) {}

    HXTaskBlock::HXTaskBlockPrivate block;
};

} // namespace Corvane::Halvern::Foundation
