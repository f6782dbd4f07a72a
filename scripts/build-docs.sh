#!/usr/bin/env bash
# Builds the API reference (HTML, with Doxygen) from the public headers and
# fails on any Doxygen warning, an undocumented public symbol above all.
# First it checks the Markdown documents: the README stays within 12 KB (the
# rest belongs in docs/guide.md), and every relative link of README.md and
# docs/*.md leads to a file of the tree.
#
#   scripts/build-docs.sh [BUILD_DIR]
#
#   BUILD_DIR   build folder (default: build-docs in the source tree); the
#               reference goes to BUILD_DIR/api/html
#
# Doxygen is installed first with apt-get if it is missing (needs root, or
# sudo). Only the library is configured: no tests, no examples.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${1:-$root/build-docs}"
case "$build" in
    /*) ;;
    *) build="$PWD/$build" ;;
esac

start=$(date +%s)
doc_problems=0
readme_bytes=$(wc -c <"$root/README.md")
if [ "$readme_bytes" -gt 12288 ]; then
    echo "error: README.md is $readme_bytes bytes, more than 12 KB: move detail to docs/guide.md" >&2
    doc_problems=1
fi
for doc in "$root/README.md" "$root"/docs/*.md; do
    dir=$(dirname "$doc")
    # Markdown links "](target)" outside code blocks: not to a web address,
    # not to an anchor of the same page.
    while IFS= read -r target; do
        file=${target%%#*}
        [ -n "$file" ] || continue
        if [ ! -e "$dir/$file" ]; then
            echo "error: ${doc#"$root"/} links to $target, which is not there" >&2
            doc_problems=1
        fi
    done < <(awk '/^```/ { code = !code; next } !code' "$doc" | grep -o '\]([^)]*)' | sed 's/^](//; s/)$//' | grep -v -E '^(https?:|mailto:|#)' || true)
done
if [ "$doc_problems" != 0 ]; then
    exit 1
fi
echo "README.md: $readme_bytes bytes; the links of README.md and docs/*.md lead to files of the tree"

if ! command -v doxygen >/dev/null 2>&1; then
    bash "$root/scripts/install-packages.sh" doxygen || exit 1
fi
echo "doxygen $(doxygen --version)"

cmake -S "$root" -B "$build" -DCRVHX_BUILD_DOCS=ON -DCRVHX_BUILD_TESTS=OFF -DCRVHX_BUILD_EXAMPLES=OFF

# The Doxyfile turns warnings into a failing exit status; the log is read as
# well, so a warning fails this script even with a Doxygen that only prints
# it (with that setting Doxygen 1.9 prints them as "error:").
rm -rf "$build/api"
log="$build/docs.log"
status=0
cmake --build "$build" --target docs 2>&1 | tee "$log" || status=$?
if grep -E '(warning|error):' "$log" >/dev/null; then
    count=$(grep -cE '(warning|error):' "$log")
    echo "error: doxygen reported $count problem(s), listed above (also in $log)" >&2
    [ "$status" != 0 ] || status=1
fi
if [ "$status" = 0 ] && [ ! -f "$build/api/html/index.html" ]; then
    echo "error: no $build/api/html/index.html was written" >&2
    status=1
fi
end=$(date +%s)
if [ "$status" != 0 ]; then
    echo "API reference: FAILED ($((end - start)) s)" >&2
    exit "$status"
fi
pages=$(find "$build/api/html" -name '*.html' | wc -l)
echo "API reference: $build/api/html/index.html ($pages pages, no warnings, $((end - start)) s)"
