#include "HXTaskBlock.h"

namespace Corvane::Halvern::Foundation {

HXTaskBlock::HXTaskBlock(const std::function<void()>& function) : function(function) {}

HXTaskBlock::HXTaskBlock(std::function<void()>&& function) : function(std::move(function)) {}

// The function copy and everything it captured go first, so a listener that
// hears taskDestroyed (from ~HXTask) already sees them released.
HXTaskBlock::~HXTaskBlock() { function = nullptr; }

void HXTaskBlock::main() {
    if (function) {
        function();
    }
}

} // namespace Corvane::Halvern::Foundation
