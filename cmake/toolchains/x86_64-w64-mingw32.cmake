# Cross build for 64-bit Windows with MinGW-w64, tests run under Wine.
#
#   cmake -S . -B build-windows \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/x86_64-w64-mingw32.cmake
#
# Compilers: the posix thread model (x86_64-w64-mingw32-g++-posix). The
# win32 model's libstdc++ has no std::thread, std::mutex or
# std::condition_variable, which the library is built on.
#
# Runtime: libgcc, libstdc++ and winpthreads are linked statically into every
# image (the DLL and each executable), so CrvHxDispatch.dll needs no MinGW
# runtime DLL beside it and the tests run under Wine as they are. This is safe
# for this library because nothing that belongs to one runtime copy is freed
# or unlocked by another: heap memory comes from the one system C runtime
# (msvcrt) shared by all copies, exceptions unwind through the system's SEH
# tables on x86_64, type identity compares mangled names, and every lock,
# condition variable and thread the library owns is made and used by the
# library's own code. (Copying libstdc++-6.dll, libgcc_s_seh-1.dll and
# libwinpthread-1.dll beside every program would work too, but those files
# sit in version- and thread-model-specific folders of the toolchain, and a
# DLL shipped that way needs them wherever it goes.) The runtime-imports test
# keeps this true.
#
# Tests: CMAKE_CROSSCOMPILING_EMULATOR is wine-run.sh beside this file, with
# a Wine prefix of the build's own (<build>/wine-prefix), so add_test() and
# gtest_discover_tests() run the Windows executables under Wine.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CRVHX_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${CRVHX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${CRVHX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${CRVHX_MINGW_TRIPLE}-windres)

# Libraries, headers and packages come from the MinGW sysroot (and from roots
# the caller adds with -DCMAKE_FIND_ROOT_PATH=..., such as an installed
# Windows package), never from the build machine, whose GoogleTest, for one,
# is a Linux build; programs are the build machine's.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${CRVHX_MINGW_TRIPLE})
list(REMOVE_DUPLICATES CMAKE_FIND_ROOT_PATH)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static MinGW runtime. -static makes the driver link winpthreads from its
# archive too (the posix model's libstdc++ depends on it); system libraries
# such as kernel32 still resolve to their import libraries, and the
# project's own DLL is linked through its import library by full path.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Read by the tests: the images must then import no MinGW runtime DLL.
set(CRVHX_MINGW_STATIC_RUNTIME ON)

# Run the test executables under Wine. The prefix lives in the build folder,
# so every build has a fresh one and nothing outside it is touched.
set(CRVHX_WINE_PREFIX "${CMAKE_BINARY_DIR}/wine-prefix" CACHE PATH
    "Wine prefix the Windows test executables run in")
set(CMAKE_CROSSCOMPILING_EMULATOR
    "${CMAKE_CURRENT_LIST_DIR}/wine-run.sh;${CRVHX_WINE_PREFIX}")
