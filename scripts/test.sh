#!/usr/bin/env bash
# The whole test suite, from a fresh clone:
#   1. the Linux build and its tests (unit, public, stress, unload,
#      packaging, the ABI against its baseline);
#   2. the presets dev and release, each as a user runs a preset;
#   3. the Windows DLL and the same tests under Wine (the preset mingw);
#   4. the address+undefined and thread sanitizer builds with every test
#      (the presets asan and tsan);
#   5. a bounded run of the interface fuzzer (FUZZ_SECONDS, default 60).
# Each script installs what a bare machine lacks. Stage times are printed at
# the end.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
times=()
stage() {
    local name=$1
    shift
    local start
    start=$(date +%s)
    "$@"
    times+=("$name $(($(date +%s) - start)) s")
}

stage linux bash "$root/scripts/test-linux.sh" "$root/build-linux"
stage presets bash "$root/scripts/test-presets.sh" dev release
stage windows bash "$root/scripts/test-windows.sh"
stage sanitizers bash "$root/scripts/test-sanitizers.sh"
stage fuzz bash "$root/scripts/fuzz.sh"

echo "stage times: ${times[*]}"
