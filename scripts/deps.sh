#!/bin/sh
# Installs the Debian packages that building and testing need, when any is missing, and leaves the
# machine's services as they were: while installing, a policy-rc.d keeps the packages from starting
# any service, and afterwards every service that the install enabled is disabled again.
# Usage: scripts/deps.sh [extra package ...]
#        scripts/deps.sh --only package ...      (those packages alone)
# DEPS_ROOT (default empty: this machine) is the root that holds etc/ and usr/sbin/policy-rc.d.
set -eu
base="cmake ninja-build g++ make libutf8proc-dev libgtest-dev libgmock-dev libclang-rt-14-dev"
if [ "${1:-}" = "--only" ]; then
    shift
    packages="$*"
else
    packages="$base $*"
fi
# Installed for this machine's architecture (or for all): with other architectures added, a
# package may be there for another one alone.
native=$(dpkg --print-architecture 2>/dev/null || echo none)
missing=""
for p in $packages; do
    dpkg-query -W -f='${db:Status-Status} ${Architecture}\n' "$p" 2>/dev/null |
        grep -Eqx "installed ($native|all)" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
    echo "Missing packages:$missing" >&2
    echo "Install them with: sudo apt-get install -y$missing" >&2
    exit 1
fi

root=${DEPS_ROOT:-}
policy="$root/usr/sbin/policy-rc.d"
# One install at a time from this script, so that one install's policy-rc.d is not taken away
# while another is still running; apt's own lock is waited for rather than failed on.
lock=/run/lock/tovix-deps.lock
[ -d /run/lock ] || lock=/tmp/tovix-deps.lock
exec 9>"$lock"
flock 9

# The links that enable a service: systemd's wants and requires, and the SysV start links.
enabled_links() {
    {
        find "$root/etc/systemd/system" -path '*.wants/*' -o -path '*.requires/*'
        find "$root"/etc/rc[0-6S].d -name 'S*'
    } 2>/dev/null | LC_ALL=C sort
}
before=$(mktemp)
enabled_links >"$before"
# Ours replaces the machine's own policy, if any, for the time of the install.
saved="$policy.tovix-deps"
placed=""
restore() {
    if [ -n "$placed" ]; then
        rm -f "$policy"
        [ ! -e "$saved" ] || mv "$saved" "$policy"
    fi
    # What the install enabled, disabled again: the new links go, as `systemctl disable` and
    # `update-rc.d disable` would take them.
    enabled_links | LC_ALL=C comm -13 "$before" - | while read -r link; do
        echo "disabling what the install enabled: ${link#"$root"}"
        rm -f "$link"
    done
    rm -f "$before"
    if [ -z "$root" ] && [ -d /run/systemd/system ]; then
        systemctl daemon-reload >/dev/null 2>&1 || true
    fi
}
trap restore EXIT
trap 'exit 1' INT TERM
mkdir -p "$(dirname "$policy")"
if [ -e "$policy" ]; then mv "$policy" "$saved"; fi
placed=1
printf '#!/bin/sh\n# scripts/deps.sh of tovix is installing packages: start no service.\nexit 101\n' >"$policy"
chmod 755 "$policy"

echo "Installing:$missing"
export DEBIAN_FRONTEND=noninteractive
timeout 600 apt-get -o DPkg::Lock::Timeout=300 update -qq
timeout 900 apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends $missing >/dev/null
