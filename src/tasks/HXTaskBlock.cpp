#include "HXTaskBlock.h"

#include "foundation/HXRecycler.h"
#include "tasks/HXTaskBlockPrivate.h"

namespace Corvane::Halvern::Foundation {

HXTaskBlock::HXTaskBlock(const std::function<void()>& function)
    : HXTaskBlock(StateTag{}, makeRecycled<HXTaskBlockState>(function)) {}

HXTaskBlock::HXTaskBlock(std::function<void()>&& function)
    : HXTaskBlock(StateTag{}, makeRecycled<HXTaskBlockState>(std::move(function))) {}

// The task part takes the state over; the block finds its part in it. The
// state is an HXTaskBlockState: only the two constructors above make one.
HXTaskBlock::HXTaskBlock(StateTag, std::shared_ptr<HXTask::HXTaskPrivate> state)
    : HXTask(std::move(state)), d(&static_cast<HXTaskBlockState&>(*HXTask::d).block) {}

// The function copy and everything it captured go first, so a listener that
// hears taskDestroyed (from ~HXTask) already sees them released. The storage
// goes with the task's private object.
HXTaskBlock::~HXTaskBlock() { d->release(); }

void HXTaskBlock::main() {
    const std::function<void()>& function = d->function;
    if (function) {
        function();
    }
}

} // namespace Corvane::Halvern::Foundation
