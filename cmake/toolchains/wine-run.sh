#!/bin/bash
# Runs a Windows program under Wine:
#
#   wine-run.sh PREFIX PROGRAM [ARGS...]   run PROGRAM in the prefix
#   wine-run.sh PREFIX --start             make the prefix, then keep one
#                                          wineserver and Wine's services
#                                          running for the calls that follow
#   wine-run.sh PREFIX --stop              end that wineserver and every Wine
#                                          process of the prefix
#
# The emulator of the MinGW cross build (x86_64-w64-mingw32.cmake): CTest and
# gtest_discover_tests call it for every test executable. PREFIX is the
# build's own 64-bit Wine prefix; the first call makes it (wineboot -i, under
# a lock, so parallel tests never race to create it) and later calls reuse
# it. Wine's own diagnostics are off (WINEDEBUG=-all) so the program's output
# is all that is printed.
#
# The program's standard output loses its carriage returns: the Windows C
# runtime writes "\r\n" to a pipe, and the readers here (CTest's gtest
# discovery above all) split lines on "\n" only. The exit status is the
# program's.
set -u -o pipefail

if [ $# -lt 2 ]; then
    echo "usage: $0 WINEPREFIX PROGRAM [ARGS...] | --start | --stop" >&2
    exit 2
fi

export WINEPREFIX="$1"
shift
export WINEARCH=win64
export WINEDEBUG=-all
# No Mono or Gecko installer prompts while the prefix is made.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
# A console program needs no display; keep Wine from looking for one.
unset DISPLAY WAYLAND_DISPLAY

# Debian's wine wrapper picks the 64-bit loader when no 32-bit Wine is
# installed; call the 64-bit loader directly where it can be found, so a
# 32-bit Wine installed beside it changes nothing.
wine_loader=""
for candidate in "${CRVHX_WINE:-}" wine64 /usr/lib/wine/wine64 /usr/lib64/wine/wine64 wine; do
    [ -n "$candidate" ] || continue
    if command -v "$candidate" >/dev/null 2>&1; then
        wine_loader="$(command -v "$candidate")"
        break
    fi
done
if [ -z "$wine_loader" ]; then
    echo "wine-run.sh: no Wine found (install wine and wine64)" >&2
    exit 127
fi
export WINELOADER="$wine_loader"
wineserver_bin="$(command -v wineserver || true)"
[ -n "$wineserver_bin" ] || wineserver_bin="$(dirname "$wine_loader")/wineserver"

if [ "$1" = "--stop" ]; then
    [ -d "$WINEPREFIX" ] || exit 0
    "$wineserver_bin" -k >/dev/null 2>&1 </dev/null || true
    exit 0
fi

# Make the prefix once. The marker is written only after wineboot and the
# wineserver it started have finished, so a half-made prefix is made again.
marker="$WINEPREFIX/.crvhx-ready"
if [ ! -f "$marker" ]; then
    mkdir -p "$(dirname "$WINEPREFIX")"
    exec 9>"$WINEPREFIX.lock"
    flock 9
    if [ ! -f "$marker" ]; then
        rm -rf "$WINEPREFIX"
        # Bounded, so a Wine that hangs while booting fails the caller
        # instead of blocking it; -w waits until the registry is on disk.
        booted=1
        timeout 300 "$wine_loader" wineboot -i >/dev/null 2>&1 </dev/null || booted=0
        if ! timeout 120 "$wineserver_bin" -w; then
            "$wineserver_bin" -k >/dev/null 2>&1 </dev/null
            booted=0
        fi
        if [ "$booted" = 0 ] || [ ! -f "$WINEPREFIX/system.reg" ]; then
            echo "wine-run.sh: could not make the Wine prefix $WINEPREFIX" >&2
            exit 1
        fi
        touch "$marker"
    fi
    flock -u 9
    exec 9>&-
fi

if [ "$1" = "--start" ]; then
    # Wine's services outlive the program that starts them and keep its
    # standard streams open: start them here, on nothing, so no later
    # caller's pipe is held open by them.
    "$wineserver_bin" -p >/dev/null 2>&1 </dev/null
    "$wine_loader" cmd /c exit >/dev/null 2>&1 </dev/null
    exit $?
fi

# Wine ends the process with status 0 when a thread other than the main one
# crashes; its crash report on standard error is then the only sign. Such a
# run fails here, whatever its status.
#
# Two ends of a run are Wine's own failures rather than the program's, and
# were seen, rarely, with many test processes at once: Wine's loader failing
# to talk to wineserver ("wine client error"), and the Wine process killed
# outright (SIGKILL, status 137) with no crash report. Such a run is made once
# more, said on standard error, and only its second result counts. The
# program's output is passed on after the run, so a repeated run does not
# print twice. A crash Wine reports is never repeated.
errors=$(mktemp)
output=$(mktemp)
trap 'rm -f "$errors" "$output"' EXIT
attempt=1
while :; do
    "$wine_loader" "$@" </dev/null 2>"$errors" | tr -d '\r' >"$output"
    status=${PIPESTATUS[0]}
    if [ "$attempt" -eq 1 ] &&
        ! grep -q -E "Unhandled (page fault|exception|stack overflow|illegal instruction)" "$errors"; then
        if grep -q "wine client error" "$errors"; then
            echo "wine-run.sh: Wine lost its wineserver connection ($(grep -m1 'wine client error' "$errors" | tr -d '\r')); running the program once more" >&2
            attempt=2
            continue
        fi
        if [ "$status" -eq 137 ]; then
            echo "wine-run.sh: the Wine process was killed (SIGKILL) without a crash report; running the program once more" >&2
            attempt=2
            continue
        fi
    fi
    break
done
cat "$output"
tr -d '\r' <"$errors" >&2
if grep -q -E "Unhandled (page fault|exception|stack overflow|illegal instruction)" "$errors"; then
    echo "wine-run.sh: the program crashed (Wine reported an unhandled exception)" >&2
    exit 1
fi
exit "$status"
