#pragma once

// The one export macro of the library. Everything not marked with it has
// hidden visibility (the build sets -fvisibility=hidden), so the shared
// library's interface is exactly what carries CRVHX_EXPORT.
//
// CRVHX_BUILDING_LIBRARY is defined while the library itself is compiled;
// CRVHX_STATIC is defined by in-tree test builds that link the sources as a
// static library and need no import decoration.

#if defined(CRVHX_STATIC)
#  define CRVHX_EXPORT
#elif defined(_WIN32) || defined(__CYGWIN__)
#  if defined(CRVHX_BUILDING_LIBRARY)
#    define CRVHX_EXPORT __declspec(dllexport)
#  else
#    define CRVHX_EXPORT __declspec(dllimport)
#  endif
#elif defined(__GNUC__) || defined(__clang__)
#  define CRVHX_EXPORT __attribute__((visibility("default")))
#else
// A compiler without symbol visibility exports everything anyway.
#  define CRVHX_EXPORT
#endif
