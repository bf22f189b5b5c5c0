# Shared by the checks of a proxy in front of two instances (sourced after lib.sh): their content,
# the instances as the proxy examples start them, the answers through the proxy, and a stop under
# a steady client. The check itself writes the proxy's configuration from its example and starts
# it.

# One content file per instance, messages 1 to 3, so that an answer tells where it came from.
proxy_content() {
    local name n
    for name in a b; do
        {
            printf '{\n  "name": "%s",\n  "id": 1,\n  "messages": [\n' "$name"
            for n in 1 2 3; do
                printf '    {\n      "id": %d,\n      "text": "instance %s"\n    }%s\n' "$n" "$name" "$([ $n = 3 ] || echo ,)"
            done
            printf '  ]\n}'
        } >"$SCRATCH/content-$name.json"
    done
}

# Ports for the two instances (PORT_A, PORT_B), their metrics listeners (METRICS_PORT, on
# 127.0.0.1 for a and 127.0.0.2 for b, as the examples have them) and the proxy (PROXY_PORT).
proxy_ports() {
    PORT_A=$(free_port)
    PORT_B=$(free_port)
    METRICS_PORT=$(free_port)
    PROXY_PORT=$(free_port)
    while [ "$(printf '%s\n' "$PORT_A" "$PORT_B" "$METRICS_PORT" "$PROXY_PORT" | sort -u | wc -l)" -ne 4 ]; do
        PORT_B=$(free_port)
        METRICS_PORT=$(free_port)
        PROXY_PORT=$(free_port)
    done
}

# The stop delay the example gives its instances.
example_stop_delay() { # EXAMPLE
    sed -n 's/.*TOVIX_STOP_DELAY=\([0-9.]*\).*/\1/p' "$1" | head -n 1
}

# start_instance NAME PORT METRICS_ADDRESS STOP_DELAY: one instance as the examples start it; its
# id is left in LAST_PID.
start_instance() {
    start "tovix-$1" env TOVIX_METRICS_LISTEN="$3" TOVIX_STOP_DELAY="$4" \
        "$TOVIX" -p "$2" -c "$SCRATCH/content-$1.json" -h "$SOURCE_DIR/examples/template.html"
}

# wait_ready ADDRESS PORT [SECONDS]: waits until the instance's /ready answers 200.
wait_ready() {
    local deadline=$((SECONDS + ${3:-10}))
    while [ "$SECONDS" -lt "$deadline" ]; do
        [ "$(curl -s --max-time 1 -o /dev/null -w '%{http_code}' "http://$1:$2/ready")" = 200 ] && return 0
        sleep 0.1
    done
    return 1
}

# wait_both SECONDS: waits until answers through the proxy come from both instances.
wait_both() {
    local deadline=$((SECONDS + $1)) seen=""
    while [ "$SECONDS" -lt "$deadline" ]; do
        seen="$seen $(curl -s --max-time 2 "http://127.0.0.1:$PROXY_PORT/3" | sed -n 3p)"
        case "$seen" in *"instance a"*"instance b"* | *"instance b"*"instance a"*) return 0 ;; esac
        sleep 0.1
    done
    return 1
}

# Waits until instance a is ready again and the proxy sends it requests.
wait_back() { wait_ready 127.0.0.1 "$METRICS_PORT" 10 && wait_both 20; }

# The answers through the proxy: plain text for curl, the page for a browser, the redirect of an
# unclean path, and HEAD.
proxy_answers() {
    local plain page redirect head length
    plain=$(curl -s --max-time 5 "http://127.0.0.1:$PROXY_PORT/3"; echo .)
    check "/3 as curl: tovix's plain-text answer for 3" \
        test "$plain" = "$(printf 'Анек №3\n\ninstance a\n.')" -o "$plain" = "$(printf 'Анек №3\n\ninstance b\n.')"
    page=$(curl -s --max-time 5 -A 'Mozilla/5.0' "http://127.0.0.1:$PROXY_PORT/3")
    check "/3 as a browser: tovix's page for 3" grep -q '<title>Анек №3</title>' <<<"$page"
    redirect=$(curl -s --max-time 5 -o /dev/null -w '%{http_code} %{redirect_url}' "http://127.0.0.1:$PROXY_PORT//3")
    check "//3: the redirect to /3 (got: $redirect)" grep -q '^301 .*/3$' <<<"$redirect"
    length=$(curl -s --max-time 5 "http://127.0.0.1:$PROXY_PORT/2" | wc -c)
    head=$(curl -s --max-time 5 -I "http://127.0.0.1:$PROXY_PORT/2" | tr -d '\r')
    check "HEAD /2: 200 with the plain answer's length ($length)" \
        grep -qi "^Content-Length: $length\$" <<<"$head"
}

# proxy_stop_under_load LABEL NEXT_DELAY: stops instance a with SIGTERM one second into a 6 s
# steady client (a new request every 10 ms), then starts it again with the stop delay NEXT_DELAY
# and waits until it is back in the rotation. The client's line is left in STEADY.
proxy_stop_under_load() {
    local out="$SCRATCH/steady-${1// /-}.txt"
    python3 "$SOURCE_DIR/tests/system/steady_client.py" "$PROXY_PORT" /3 6 0.01 >"$out" &
    local client=$!
    sleep 1
    kill -TERM "$PID_A"
    wait "$client"
    STEADY=$(cat "$out")
    echo "       $1: $STEADY"
    stop "$PID_A"
    start_instance a "$PORT_A" "127.0.0.1:$METRICS_PORT" "$2"
    PID_A=$LAST_PID
    check "$1: instance a is back in the rotation" wait_back
}

# Both instances as the examples start them, instance a first without a stop delay; waits until
# both are ready.
proxy_instances() { # EXAMPLE
    PROXY_DELAY=$(example_stop_delay "$1")
    check "the example gives its instances a stop delay (${PROXY_DELAY:-none})" test -n "$PROXY_DELAY"
    PROXY_DELAY=${PROXY_DELAY:-5}
    proxy_content
    proxy_ports
    start_instance a "$PORT_A" "127.0.0.1:$METRICS_PORT" 0
    PID_A=$LAST_PID
    start_instance b "$PORT_B" "127.0.0.2:$METRICS_PORT" "$PROXY_DELAY"
    check "instance a is ready" wait_ready 127.0.0.1 "$METRICS_PORT" 10
    check "instance b is ready" wait_ready 127.0.0.2 "$METRICS_PORT" 10
}

# Everything after the proxy is up: both instances answer through it, every kind of answer is
# right, and instance a stopped under a steady client costs no request with the example's stop
# delay (the count without the delay is printed for comparison, not asserted).
proxy_checks() {
    check "answers come from both instances" wait_both 20
    proxy_answers
    proxy_stop_under_load "SIGTERM without a stop delay" "$PROXY_DELAY"
    proxy_stop_under_load "SIGTERM with the example's stop delay" "$PROXY_DELAY"
    check "SIGTERM under a steady client with the stop delay: no request failed" \
        grep -q '^sent [1-9][0-9]* failed 0 ' <<<"$STEADY"
}
