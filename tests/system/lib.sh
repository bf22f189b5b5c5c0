# Shared by the whole-system checks (sourced, bash): results, packages, ports, processes.
# Each check runs as `tests/system/NAME.sh [BUILD_DIR]`, BUILD_DIR holding a built tovix
# (default: build). It ends with the line "NAME: N passed, M failed" and status 0 when all passed,
# or with a line "SKIP NAME: reason" and status SKIP_STATUS when it cannot run on this machine
# (a tool it needs cannot be had). tests/system/run.sh runs the checks and counts them.

set -u

# The exit status of a skipped check: 77, the value automake and CTest's SKIP_RETURN_CODE use, so
# that a skip is never mistaken for a pass (0) or a failure (anything else).
SKIP_STATUS=77

# The runner takes only the definitions above; what follows sets up one check.
[ -n "${SYSTEM_RUNNER:-}" ] && return 0

SOURCE_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD_DIR=$(cd "${1:-$SOURCE_DIR/build}" 2>/dev/null && pwd) || {
    echo "no build folder ${1:-$SOURCE_DIR/build}: build first (make build)" >&2
    exit 1
}
TOVIX="$BUILD_DIR/tovix"
CHECK_NAME=$(basename "$0" .sh)
SCRATCH="$BUILD_DIR/system/$CHECK_NAME"
PASSED=0
FAILED=0
STARTED_PIDS=()

rm -rf "$SCRATCH"
mkdir -p "$SCRATCH"

pass() { PASSED=$((PASSED + 1)); echo "ok   - $*"; }
fail() { FAILED=$((FAILED + 1)); echo "FAIL - $*"; }

# check DESCRIPTION COMMAND...: passes when the command succeeds.
check() {
    local what=$1
    shift
    if "$@"; then pass "$what"; else fail "$what"; fi
}

# expect_eq DESCRIPTION EXPECTED ACTUAL
expect_eq() {
    if [ "$2" = "$3" ]; then
        pass "$1"
    else
        fail "$1"
        printf '       expected: %q\n       actual:   %q\n' "$2" "$3"
    fi
}

finish() {
    echo "$CHECK_NAME: $PASSED passed, $FAILED failed"
    [ "$FAILED" -eq 0 ]
    exit
}

# skip REASON: ends the check as skipped, after a line that says why.
skip() {
    echo "SKIP $CHECK_NAME: $*"
    exit "$SKIP_STATUS"
}

# Stops every process this check started (by its own id), then waits for them.
stop_started() {
    local pid
    for pid in "${STARTED_PIDS[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${STARTED_PIDS[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    STARTED_PIDS=()
}
trap stop_started EXIT

# start NAME COMMAND...: runs the command in the background, output in $SCRATCH/NAME.log;
# its id is left in LAST_PID.
start() {
    local name=$1
    shift
    "$@" >"$SCRATCH/$name.log" 2>&1 &
    LAST_PID=$!
    STARTED_PIDS+=("$LAST_PID")
}

# stop PID: ends one started process.
stop() {
    local pid kept=()
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
    for pid in "${STARTED_PIDS[@]}"; do
        [ "$pid" = "$1" ] || kept+=("$pid")
    done
    STARTED_PIDS=("${kept[@]}")
}

# A TCP port that nothing listens on now, on 127.0.0.1 and ::1.
free_port() {
    python3 - <<'EOF'
import socket
s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
s.bind(("::", 0))
print(s.getsockname()[1])
s.close()
EOF
}

# wait_port PORT [SECONDS]: waits until something accepts on 127.0.0.1:PORT.
wait_port() {
    local deadline=$((SECONDS + ${2:-10}))
    while [ "$SECONDS" -lt "$deadline" ]; do
        if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then
            return 0
        fi
        sleep 0.1
    done
    return 1
}

# have_packages PACKAGE...: installs the Debian packages that are missing (as root, with apt-get,
# through scripts/deps.sh, which starts no service and leaves none enabled). Fails when one cannot
# be installed.
have_packages() {
    local log="$SCRATCH/apt.log" from=0
    [ -f "$log" ] && from=$(wc -l <"$log")
    sh "$SOURCE_DIR/scripts/deps.sh" --only "$@" >>"$log" 2>&1
    local status=$?
    tail -n +"$((from + 1))" "$log" | grep -E '^(Installing:|disabling )'
    [ "$status" -eq 0 ] && return 0
    echo "cannot install: $* (see $log)"
    return 1
}

need_tovix() {
    [ -x "$TOVIX" ] || { echo "no tovix binary at $TOVIX: build first" >&2; exit 1; }
}
