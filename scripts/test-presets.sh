#!/usr/bin/env bash
# Runs CMake presets (CMakePresets.json) the way a user does, each as
#   cmake --preset X && cmake --build --preset X && ctest --preset X
# in build/X of the source tree.
#
#   scripts/test-presets.sh [PRESET...]   (default: dev release)
#
# The presets asan and tsan are run by scripts/test-sanitizers.sh, mingw by
# scripts/test-windows.sh (which also installs MinGW-w64 and Wine); this
# script installs what the native presets need (GoogleTest, pkg-config,
# abigail-tools) with apt-get when missing (needs root, or sudo).
#
# Environment: JOBS, parallel compile and test jobs (default: the number of
# processors). Prints the time of each preset; exits non-zero if any fails.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(dev release)

missing=()
command -v cmake >/dev/null 2>&1 || missing+=(cmake)
command -v pkg-config >/dev/null 2>&1 || missing+=(pkg-config)
[ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
command -v abidiff >/dev/null 2>&1 || missing+=(abigail-tools)
if [ "${#missing[@]}" -gt 0 ]; then
    bash "$root/scripts/install-packages.sh" "${missing[@]}" || exit 1
fi

cd "$root"
times=()
for preset in "${presets[@]}"; do
    start=$(date +%s)
    echo "==> preset $preset"
    cmake --preset "$preset"
    cmake --build --preset "$preset" --parallel "$jobs"
    ctest --preset "$preset" --parallel "$jobs"
    times+=("$preset $(($(date +%s) - start)) s")
done
echo "preset times: ${times[*]}"
