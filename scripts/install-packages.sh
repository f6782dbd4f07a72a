#!/usr/bin/env bash
# Installs the Debian packages named on the command line: as root, or through
# sudo when there is one (`apt-get update` first). The scripts of this folder
# call it with what they found missing; it fails when neither way is open.
set -euo pipefail

[ "$#" -gt 0 ] || exit 0
echo "installing: $*"
sudo=()
if [ "$(id -u)" != 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
        sudo=(sudo)
    else
        echo "error: $* missing, and installing needs root" >&2
        exit 1
    fi
fi
"${sudo[@]}" apt-get update
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y "$@"
