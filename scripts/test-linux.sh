#!/usr/bin/env bash
# Builds the library and its whole Linux test suite with warnings as errors
# and runs it with CTest.
#   scripts/test-linux.sh [build-dir] [extra cmake arguments...]
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-"$root/build-linux"}
shift || true
jobs=$(nproc 2>/dev/null || echo 2)

# The installed-consumer check builds against the pkg-config file too.
if ! command -v pkg-config >/dev/null 2>&1; then
    echo "installing: pkg-config"
    sudo=()
    if [ "$(id -u)" != 0 ]; then
        if command -v sudo >/dev/null 2>&1; then
            sudo=(sudo)
        else
            echo "error: pkg-config missing, and installing it needs root" >&2
            exit 1
        fi
    fi
    "${sudo[@]}" apt-get update
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y pkg-config
fi

start=$(date +%s)
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCRVHX_WARNINGS_AS_ERRORS=ON "$@"
cmake --build "$build" --parallel "$jobs"
built=$(date +%s)
ctest --test-dir "$build" --output-on-failure --parallel "$jobs" --timeout 300
done_at=$(date +%s)
echo "linux suite ($build): build $((built - start)) s, tests $((done_at - built)) s"
