#pragma once

#include <functional>
#include <memory>

#include "HXTaskBlock.h"
#include "foundation/HXVisibility.h"

namespace Corvane::Halvern::Foundation {

/// The block's own copy of its function. Owned only by the block; the copy
/// lives exactly as long as this object.
class CRVHX_HIDDEN HXTaskBlock::HXTaskBlockPrivate {
public:
    explicit HXTaskBlockPrivate(const std::function<void()>& source)
        : function(new std::function<void()>(source)) {}

    std::shared_ptr<std::function<void()>> function; // constant after construction
};

} // namespace Corvane::Halvern::Foundation
