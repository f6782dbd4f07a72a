#!/usr/bin/env bash
# Builds the release packages of CrvHxDispatch and checks what is in them:
#   - a Debian package (Linux, Release build): the shared library with its
#     SONAME links, the headers, the CMake package and the pkg-config file;
#   - a ZIP for Windows (MinGW-w64 cross build, Release): the DLL, the MinGW
#     runtime DLLs it shares with its programs, its import library, the
#     headers, the CMake package and the pkg-config file.
#
#   scripts/package.sh [OUT_DIR]
#
#   OUT_DIR   where the packages go (default: out/packages in the source tree)
#
# Environment:
#   JOBS                 parallel compile jobs (default: the number of
#                        processors, at most 6)
#   CRVHX_PACKAGE_BUILD  prefix of the two build folders (default:
#                        build-package in the source tree; the folders are
#                        <prefix>-linux and <prefix>-windows)
#
# Missing tools (CMake, the MinGW-w64 cross compiler, dpkg-dev, unzip,
# pkg-config) are installed first with apt-get: that needs root, or sudo.
# The exit status is non-zero when a build fails or a package lacks a file it
# must hold.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out="${1:-$root/out/packages}"
case "$out" in
    /*) ;;
    *) out="$PWD/$out" ;;
esac
build_prefix="${CRVHX_PACKAGE_BUILD:-$root/build-package}"
linux_build="$build_prefix-linux"
windows_build="$build_prefix-windows"
toolchain="$root/cmake/toolchains/x86_64-w64-mingw32.cmake"
jobs="${JOBS:-$(nproc 2>/dev/null || echo 2)}"
if [ "$jobs" -gt 6 ]; then
    jobs=6
fi

# The version, read from the header the build reads it from.
version_header="$root/include/CrvHxDispatchVersion.h"
major=$(sed -n 's/^#define CRVHX_VERSION_MAJOR \([0-9]*\).*/\1/p' "$version_header")
minor=$(sed -n 's/^#define CRVHX_VERSION_MINOR \([0-9]*\).*/\1/p' "$version_header")
patch=$(sed -n 's/^#define CRVHX_VERSION_PATCH \([0-9]*\).*/\1/p' "$version_header")
version="$major.$minor.$patch"
if [ -z "$major" ] || [ -z "$minor" ] || [ -z "$patch" ]; then
    echo "error: no version in $version_header" >&2
    exit 1
fi

start_all=$(date +%s)
declare -a stage_names=()
declare -a stage_seconds=()
stage_start=0
stage() {
    if [ "$stage_start" != 0 ]; then
        stage_seconds+=("$(($(date +%s) - stage_start))")
    fi
    stage_start=$(date +%s)
    if [ -n "${1:-}" ]; then
        stage_names+=("$1")
        echo
        echo "==> $1"
    fi
}

work=$(mktemp -d)
# shellcheck disable=SC2317 # the EXIT trap
cleanup() {
    rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
    echo "MISSING: $*" >&2
    failures=$((failures + 1))
}

# --- tools -----------------------------------------------------------------
stage tools
packages=()
command -v cmake >/dev/null 2>&1 || packages+=(cmake)
command -v g++ >/dev/null 2>&1 || packages+=(g++)
command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 || packages+=(g++-mingw-w64-x86-64)
command -v x86_64-w64-mingw32-objdump >/dev/null 2>&1 || packages+=(binutils-mingw-w64-x86-64)
command -v dpkg-shlibdeps >/dev/null 2>&1 || packages+=(dpkg-dev)
command -v unzip >/dev/null 2>&1 || packages+=(unzip)
command -v pkg-config >/dev/null 2>&1 || packages+=(pkg-config)
command -v objdump >/dev/null 2>&1 || packages+=(binutils)
if [ "${#packages[@]}" -gt 0 ]; then
    bash "$root/scripts/install-packages.sh" "${packages[@]}" || exit 1
else
    echo "everything needed is installed"
fi
echo "version $version (from include/CrvHxDispatchVersion.h)"

mkdir -p "$out"
# Only this version's packages are checked: earlier ones are left as they are.
deb_name=""
zip_name=""

# Runs cpack for one build into <build>/packages and prints the file it made.
make_package() {
    local build="$1" generator="$2" pattern="$3"
    rm -rf "$build/packages"
    cpack --config "$build/CPackConfig.cmake" -G "$generator" -B "$build/packages" >&2
    local made
    made=$(find "$build/packages" -maxdepth 1 -type f -name "$pattern" | head -n 1)
    if [ -z "$made" ]; then
        echo "error: cpack -G $generator made no $pattern" >&2
        exit 1
    fi
    cp "$made" "$out/"
    basename "$made"
}

# --- Linux: Debian package -------------------------------------------------
stage linux-deb
cmake -S "$root" -B "$linux_build" -DCMAKE_BUILD_TYPE=Release -DCRVHX_WARNINGS_AS_ERRORS=ON \
    -DCRVHX_BUILD_TESTS=OFF -DCRVHX_BUILD_EXAMPLES=OFF
cmake --build "$linux_build" --parallel "$jobs"
deb_name=$(make_package "$linux_build" DEB "*.deb")

# --- Windows: ZIP ----------------------------------------------------------
stage windows-zip
cmake -S "$root" -B "$windows_build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCRVHX_WARNINGS_AS_ERRORS=ON -DCRVHX_BUILD_TESTS=OFF -DCRVHX_BUILD_EXAMPLES=OFF
cmake --build "$windows_build" --parallel "$jobs"
zip_name=$(make_package "$windows_build" ZIP "*.zip")

# --- inspect ---------------------------------------------------------------
stage inspect
deb="$out/$deb_name"
zip="$out/$zip_name"
echo "made in $out:"
ls -l "$deb" "$zip"

echo
echo "--- dpkg-deb -I $deb_name"
dpkg-deb -I "$deb"
echo
echo "--- dpkg-deb -c $deb_name"
dpkg-deb -c "$deb"
echo
echo "--- unzip -l $zip_name"
unzip -l "$zip"

# --- check: Debian package ---------------------------------------------------
stage check-deb
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = libcrvhxdispatch ] || fail "deb: Package is '$(field Package)', not libcrvhxdispatch"
case "$(field Version)" in
    "$version" | "$version"-*) ;;
    *) fail "deb: Version '$(field Version)' is not $version" ;;
esac
[ -n "$(field Maintainer)" ] || fail "deb: no Maintainer"
[ -n "$(field Description)" ] || fail "deb: no Description"
case "$(field Depends)" in
    *libc6*) ;;
    *) fail "deb: Depends '$(field Depends)' lacks the computed libc6 dependency" ;;
esac

# "path" for files and folders, "path -> target" for links.
dpkg-deb -c "$deb" | awk '{ line = $6; if ($7 == "->") line = line " -> " $8; print line }' \
    | sed 's|^\./||; s|/$||' >"$work/deb.list"
deb_has() {
    grep -qxF "$1" "$work/deb.list" || fail "deb: $1"
}
so="libCrvHxDispatch.so"
deb_has "usr/lib/$so.$version"
deb_has "usr/lib/$so.$major -> $so.$version"
deb_has "usr/lib/$so -> $so.$major"
for header in "$root"/include/*.h; do
    deb_has "usr/include/CrvHxDispatch/$(basename "$header")"
done
for file in CrvHxDispatchConfig.cmake CrvHxDispatchConfigVersion.cmake CrvHxDispatchTargets.cmake \
        CrvHxDispatchTargets-release.cmake; do
    deb_has "usr/lib/cmake/CrvHxDispatch/$file"
done
deb_has "usr/lib/pkgconfig/CrvHxDispatch.pc"
deb_has "usr/share/doc/CrvHxDispatch/LICENSE"
case "$(field Description)" in
    *"MIT License"*) ;;
    *) fail "deb: the Description does not name the MIT License" ;;
esac

# The library inside names its SONAME; the pkg-config file, read from the
# unpacked package, leads to the package's own headers and library, and a
# program built with its flags runs.
dpkg-deb -x "$deb" "$work/deb"
soname=$(objdump -p "$work/deb/usr/lib/$so.$version" 2>/dev/null | awk '$1 == "SONAME" { print $2 }')
if [ "$soname" = "$so.$major" ]; then
    echo "SONAME: $soname"
else
    fail "deb: SONAME of $so.$version is '$soname', not $so.$major"
fi
cmp -s "$root/LICENSE" "$work/deb/usr/share/doc/CrvHxDispatch/LICENSE" ||
    fail "deb: usr/share/doc/CrvHxDispatch/LICENSE is not the project's LICENSE"
pc_dir="$work/deb/usr/lib/pkgconfig"
grep -qx 'License: MIT' "$pc_dir/CrvHxDispatch.pc" || fail "deb: the pkg-config file names no 'License: MIT'"
if [ -f "$pc_dir/CrvHxDispatch.pc" ]; then
    pc_version=$(PKG_CONFIG_LIBDIR="$pc_dir" PKG_CONFIG_PATH="$pc_dir" pkg-config --modversion CrvHxDispatch)
    [ "$pc_version" = "$version" ] || fail "deb: pkg-config version '$pc_version', not $version"
    flags=$(PKG_CONFIG_LIBDIR="$pc_dir" PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs CrvHxDispatch)
    echo "pkg-config --cflags --libs (unpacked deb): $flags"
    # shellcheck disable=SC2086 # the flags are a list of words
    if g++ -std=c++17 "$root/tests/consumer/main.cpp" $flags -o "$work/consumer" &&
        ran=$(LD_LIBRARY_PATH="$work/deb/usr/lib" timeout 120 "$work/consumer"); then
        echo "$ran"
        case "$ran" in
            *"loaded=$version $major $minor $patch"*) ;;
            *) fail "deb: the consumer did not load a library of version $version" ;;
        esac
    else
        fail "deb: the consumer did not build or run with the package's pkg-config flags"
    fi
fi

# --- check: Windows ZIP ------------------------------------------------------
stage check-zip
top="${zip_name%.zip}"
unzip -Z1 "$zip" | sed 's|/$||' >"$work/zip.list"
zip_has() {
    grep -qxF "$top/$1" "$work/zip.list" || fail "zip: $top/$1"
}
zip_has bin/CrvHxDispatch.dll
# The MinGW runtime the DLL shares with the programs that use it.
for runtime in libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
    zip_has "bin/$runtime"
done
zip_has lib/libCrvHxDispatch.dll.a
for header in "$root"/include/*.h; do
    zip_has "include/CrvHxDispatch/$(basename "$header")"
done
for file in CrvHxDispatchConfig.cmake CrvHxDispatchConfigVersion.cmake CrvHxDispatchTargets.cmake \
        CrvHxDispatchTargets-release.cmake; do
    zip_has "lib/cmake/CrvHxDispatch/$file"
done
zip_has lib/pkgconfig/CrvHxDispatch.pc
zip_has share/doc/CrvHxDispatch/LICENSE
# The DLL in the ZIP carries the version resource.
unzip -q "$zip" -d "$work/zip"
cmp -s "$root/LICENSE" "$work/zip/$top/share/doc/CrvHxDispatch/LICENSE" ||
    fail "zip: share/doc/CrvHxDispatch/LICENSE is not the project's LICENSE"
if [ -f "$work/zip/$top/bin/CrvHxDispatch.dll" ]; then
    cmake -DLIBRARY="$work/zip/$top/bin/CrvHxDispatch.dll" -DOBJDUMP="$(command -v x86_64-w64-mingw32-objdump)" \
        -DVERSION="$version" -P "$root/tests/windows/check_version_resource.cmake" ||
        fail "zip: bin/CrvHxDispatch.dll has no version resource for $version"
    # Every runtime DLL it needs (and theirs) is beside it in bin/.
    cmake -DIMAGES="$work/zip/$top/bin/CrvHxDispatch.dll" -DLIBRARY="$work/zip/$top/bin/CrvHxDispatch.dll" \
        -DOBJDUMP="$(command -v x86_64-w64-mingw32-objdump)" -P "$root/tests/windows/check_runtime_imports.cmake" ||
        fail "zip: bin/ lacks a runtime DLL that bin/CrvHxDispatch.dll needs"
fi
stage ""

echo
echo "Stage times:"
for i in "${!stage_names[@]}"; do
    printf '  %-12s %5s s\n' "${stage_names[$i]}" "${stage_seconds[$i]}"
done
echo "  total        $(($(date +%s) - start_all)) s"
if [ "$failures" != 0 ]; then
    echo "error: $failures required file(s) or field(s) missing from the packages (MISSING above)" >&2
    exit 1
fi
echo "packages: $deb and $zip, all checks passed"
