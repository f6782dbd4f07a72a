#!/usr/bin/env bash
# Builds the library and its whole Linux test suite with warnings as errors
# and runs it with CTest.
#   scripts/test-linux.sh [build-dir] [extra cmake arguments...]
#   JOBS   parallel compile and test jobs (default: the number of processors)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-"$root/build-linux"}
shift || true
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

# What a bare machine may lack: pkg-config (the installed-consumer check
# builds against the pkg-config file too), GoogleTest (the native test
# build needs it installed; only a cross build fetches its sources) and
# abigail-tools (the ABI checks: abidw, abidiff).
missing=()
command -v pkg-config >/dev/null 2>&1 || missing+=(pkg-config)
[ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
command -v abidiff >/dev/null 2>&1 || missing+=(abigail-tools)
if [ "${#missing[@]}" -gt 0 ]; then
    bash "$root/scripts/install-packages.sh" "${missing[@]}" || exit 1
fi

start=$(date +%s)
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCRVHX_WARNINGS_AS_ERRORS=ON "$@"
cmake --build "$build" --parallel "$jobs"
built=$(date +%s)
ctest --test-dir "$build" --output-on-failure --parallel "$jobs" --timeout 300
done_at=$(date +%s)
echo "linux suite ($build): build $((built - start)) s, tests $((done_at - built)) s"
