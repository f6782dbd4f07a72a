#!/usr/bin/env bash
# The whole test suite, from a fresh clone: the Linux build and tests, then
# the Windows DLL and its tests under Wine.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
start=$(date +%s)

bash "$root/scripts/test-linux.sh" "$root/build-linux"
linux_done=$(date +%s)

if [ -f "$root/scripts/test-windows.sh" ]; then
    bash "$root/scripts/test-windows.sh"
fi
windows_done=$(date +%s)

echo "stage times: linux $((linux_done - start)) s, windows $((windows_done - linux_done)) s"
