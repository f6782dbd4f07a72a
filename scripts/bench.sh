#!/usr/bin/env bash
# Builds and runs the comparison benchmark (bench/), then turns its CSV into
# a Markdown table and a PNG plot.
#
#   scripts/bench.sh                 full suite: T = 1, 4, hardware threads - 1;
#                                    5 repetitions; every size
#   scripts/bench.sh --quick         CI smoke test: smallest sizes, one
#                                    repetition, T = 1 and 2; asserts nothing
#                                    about speed, fails only on a wrong result,
#                                    a hang or a build error
#   scripts/bench.sh --update-docs   also writes the results section and the
#                                    plot of docs/benchmarks.md, and the
#                                    guide's summary table (docs/guide.md)
#
# Other options: --build-dir DIR (default build-bench), --out-dir DIR
# (default <build-dir>/results), --no-install (install nothing), and, after
# `--`, options for the benchmark program itself (see bench/bench_main.cpp),
# e.g. `scripts/bench.sh -- --reps 9 --threads 2,8`.
#
# What a bare machine lacks is installed with apt-get when run as root: the
# peers (oneTBB, Boost) and gnuplot for the plot. A peer that cannot be
# installed is skipped (the program says which); without gnuplot the plot is
# skipped and the tables are still written.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
invocation="bash scripts/bench.sh${*:+ $*}" # as typed, for the results (no paths of this machine)
quick=0
update_docs=0
install=1
build_dir="$root/build-bench"
out_dir=""
program_args=()

while [[ $# -gt 0 ]]; do
    case "$1" in
        --quick) quick=1 ;;
        --update-docs) update_docs=1 ;;
        --no-install) install=0 ;;
        --build-dir) build_dir="$(realpath -m "$2")"; shift ;;
        --out-dir) out_dir="$(realpath -m "$2")"; shift ;;
        --) shift; program_args=("$@"); break ;;
        -h|--help) sed -n '2,24p' "${BASH_SOURCE[0]}"; exit 0 ;;
        *) echo "bench.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
    esac
    shift
done
out_dir="${out_dir:-$build_dir/results}"
mkdir -p "$out_dir"

# --- What the machine lacks ---------------------------------------------------
have_header() { echo "#include <$1>" | g++ -std=c++17 -x c++ -fsyntax-only - >/dev/null 2>&1; }
missing=()
have_header oneapi/tbb/task_arena.h || missing+=(libtbb-dev)
have_header boost/asio/thread_pool.hpp || missing+=(libboost-dev)
command -v gnuplot >/dev/null 2>&1 || missing+=(gnuplot-nox)
if [[ ${#missing[@]} -gt 0 ]]; then
    if [[ $install -eq 1 && $(id -u) -eq 0 ]] && command -v apt-get >/dev/null 2>&1; then
        echo "bench.sh: installing ${missing[*]}"
        if ! { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"; } \
            >"$out_dir/apt.log" 2>&1; then
            echo "bench.sh: could not install ${missing[*]} (see $out_dir/apt.log); going on without them" >&2
        fi
    else
        echo "bench.sh: not installed: ${missing[*]}; going on without them" >&2
    fi
fi

# --- Build ----------------------------------------------------------------------
jobs="$(nproc)"
[[ $jobs -gt 6 ]] && jobs=6
cmake -S "$root/bench" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DCRVHX_WARNINGS_AS_ERRORS=ON >"$out_dir/cmake.log"
grep -E "CrvHxBench" "$out_dir/cmake.log" || true
cmake --build "$build_dir" -j"$jobs" >"$out_dir/build.log" 2>&1 || { cat "$out_dir/build.log" >&2; exit 1; }

# --- Run ------------------------------------------------------------------------
mode=()
[[ $quick -eq 1 ]] && mode=(--quick)
status=0
"$build_dir/CrvHxBench" "${mode[@]}" --out "$out_dir/results.csv" "${program_args[@]}" || status=$?
"$build_dir/CrvHxBenchAllocations" "${mode[@]}" >"$out_dir/allocations.csv" || status=$?
if [[ ! -s "$out_dir/results.csv" ]]; then
    echo "bench.sh: the benchmark wrote no results" >&2
    exit 1
fi

# --- Table and plot ---------------------------------------------------------------
report=(python3 "$root/bench/report.py" --results "$out_dir/results.csv" --allocations "$out_dir/allocations.csv"
        --markdown "$out_dir/results.md" --summary "$out_dir/summary.md" --command "$invocation")
plot=0
if command -v gnuplot >/dev/null 2>&1; then
    plot=1
    report+=(--plot-script "$out_dir/plot.gp" --plot "$out_dir/benchmarks.png" --plot-link benchmarks.png)
else
    echo "bench.sh: gnuplot not found: no plot" >&2
fi
if [[ $update_docs -eq 1 ]]; then
    report+=(--update-docs "$root/docs/benchmarks.md" --update-summary "$root/docs/guide.md")
fi
"${report[@]}"
if [[ $plot -eq 1 ]]; then
    gnuplot "$out_dir/plot.gp"
    if [[ $update_docs -eq 1 ]]; then
        cp "$out_dir/benchmarks.png" "$root/docs/benchmarks.png"
    fi
fi

if [[ $plot -eq 1 ]]; then
    echo "bench.sh: tables $out_dir/results.md and $out_dir/summary.md, plot $out_dir/benchmarks.png"
else
    echo "bench.sh: tables $out_dir/results.md and $out_dir/summary.md"
fi
[[ $update_docs -eq 1 ]] && echo "bench.sh: updated docs/benchmarks.md"
exit $status
