#!/usr/bin/env bash
# Builds CrvHxDispatch as a Windows DLL with MinGW-w64 (posix thread model),
# with warnings as errors, and runs the whole test suite under Wine.
#
#   scripts/test-windows.sh [BUILD_DIR]
#
#   BUILD_DIR   build folder (default: $CRVHX_WINDOWS_BUILD_DIR, else
#               build/mingw in the source tree, the mingw preset's)
#
# The build is the CMake preset mingw (CMakePresets.json) in BUILD_DIR; by
# hand, without what this script adds (installing the tools, one wineserver
# kept running for the whole run, an overall deadline):
#   cmake --preset mingw && cmake --build --preset mingw && ctest --preset mingw
#
# Environment:
#   JOBS            parallel compile jobs and parallel tests (default: the
#                   number of processors, at most 6)
#   CTEST_ARGS      extra arguments for ctest, e.g. "-L public"
#   CTEST_DEADLINE  seconds the whole ctest run may take (default 1500); each
#                   test has its own deadline too, shorter, so a hung test is
#                   ended and named by CTest first
#
# Missing tools are installed first with apt-get (MinGW-w64 g++, Wine, the
# GoogleTest sources, CMake, pkg-config): that needs root, or sudo.
#
# Stages: install, configure, Wine prefix, build, test; each prints the time
# it took. The exit status is non-zero when any stage fails or any test fails.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${1:-${CRVHX_WINDOWS_BUILD_DIR:-$root/build/mingw}}"
case "$build" in
    /*) ;;
    *) build="$PWD/$build" ;;
esac
wine_run="$root/cmake/toolchains/wine-run.sh"

jobs="${JOBS:-$(nproc 2>/dev/null || echo 2)}"
if [ "$jobs" -gt 6 ]; then
    jobs=6
fi
ctest_deadline="${CTEST_DEADLINE:-1500}"

declare -a stage_names=()
declare -a stage_seconds=()
stage_start=0
current_stage=""

begin_stage() {
    current_stage="$1"
    stage_start=$(date +%s.%N)
    echo
    echo "==> $current_stage"
}

end_stage() {
    local end elapsed
    end=$(date +%s.%N)
    elapsed=$(awk -v a="$stage_start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')
    stage_names+=("$current_stage")
    stage_seconds+=("$elapsed")
    echo "==> $current_stage: ${elapsed} s"
    current_stage=""
}

# shellcheck disable=SC2317 # called from the EXIT trap
print_times() {
    local i
    echo
    echo "Stage times:"
    for i in "${!stage_names[@]}"; do
        printf '  %-12s %8s s\n' "${stage_names[$i]}" "${stage_seconds[$i]}"
    done
    if [ -n "$current_stage" ]; then
        printf '  %-12s %8s\n' "$current_stage" "failed"
    fi
}

wine_prefix=""
wineserver_started=0
# shellcheck disable=SC2317 # the EXIT trap
cleanup() {
    local status=$?
    # Ends the persistent wineserver this script started, and with it every
    # Wine process left in the build's prefix (a test killed on timeout).
    if [ "$wineserver_started" = 1 ]; then
        "$wine_run" "$wine_prefix" --stop || true
    fi
    print_times
    exit "$status"
}
trap cleanup EXIT

# --- install ---------------------------------------------------------------
begin_stage install
packages=()
command -v cmake >/dev/null 2>&1 || packages+=(cmake)
command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 || packages+=(g++-mingw-w64-x86-64)
command -v x86_64-w64-mingw32-objdump >/dev/null 2>&1 || packages+=(binutils-mingw-w64-x86-64)
# Wine with its 64-bit loader, which Debian keeps out of PATH (other
# systems name it wine64).
if ! command -v wine >/dev/null 2>&1 || { ! command -v wine64 >/dev/null 2>&1 &&
    [ ! -x /usr/lib/wine/wine64 ] && [ ! -x /usr/lib64/wine/wine64 ]; }; then
    packages+=(wine wine64)
fi
[ -f /usr/src/googletest/CMakeLists.txt ] || packages+=(googletest)
command -v flock >/dev/null 2>&1 || packages+=(util-linux)
# The installed-consumer check builds against the pkg-config file too.
command -v pkg-config >/dev/null 2>&1 || packages+=(pkg-config)
if [ "${#packages[@]}" -gt 0 ]; then
    bash "$root/scripts/install-packages.sh" "${packages[@]}" || exit 1
else
    echo "everything needed is installed"
fi
x86_64-w64-mingw32-g++-posix --version | head -n 1
WINEDEBUG=-all wine --version 2>/dev/null || true
end_stage

# --- configure -------------------------------------------------------------
begin_stage configure
(cd "$root" && cmake --preset mingw -B "$build")
wine_prefix=$(sed -n 's/^CRVHX_WINE_PREFIX:[A-Z]*=//p' "$build/CMakeCache.txt")
if [ -z "$wine_prefix" ]; then
    echo "error: CRVHX_WINE_PREFIX not set by the toolchain file" >&2
    exit 1
fi
end_stage

# --- Wine prefix -----------------------------------------------------------
# Made (or found) before the build, because test discovery runs the test
# programs right after they are linked. Then one wineserver is kept running
# for the build and the tests, with Wine's background services already
# started (their output goes nowhere), so each test program starts in a
# fraction of a second instead of booting Wine again.
begin_stage wine-prefix
wineserver_started=1
if ! "$wine_run" "$wine_prefix" --start; then
    echo "error: Wine cannot run programs in $wine_prefix" >&2
    exit 1
fi
echo "prefix: $wine_prefix"
end_stage

# --- build -----------------------------------------------------------------
begin_stage build
cmake --build "$build" -j "$jobs"
end_stage

# --- test ------------------------------------------------------------------
begin_stage test
status=0
# shellcheck disable=SC2086 # CTEST_ARGS is a list of words on purpose
timeout --kill-after=30 "$ctest_deadline" \
    ctest --test-dir "$build" --output-on-failure -j "$jobs" ${CTEST_ARGS:-} || status=$?
if [ "$status" = 124 ]; then
    echo "error: ctest did not finish within $ctest_deadline s" >&2
fi
end_stage
exit "$status"
