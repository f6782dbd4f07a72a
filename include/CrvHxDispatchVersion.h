#pragma once

// The library's version; the build reads it from here, so the SONAME and the
// package version follow it.
#define CRVHX_VERSION_MAJOR 0
#define CRVHX_VERSION_MINOR 1
#define CRVHX_VERSION_PATCH 0
#define CRVHX_VERSION_STRING "0.1.0"
