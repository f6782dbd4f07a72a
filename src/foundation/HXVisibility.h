#pragma once

// Marks a class nested in an exported class as internal: nested classes
// would otherwise take their enclosing class's default visibility.
#if defined(_WIN32) || defined(__CYGWIN__) || defined(CRVHX_STATIC) || !(defined(__GNUC__) || defined(__clang__))
#  define CRVHX_HIDDEN
#else
#  define CRVHX_HIDDEN __attribute__((visibility("hidden")))
#endif
