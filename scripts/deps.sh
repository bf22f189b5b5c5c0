#!/bin/sh
# Installs the Debian packages that building and testing need, when any is missing.
# Usage: scripts/deps.sh [extra package ...]
set -eu
packages="cmake ninja-build g++ make libutf8proc-dev libgtest-dev libgmock-dev libclang-rt-14-dev $*"
missing=""
for p in $packages; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
    [ "$status" = "installed" ] || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages:$missing" >&2
    echo "Install them with: sudo apt-get install -y$missing" >&2
    exit 1
fi
echo "Installing:$missing"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends $missing >/dev/null
