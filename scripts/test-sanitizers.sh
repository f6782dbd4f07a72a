#!/usr/bin/env bash
# Builds the library and its whole test suite (unit, public, stress, unload,
# fuzz-replay tests) twice with warnings as errors, once under the address and
# undefined-behaviour sanitizers (LeakSanitizer included: every test process
# ends with a leak check, after the library has released its global queues
# and its manager) and once under the thread sanitizer, and runs each suite
# with CTest.
#   scripts/test-sanitizers.sh [asan|tsan]...   (default: both)
#   CRVHX_JOBS             parallel compile and test jobs (default: nproc)
#   CRVHX_STRESS_SECONDS   time budget of each stress test (default 8)
# Exits non-zero if any stage fails; prints the time of each stage.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${CRVHX_JOBS:-$(nproc 2>/dev/null || echo 2)}
builds=("$@")
[ ${#builds[@]} -eq 0 ] && builds=(asan tsan)

# Stop at the first report: a sanitizer finding fails the test that made it.
export ASAN_OPTIONS=${ASAN_OPTIONS:-"detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1"}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-"print_stacktrace=1:halt_on_error=1"}
export TSAN_OPTIONS=${TSAN_OPTIONS:-"halt_on_error=1:second_deadlock_stack=1"}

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

run_build() { # label, folder, cmake options...
    local label=$1 folder=$2
    shift 2
    stage "$label configure" cmake -S "$root" -B "$folder" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCRVHX_WARNINGS_AS_ERRORS=ON "$@" || return
    stage "$label build" cmake --build "$folder" --parallel "$jobs" || return
    stage "$label tests" ctest --test-dir "$folder" --output-on-failure --parallel "$jobs" --timeout 900 || return
}

for build in "${builds[@]}"; do
    case "$build" in
    asan)
        run_build "address+undefined" "$root/build-asan-ubsan" \
            -DCRVHX_SANITIZE_ADDRESS=ON -DCRVHX_SANITIZE_UNDEFINED=ON -DCRVHX_SANITIZE_THREAD=OFF
        ;;
    tsan)
        run_build "thread" "$root/build-tsan" \
            -DCRVHX_SANITIZE_ADDRESS=OFF -DCRVHX_SANITIZE_UNDEFINED=OFF -DCRVHX_SANITIZE_THREAD=ON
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
