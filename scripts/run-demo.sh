#!/usr/bin/env bash
# Builds the demo (and the library it links) in Release mode and runs it.
# Needs only a C++17 compiler and CMake: the test suite, and so GoogleTest,
# is left out of this build.
#
#   scripts/run-demo.sh [-B BUILD_DIR] [-DNAME=VALUE ...] [GRID]
#
#   -B BUILD_DIR   build folder (default: build-demo in the source tree)
#   -DNAME=VALUE   extra CMake setting, passed on as is and applied after the
#                  defaults, e.g. -DCRVHX_SANITIZE_THREAD=ON
#   GRID           passed to the demo: tiles per side, 2 to 64 (default 32)
#
# Environment: JOBS sets the number of parallel compile jobs (default: the
# number of processors).
#
# The exit status is the demo's: 0 when every check passed, non-zero on a
# failed check, a bad argument or a timeout; a failed configure or build also
# ends the script with a non-zero status.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build-demo"
cmake_args=()
demo_args=()

usage() {
    sed -n '2,18p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
}

while [ $# -gt 0 ]; do
    case "$1" in
    -B)
        [ $# -ge 2 ] || { echo "run-demo.sh: -B needs a folder" >&2; exit 2; }
        build=$2
        shift 2
        ;;
    -B*)
        build=${1#-B}
        shift
        ;;
    -D*)
        cmake_args+=("$1")
        shift
        ;;
    -h | --help)
        usage
        exit 0
        ;;
    -*)
        echo "run-demo.sh: unknown option $1" >&2
        usage >&2
        exit 2
        ;;
    *)
        demo_args+=("$1")
        shift
        ;;
    esac
done

jobs=${JOBS:-$(nproc 2>/dev/null || getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)}

cmake -S "$root" -B "$build" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCRVHX_BUILD_TESTS=OFF \
    -DCRVHX_BUILD_EXAMPLES=ON \
    -DCRVHX_WARNINGS_AS_ERRORS=ON \
    ${cmake_args[@]+"${cmake_args[@]}"}
cmake --build "$build" --config Release --target CrvHxDispatchDemo --parallel "$jobs"

# Single-configuration generators put the program in examples/, multi-
# configuration ones in examples/Release/; a Windows build puts it in bin/,
# beside the DLL.
demo=""
for candidate in "$build/examples/CrvHxDispatchDemo" "$build/examples/Release/CrvHxDispatchDemo" \
    "$build/bin/CrvHxDispatchDemo.exe" "$build/bin/Release/CrvHxDispatchDemo.exe"; do
    if [ -f "$candidate" ]; then
        demo=$candidate
        break
    fi
done
if [ -z "$demo" ]; then
    echo "run-demo.sh: the demo was built but not found under $build" >&2
    exit 1
fi

echo
exec "$demo" ${demo_args[@]+"${demo_args[@]}"}
