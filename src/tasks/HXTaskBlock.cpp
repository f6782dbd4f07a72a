#include "HXTaskBlock.h"

#include "foundation/HXRecycler.h"
#include "tasks/HXTaskBlockPrivate.h"

namespace Corvane::Halvern::Foundation {

HXTaskBlock::HXTaskBlock(const std::function<void()>& function)
    : d(makeRecycled<HXTaskBlockPrivate>(function)) {}

HXTaskBlock::HXTaskBlock(std::function<void()>&& function)
    : d(makeRecycled<HXTaskBlockPrivate>(std::move(function))) {}

// The function copy and everything it captured go first, so a listener that
// hears taskDestroyed (from ~HXTask) already sees them released.
HXTaskBlock::~HXTaskBlock() { d.reset(); }

void HXTaskBlock::main() {
    const std::function<void()>& function = d->function;
    if (function) {
        function();
    }
}

} // namespace Corvane::Halvern::Foundation
