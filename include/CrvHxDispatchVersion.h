#pragma once

// The library's version. The build reads the macros from here, so the
// SONAME, the package version and the DLL's version resource follow them.
// The macros say which version a program was compiled against; the functions
// say which library it loaded at run time. The two agree for a program run
// with the library it was built with; a program that loads whatever library
// it finds (a plug-in host, say) asks the functions.

#include "CrvHxDispatchExport.h"

/// Major version: goes up with a change that breaks programs built against
/// an earlier one (and with it the shared library's SONAME).
#define CRVHX_VERSION_MAJOR 0
/// Minor version: goes up with additions to the interface.
#define CRVHX_VERSION_MINOR 1
/// Patch version: goes up with fixes that leave the interface as it is.
#define CRVHX_VERSION_PATCH 0
/// The three numbers as "MAJOR.MINOR.PATCH".
#define CRVHX_VERSION_STRING "0.1.0"

namespace Corvane::Halvern::Foundation {

/// The version of the library loaded at run time, as "MAJOR.MINOR.PATCH".
/// The string is static: it stays valid while the library is loaded.
CRVHX_EXPORT const char* libraryVersionString() noexcept;

/// The major number of the library loaded at run time (the major number of
/// the headers it was built from).
CRVHX_EXPORT int libraryVersionMajor() noexcept;

/// The minor number of the library loaded at run time.
CRVHX_EXPORT int libraryVersionMinor() noexcept;

/// The patch number of the library loaded at run time.
CRVHX_EXPORT int libraryVersionPatch() noexcept;

} // namespace Corvane::Halvern::Foundation
