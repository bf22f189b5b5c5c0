#!/usr/bin/env bash
# The systemd unit: `systemd-analyze verify` accepts it and `systemd-analyze security` rates its
# exposure at most 2.0 ("OK"); the sandboxing options that the service relies on are all there.
# Usage: tests/system/systemd.sh [BUILD_DIR]
source "$(dirname "$0")/lib.sh"
need_tovix

command -v systemd-analyze >/dev/null || have_packages systemd || skip "systemd-analyze cannot be installed here"
unit="$SOURCE_DIR/packaging/tovix.service"

# verify looks for the program at its installed path; point the copy at the built binary instead.
mkdir -p "$SCRATCH/unit"
sed "s|^ExecStart=/usr/bin/tovix |ExecStart=$TOVIX |" "$unit" >"$SCRATCH/unit/tovix.service"
check "the copy under test runs the built binary" grep -q "^ExecStart=$TOVIX -p 9999 -c /etc/tovix/content.json -h /etc/tovix/template.html\$" "$SCRATCH/unit/tovix.service"
if systemd-analyze verify --man=no "$SCRATCH/unit/tovix.service" >"$SCRATCH/verify.log" 2>&1; then
    pass "systemd-analyze verify accepts the unit"
else
    cat "$SCRATCH/verify.log"
    fail "systemd-analyze verify accepts the unit"
fi

systemd-analyze security --offline=yes "$SCRATCH/unit/tovix.service" >"$SCRATCH/security.log" 2>&1
status=$?
score=$(sed -n 's/.*Overall exposure level for tovix.service: \([0-9.]*\).*/\1/p' "$SCRATCH/security.log")
echo "exposure score: ${score:-none}"
check "systemd-analyze security rates the exposure at most 2.0 (got ${score:-none})" \
    awk -v status="$status" -v score="$score" 'BEGIN { exit !(status == 0 && score != "" && score + 0 <= 2.0) }'

for setting in "DynamicUser=yes" "ProtectSystem=strict" "ProtectHome=yes" "PrivateTmp=yes" \
    "NoNewPrivileges=yes" "RestrictAddressFamilies=AF_INET AF_INET6" "CapabilityBoundingSet=" \
    "PrivateDevices=yes" "ProtectKernelTunables=yes" "ProtectKernelModules=yes" "ProtectKernelLogs=yes" \
    "ProtectControlGroups=yes" "RestrictNamespaces=yes" "LockPersonality=yes" \
    "MemoryDenyWriteExecute=yes" "SystemCallFilter=@system-service" "Restart=on-failure"; do
    check "unit sets $setting" grep -qx "$setting" "$unit"
done

# The system calls that tovix makes while starting and serving, traced, against the unit's filter:
# @system-service without @privileged and @resources.
if command -v strace >/dev/null || have_packages strace; then
    port=$(free_port)
    start strace strace -f -qq -o "$SCRATCH/trace" "$TOVIX" -p "$port" \
        -c "$SOURCE_DIR/examples/content.json" -h "$SOURCE_DIR/examples/template.html"
    strace_pid=$LAST_PID
    if wait_port "$port" 15; then
        for path in 1 2 12 plain x 0; do
            curl -s --max-time 5 "http://127.0.0.1:$port/$path" >/dev/null
            curl -s --max-time 5 -A 'Mozilla/5.0' "http://127.0.0.1:$port/$path" >/dev/null
        done
        curl -s --max-time 5 "http://127.0.0.1:$port//a/../3" >/dev/null
    fi
    traced=$(pgrep -P "$strace_pid" | head -1)
    [ -n "$traced" ] && kill "$traced"
    stop "$strace_pid"
    python3 - "$SCRATCH/trace" >"$SCRATCH/syscalls.txt" <<'PY'
import re, subprocess, sys

def group(name):
    listed = subprocess.run(["systemd-analyze", "syscall-filter", name],
                            capture_output=True, text=True, check=True).stdout.splitlines()
    calls = set()
    for line in listed[1:]:
        line = line.strip()
        if line.startswith("@"):
            calls |= group(line)
        elif line and not line.startswith("#"):
            calls.add(line)
    return calls

allowed = group("@system-service") - group("@privileged") - group("@resources")
used = set()
for line in open(sys.argv[1]):
    found = re.match(r"^\d+\s+(?:<\.\.\. )?([a-z0-9_]+)[( ]", line)
    if found and found.group(1) not in ("exited", "killed", "resumed"):
        used.add(found.group(1))
print("used:", " ".join(sorted(used)))
print("denied:", " ".join(sorted(used - allowed)))
PY
    cat "$SCRATCH/syscalls.txt"
    check "tovix made system calls while serving (traced)" grep -q '^used: .*accept' "$SCRATCH/syscalls.txt"
    expect_eq "every traced system call is allowed by the unit's filter" "denied: " "$(grep '^denied:' "$SCRATCH/syscalls.txt")"
else
    echo "strace cannot be installed: system calls not traced"
fi
finish
