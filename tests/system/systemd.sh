#!/usr/bin/env bash
# The systemd units as installed: `systemd-analyze verify` accepts the service and its socket (also
# with the socket moved to port 80) and an instance of the templates tovix@.service and
# tovix@.socket (instance = port, loopback only, /etc/tovix/PORT/), the service requires the socket, `systemd-analyze security`
# rates its exposure at most 1.5 with no capability, the sandboxing options that the service relies
# on are all there, tovix handed a socket on a privileged port serves it without root or any
# capability and names the handed socket's port in its start line, and the system calls tovix
# makes pass the unit's filter.
# Usage: tests/system/systemd.sh [BUILD_DIR]
source "$(dirname "$0")/lib.sh"
need_tovix

command -v systemd-analyze >/dev/null || have_packages systemd || skip "systemd-analyze cannot be installed here"

# The units as `cmake --install` writes them, in a root of their own beside systemd's units
# (verify looks for the program and the units it names inside that root).
root="$SCRATCH/root"
prefix=/usr/local
if ! DESTDIR="$root" cmake --install "$BUILD_DIR" --prefix "$prefix" >"$SCRATCH/install.log" 2>&1; then
    cat "$SCRATCH/install.log"
    fail "cmake --install succeeds"
    finish
fi
mkdir -p "$root/usr/lib/systemd"
cp -a /usr/lib/systemd/system "$root/usr/lib/systemd/"
unitdir="$prefix/lib/systemd/system"
service="$root$unitdir/tovix.service"
socket="$root$unitdir/tovix.socket"

# verify DESCRIPTION [UNIT...]: systemd-analyze verify accepts the units (the service and its socket
# unless named) and has nothing to say.
verify() {
    local what=$1
    shift
    [ $# -gt 0 ] || set -- tovix.service tovix.socket
    systemd-analyze verify --man=no --root="$root" "${@/#/$unitdir/}" >"$SCRATCH/verify.log" 2>&1
    local status=$?
    cat "$SCRATCH/verify.log"
    check "$what" test "$status" -eq 0 -a ! -s "$SCRATCH/verify.log"
}
verify "systemd-analyze verify accepts the service and the socket"

# The socket: systemd listens, one socket for every worker, a deep accept queue.
for setting in "ListenStream=9999" "ReusePort=no" "Backlog=4096" "WantedBy=sockets.target"; do
    check "socket sets $setting" grep -qx "$setting" "$socket"
done
check "service requires the socket" grep -qx "Requires=tovix.socket" "$service"
check "service starts after the socket" grep -Eq "^After=(.* )?tovix\.socket( |\$)" "$service"
check "enabling the service enables the socket" grep -qx "Also=tovix.socket" "$service"

# Another port, even a privileged one, is an override of the socket alone.
mkdir -p "$root/etc/systemd/system/tovix.socket.d"
printf '[Socket]\nListenStream=\nListenStream=80\n' >"$root/etc/systemd/system/tovix.socket.d/port.conf"
verify "systemd-analyze verify accepts the socket moved to port 80"
rm -r "$root/etc/systemd/system/tovix.socket.d"

# Several instances: the templates, the instance being the port.
instance_service="$root$unitdir/tovix@.service"
instance_socket="$root$unitdir/tovix@.socket"
verify "systemd-analyze verify accepts the instance tovix@10000 of both templates" \
    tovix@10000.service tovix@10000.socket
check "the instance's socket listens on the loopback address only, on its port" \
    grep -qx "ListenStream=127.0.0.1:%i" "$instance_socket"
expect_eq "the instance serves its own folder of /etc/tovix on its port" \
    "ExecStart=$prefix/bin/tovix -p %i -c $prefix/etc/tovix/%i/content.json -h $prefix/etc/tovix/%i/template.html" \
    "$(grep '^ExecStart=' "$instance_service")"
for setting in "Requires=tovix@%i.socket" "Also=tovix@%i.socket" "DynamicUser=yes" "SystemCallFilter=@system-service"; do
    check "the instance's service sets $setting" grep -qx "$setting" "$instance_service"
done
expect_eq "the instance's service sandboxes as the single one" \
    "$(sed -n '/^\[Service\]/,/^\[Install\]/p' "$service" | grep -v '^ExecStart=')" \
    "$(sed -n '/^\[Service\]/,/^\[Install\]/p' "$instance_service" | grep -v '^ExecStart=')"

systemd-analyze security --offline=yes --root="$root" "$unitdir/tovix.service" >"$SCRATCH/security.log" 2>&1
status=$?
score=$(sed -n 's/.*Overall exposure level for tovix.service: \([0-9.]*\).*/\1/p' "$SCRATCH/security.log")
echo "exposure score: ${score:-none}"
check "systemd-analyze security rates the exposure at most 1.5 (got ${score:-none})" \
    awk -v status="$status" -v score="$score" 'BEGIN { exit !(status == 0 && score != "" && score + 0 <= 1.5) }'
check "the service holds no capability to bind privileged ports" \
    grep -q '✓ CapabilityBoundingSet=~CAP_NET_(BIND_SERVICE' "$SCRATCH/security.log"

for setting in "DynamicUser=yes" "ProtectSystem=strict" "ProtectHome=yes" "PrivateTmp=yes" \
    "NoNewPrivileges=yes" "RestrictAddressFamilies=AF_INET AF_INET6" "CapabilityBoundingSet=" \
    "AmbientCapabilities=" "PrivateDevices=yes" "ProtectKernelTunables=yes" "ProtectKernelModules=yes" \
    "ProtectKernelLogs=yes" "ProtectControlGroups=yes" "RestrictNamespaces=yes" "LockPersonality=yes" \
    "MemoryDenyWriteExecute=yes" "SystemCallFilter=@system-service" "Restart=on-failure"; do
    check "service sets $setting" grep -qx "$setting" "$service"
done

# Started as systemd starts it from the socket: the launcher opens a privileged port, and tovix,
# neither root nor holding any capability, serves on the socket it is handed.
if [ "$(id -u)" -ne 0 ]; then
    echo "not root: the start on a privileged port is not tried"
elif ! command -v systemd-socket-activate >/dev/null || ! command -v setpriv >/dev/null; then
    echo "systemd-socket-activate or setpriv is missing: the start on a handed socket is not tried"
else
    low_port=$(python3 - <<'PY'
import random, socket
ports = list(range(600, 1024))
random.shuffle(ports)
for port in ports:
    try:
        with socket.socket() as s:
            s.bind(("127.0.0.1", port))
        print(port)
        break
    except OSError:
        pass
PY
)
    # Copies in a folder that user 65534 may read: the checkout may be in one only root can enter.
    served=$(mktemp -d)
    cp "$TOVIX" "$SOURCE_DIR/examples/content.json" "$SOURCE_DIR/examples/template.html" "$served/"
    chmod -R a+rX "$served"
    start activated systemd-socket-activate -l "127.0.0.1:$low_port" \
        setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all --bounding-set=-all \
        --no-new-privs "$served/tovix" -p 9999 -c "$served/content.json" -h "$served/template.html"
    activated=$LAST_PID
    wait_port "$low_port" 10
    expect_eq "tovix answers on the handed socket, port $low_port" "Анек №1" \
        "$(curl -s --max-time 5 "http://127.0.0.1:$low_port/1" | head -1)"
    expect_eq "it runs as nobody, without any capability" "65534 0000000000000000" \
        "$(awk '/^Uid:/ { uid = $2 } /^CapEff:/ { caps = $2 } END { print uid, caps }' "/proc/$activated/status" 2>/dev/null)"
    stop "$activated"
    rm -rf "$served"
    cat "$SCRATCH/activated.log"
    expect_eq "the start line names the handed socket's port, not -p's" "Сервис запущен на порту :$low_port" \
        "$(grep -m1 'Сервис запущен' "$SCRATCH/activated.log")"
fi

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
