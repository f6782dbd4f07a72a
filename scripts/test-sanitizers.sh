#!/usr/bin/env bash
# Builds the library and its whole test suite (unit, public, stress, unload,
# fuzz-replay tests) twice with warnings as errors, once under the address and
# undefined-behaviour sanitizers (LeakSanitizer included: every test process
# ends with a leak check, after the library has released its global queues
# and its manager) and once under the thread sanitizer, and runs each suite
# with CTest. Each is the CMake preset of that name (CMakePresets.json), in
# build/asan and build/tsan:
#   cmake --preset X && cmake --build --preset X && ctest --preset X
#   scripts/test-sanitizers.sh [asan|tsan]...   (default: both)
#   CRVHX_JOBS             parallel compile and test jobs (default: nproc)
#   CRVHX_STRESS_SECONDS   time budget of each stress test (default 8)
# Exits non-zero if any stage fails; prints the time of each stage.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${CRVHX_JOBS:-$(nproc 2>/dev/null || echo 2)}
builds=("$@")
[ ${#builds[@]} -eq 0 ] && builds=(asan tsan)

# The test presets set ASAN_OPTIONS, UBSAN_OPTIONS and TSAN_OPTIONS so that
# a sanitizer stops at its first report: a finding fails the test that made
# it.

failed=()
timings=()

stage() { # name, then the command
    local name=$1
    shift
    local start end
    start=$(date +%s)
    echo "==> $name"
    if "$@"; then
        end=$(date +%s)
        timings+=("$name: $((end - start)) s")
    else
        end=$(date +%s)
        timings+=("$name: $((end - start)) s (FAILED)")
        failed+=("$name")
        return 1
    fi
}

run_build() { # label, preset
    local label=$1 preset=$2
    stage "$label configure" cmake --preset "$preset" || return
    stage "$label build" cmake --build --preset "$preset" --parallel "$jobs" || return
    stage "$label tests" ctest --preset "$preset" --parallel "$jobs" || return
}

cd "$root"
for build in "${builds[@]}"; do
    case "$build" in
    asan)
        run_build "address+undefined" asan
        ;;
    tsan)
        run_build "thread" tsan
        ;;
    *)
        echo "unknown build '$build' (asan or tsan)" >&2
        exit 2
        ;;
    esac
done

echo "stage times:"
printf '  %s\n' "${timings[@]}"
if [ ${#failed[@]} -gt 0 ]; then
    echo "failed: ${failed[*]}" >&2
    exit 1
fi
echo "sanitizer suites passed"
