#!/usr/bin/env bash
# Builds the interface fuzzer (clang, libFuzzer, address and undefined-
# behaviour sanitizers; a project of its own in tests/fuzz), replays every
# input in tests/fuzz/regressions, then fuzzes for a bounded time starting
# from the seed corpus in tests/fuzz/corpus.
#   FUZZ_SECONDS   how long to fuzz (default 60)
#   FUZZ_JOBS      parallel compile jobs (default: the number of processors)
#   scripts/fuzz.sh [build-dir]
# Exits non-zero if a regression input fails or the fuzzer finds a crash;
# the crashing input is left in <build-dir>/artifacts/. Keep it as a
# regression: copy it to tests/fuzz/regressions/ (the main build's
# CrvHxDispatch.FuzzReplay test replays that folder too).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-"$root/build-fuzz"}
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-$(nproc 2>/dev/null || echo 2)}

# clang++ with the libFuzzer runtime: try a one-line fuzz target.
fuzzer_toolchain_works() {
    command -v clang++ >/dev/null 2>&1 || return 1
    local probe
    probe=$(mktemp -d)
    printf '%s\n' '#include <cstddef>' '#include <cstdint>' \
        'extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }' >"$probe/probe.cpp"
    local result=0
    clang++ -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" >/dev/null 2>&1 || result=1
    rm -rf "$probe"
    return $result
}

start=$(date +%s)
if ! fuzzer_toolchain_works; then
    bash "$root/scripts/install-packages.sh" clang libclang-rt-14-dev || exit 1
    fuzzer_toolchain_works || { echo "fuzz.sh: clang++ still cannot build a fuzz target" >&2; exit 1; }
fi

cmake -S "$root/tests/fuzz" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" --parallel "$jobs"
built=$(date +%s)
fuzzer="$build/CrvHxInterfaceFuzzer"

# Sanitizer settings: stop at the first report, leaks included.
export ASAN_OPTIONS=${ASAN_OPTIONS:-"abort_on_error=1:detect_leaks=1"}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-"print_stacktrace=1:halt_on_error=1"}

# Every input that once crashed the library must now pass: with file
# arguments libFuzzer runs each file once.
shopt -s nullglob
regressions=()
for file in "$root"/tests/fuzz/regressions/*; do
    [ -f "$file" ] && regressions+=("$file")
done
if [ ${#regressions[@]} -gt 0 ]; then
    echo "fuzz.sh: replaying ${#regressions[@]} regression inputs"
    "$fuzzer" -timeout=120 "${regressions[@]}"
else
    echo "fuzz.sh: no regression inputs to replay"
fi
replayed=$(date +%s)

# The working corpus grows in the build folder; the seeds stay as they are.
mkdir -p "$build/corpus" "$build/artifacts"
status=0
"$fuzzer" \
    -max_total_time="$seconds" \
    -max_len=256 \
    -timeout=120 \
    -rss_limit_mb=4096 \
    -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/" \
    "$build/corpus" "$root/tests/fuzz/corpus" 2>&1 | tee "$build/fuzz.log" || status=$?
fuzzed=$(date +%s)

if [ "$status" -ne 0 ]; then
    echo "fuzz.sh: the fuzzer found a crash (exit $status); inputs in $build/artifacts/:" >&2
    ls -l "$build/artifacts/" >&2 || true
fi
echo "fuzz.sh: build $((built - start)) s, regressions $((replayed - built)) s, fuzzing $((fuzzed - replayed)) s"
grep -E "^(Done|stat::number_of_executed_units|stat::average_exec_per_sec)" "$build/fuzz.log" || true
exit "$status"
