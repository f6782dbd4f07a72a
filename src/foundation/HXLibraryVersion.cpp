#include "CrvHxDispatchVersion.h"

// The version the library was built with, for a program to ask at run time:
// the macros of the header, compiled into the library.

namespace Corvane::Halvern::Foundation {

const char* libraryVersionString() noexcept {
    return CRVHX_VERSION_STRING;
}

int libraryVersionMajor() noexcept {
    return CRVHX_VERSION_MAJOR;
}

int libraryVersionMinor() noexcept {
    return CRVHX_VERSION_MINOR;
}

int libraryVersionPatch() noexcept {
    return CRVHX_VERSION_PATCH;
}

} // namespace Corvane::Halvern::Foundation
