# Cross build for 64-bit Windows with MinGW-w64, tests run under Wine.
#
#   cmake -S . -B build-windows \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/x86_64-w64-mingw32.cmake
#
# or the preset that uses it: cmake --preset mingw (build/mingw).
#
# Compilers: the posix thread model (x86_64-w64-mingw32-g++-posix). The
# win32 model's libstdc++ has no std::thread, std::mutex or
# std::condition_variable, which the library is built on.
#
# Runtime: the DLL and every program built here link the MinGW runtime as
# DLLs (libstdc++-6.dll, libgcc_s_seh-1.dll, libwinpthread-1.dll), the
# compiler's default. One copy of the C++ runtime in the process is what
# makes an exception thrown by a program's task and dropped by the library
# end for the program too: each copy keeps its own per-thread exception
# state, and with one copy in each image a throw was counted in the
# program's (std::uncaught_exceptions() stayed raised for good on that
# thread) while the library's catch took it off its own. The project copies
# those DLLs beside its programs (the build's bin folder) and installs them
# beside CrvHxDispatch.dll; the runtime-imports test keeps both true.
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

# Run the test executables under Wine. The prefix lives in the build folder,
# so every build has a fresh one and nothing outside it is touched.
set(CRVHX_WINE_PREFIX "${CMAKE_BINARY_DIR}/wine-prefix" CACHE PATH
    "Wine prefix the Windows test executables run in")
set(CMAKE_CROSSCOMPILING_EMULATOR
    "${CMAKE_CURRENT_LIST_DIR}/wine-run.sh;${CRVHX_WINE_PREFIX}")
