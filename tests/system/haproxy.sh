#!/usr/bin/env bash
# examples/haproxy.cfg in front of two instances started as its comment says: every kind of answer
# comes through right and from both instances, and an instance stopped with SIGTERM while a client
# sends a new request every 10 ms costs no request, since /ready takes it out of the rotation
# during its stop delay.
# Usage: tests/system/haproxy.sh [BUILD_DIR]
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/proxy_lib.sh"
need_tovix

have_packages haproxy || skip "haproxy cannot be installed here"
HAPROXY=$(command -v haproxy || echo /usr/sbin/haproxy)
[ -x "$HAPROXY" ] || skip "haproxy is not on the PATH"
command -v curl >/dev/null || have_packages curl || skip "curl cannot be installed here"

example="$SOURCE_DIR/examples/haproxy.cfg"
proxy_instances "$example"
# The example with its addresses moved to the test's ports.
sed -e "s/bind :80$/bind 127.0.0.1:$PROXY_PORT/" \
    -e "s/127\.0\.0\.1:10000$/127.0.0.1:$PORT_A/" \
    -e "s/127\.0\.0\.2:10001$/127.0.0.2:$PORT_B/" \
    -e "s/check port 9100 /check port $METRICS_PORT /" \
    "$example" >"$SCRATCH/haproxy.cfg"
check "the example's addresses are all moved" \
    test "$(grep -c -e "127.0.0.1:$PROXY_PORT" -e "127.0.0.1:$PORT_A" -e "127.0.0.2:$PORT_B" \
        -e "port $METRICS_PORT " "$SCRATCH/haproxy.cfg")" -eq 4
if "$HAPROXY" -c -f "$SCRATCH/haproxy.cfg" >"$SCRATCH/haproxy-c.log" 2>&1; then
    pass "haproxy -c accepts the example"
else
    cat "$SCRATCH/haproxy-c.log"
    fail "haproxy -c accepts the example"
    finish
fi
start haproxy "$HAPROXY" -db -f "$SCRATCH/haproxy.cfg"
check "haproxy listens" wait_port "$PROXY_PORT" 10
proxy_checks
finish
