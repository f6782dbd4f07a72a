#include "HXLibraryThread.h"

namespace Corvane::Halvern::Foundation {

namespace {
thread_local int handOffDepth = 0;
}

HXLibraryThread::Scope::Scope() noexcept { ++handOffDepth; }
HXLibraryThread::Scope::~Scope() { --handOffDepth; }

bool HXLibraryThread::isRunningTask() noexcept { return handOffDepth > 0; }

} // namespace Corvane::Halvern::Foundation
