#pragma once

#include <functional>
#include <memory>

#include "HXTaskBlock.h"
#include "foundation/HXVisibility.h"

namespace Corvane::Halvern::Foundation {

/// The block's own copy of its function. Owned only by the block; the copy
/// lives exactly as long as this object. Held by value: one allocation per
/// block fewer than a separately allocated copy, with the same lifetime.
class CRVHX_HIDDEN HXTaskBlock::HXTaskBlockPrivate {
public:
    explicit HXTaskBlockPrivate(const std::function<void()>& source) : function(source) {}
    explicit HXTaskBlockPrivate(std::function<void()>&& source) : function(std::move(source)) {}

    const std::function<void()> function;
};

} // namespace Corvane::Halvern::Foundation
