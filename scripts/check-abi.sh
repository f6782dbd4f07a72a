#!/usr/bin/env bash
# Compares the ABI of a build of the shared library with the committed
# baseline (abi/libCrvHxDispatch.abi, written by abidw), or writes the
# baseline anew.
#
#   scripts/check-abi.sh [--update] [--baseline FILE] [--headers DIR] [LIBRARY]
#
#   LIBRARY      the shared library, built with debug information (Debug or
#                RelWithDebInfo: the layouts are read from it); without it,
#                the library alone is configured and built (RelWithDebInfo)
#                in build/abi of the source tree and that one is read
#   --update     write the baseline from LIBRARY instead of comparing
#   --baseline   the baseline file (default abi/libCrvHxDispatch.abi)
#   --headers    the public headers: only their types count (default include)
#
# The rule: a removed or changed exported symbol, or a changed layout of a
# type of the public headers (size, members, base classes, virtual
# functions), fails unless the library's SONAME number is higher than the
# baseline's. Additions (new functions, new classes) pass, and are listed.
# After a change of the ABI on purpose, or to record additions, write the
# baseline anew and commit it:
#   bash scripts/check-abi.sh --update
#
# abidw and abidiff come from Debian's abigail-tools, installed with apt-get
# if missing (needs root, or sudo). Exit status: 0 compatible, 1 an
# incompatible change without a higher SONAME, 2 a usage or tool error.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
update=0
baseline="$root/abi/libCrvHxDispatch.abi"
headers="$root/include"
library=""
while [ $# -gt 0 ]; do
    case "$1" in
    --update) update=1; shift ;;
    --baseline) baseline=$2; shift 2 ;;
    --headers) headers=$2; shift 2 ;;
    -h | --help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "${BASH_SOURCE[0]}"; exit 0 ;;
    -*) echo "check-abi.sh: unknown option $1" >&2; exit 2 ;;
    *) library=$1; shift ;;
    esac
done
if [ -z "$library" ]; then
    build="$root/build/abi"
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCRVHX_BUILD_TESTS=OFF \
        -DCRVHX_BUILD_EXAMPLES=OFF >/dev/null
    cmake --build "$build" --target CrvHxDispatch --parallel "${JOBS:-$(nproc 2>/dev/null || echo 2)}" >/dev/null
    library="$build/libCrvHxDispatch.so"
fi
if [ ! -f "$library" ]; then
    echo "check-abi.sh: no library at $library" >&2
    exit 2
fi

if ! command -v abidw >/dev/null 2>&1 || ! command -v abidiff >/dev/null 2>&1; then
    bash "$root/scripts/install-packages.sh" abigail-tools || exit 2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The ABI as abidw reads it from the library's debug information: the
# exported symbols and the types of the public headers they reach. No
# locations, build folders or source paths, so the file does not depend on
# where the tree was built.
abi_of() { # library, output
    local source_dir
    abidw --headers-dir "$headers" --drop-private-types --exported-interfaces-only \
        --no-show-locs --no-corpus-path --no-comp-dir-path --no-elf-needed \
        --out-file "$2.raw" "$1"
    source_dir=$(cd "$headers/.." && pwd)
    sed -e "s|path='$source_dir/|path='|g" "$2.raw" >"$2"
    if ! grep -q "<elf-symbol" "$2"; then
        echo "check-abi.sh: abidw found no exported symbol in $1" >&2
        exit 2
    fi
    if ! grep -q "<class-decl" "$2"; then
        echo "check-abi.sh: $1 has no type information (build it with debug information:" \
            "Debug or RelWithDebInfo)" >&2
        exit 2
    fi
}
soname_number() { # abi file
    sed -n "s/^<abi-corpus [^>]*soname='[^']*\.so\.\([0-9]*\)'.*/\1/p" "$1" | head -n 1
}

abi_of "$library" "$work/current.abi"
if [ "$update" = 1 ]; then
    mkdir -p "$(dirname "$baseline")"
    cp "$work/current.abi" "$baseline"
    echo "baseline written: $baseline (SONAME number $(soname_number "$baseline"))"
    exit 0
fi
if [ ! -f "$baseline" ]; then
    echo "check-abi.sh: no baseline $baseline (write it with --update)" >&2
    exit 2
fi

status=0
abidiff --no-added-syms "$baseline" "$work/current.abi" >"$work/report" || status=$?
if [ $((status & 3)) != 0 ]; then
    cat "$work/report" >&2
    echo "check-abi.sh: abidiff failed (status $status)" >&2
    exit 2
fi

if [ "$status" = 0 ]; then
    added=0
    abidiff "$baseline" "$work/current.abi" >"$work/additions" || added=$?
    if [ "$added" != 0 ]; then
        echo "ABI: compatible with the baseline; additions since it:"
        cat "$work/additions"
        echo "(scripts/check-abi.sh --update records them in the baseline)"
    else
        echo "ABI: the same as the baseline ($(basename "$baseline"))"
    fi
    exit 0
fi

old=$(soname_number "$baseline")
new=$(soname_number "$work/current.abi")
cat "$work/report"
if [ -n "$old" ] && [ -n "$new" ] && [ "$new" -gt "$old" ]; then
    echo "ABI: incompatible with the baseline, and the SONAME number went up ($old to $new): allowed."
    echo "Write the new baseline in the same change: scripts/check-abi.sh --update"
    exit 0
fi
echo "ABI: an exported symbol was removed or changed, or a public type's layout changed (above)," >&2
echo "and the SONAME number did not go up (baseline ${old:-?}, this build ${new:-?})." >&2
echo "Keep the ABI, or raise CRVHX_VERSION_MAJOR (the SONAME follows it) and write the baseline anew." >&2
exit 1
