#!/usr/bin/env bash
# examples/Caddyfile in front of two instances started as its comment says: every kind of answer
# comes through right and from both instances, and an instance stopped with SIGTERM while a client
# sends a new request every 10 ms costs no request, since /ready takes it out of the rotation
# during its stop delay.
# Usage: tests/system/caddy.sh [BUILD_DIR]
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/proxy_lib.sh"
need_tovix

have_packages caddy || skip "caddy cannot be installed here"
CADDY=$(command -v caddy || echo /usr/bin/caddy)
[ -x "$CADDY" ] || skip "caddy is not on the PATH"
command -v curl >/dev/null || have_packages curl || skip "curl cannot be installed here"

example="$SOURCE_DIR/examples/Caddyfile"
proxy_instances "$example"
# The example with its addresses moved to the test's ports; no admin endpoint and nothing kept
# in the user's folders.
{
    printf '{\n\tadmin off\n\tauto_https off\n\tstorage file_system %s\n}\n\n' "$SCRATCH/caddy-data"
    sed -e "s|^:80 {|http://:$PROXY_PORT {\n\tbind 127.0.0.1|" \
        -e "s/127\.0\.0\.1:10000 127\.0\.0\.2:10001/127.0.0.1:$PORT_A 127.0.0.2:$PORT_B/" \
        -e "s/health_port 9100$/health_port $METRICS_PORT/" \
        "$example"
} >"$SCRATCH/Caddyfile"
check "the example's addresses are all moved" \
    test "$(grep -c -e "^http://:$PROXY_PORT {" -e "127.0.0.1:$PORT_A 127.0.0.2:$PORT_B" \
        -e "health_port $METRICS_PORT$" "$SCRATCH/Caddyfile")" -eq 3
export XDG_DATA_HOME="$SCRATCH/xdg-data" XDG_CONFIG_HOME="$SCRATCH/xdg-config"
if "$CADDY" validate --adapter caddyfile --config "$SCRATCH/Caddyfile" >"$SCRATCH/caddy-validate.log" 2>&1; then
    pass "caddy validate accepts the example"
else
    cat "$SCRATCH/caddy-validate.log"
    fail "caddy validate accepts the example"
    finish
fi
start caddy "$CADDY" run --adapter caddyfile --config "$SCRATCH/Caddyfile"
check "caddy listens" wait_port "$PROXY_PORT" 10
proxy_checks
finish
