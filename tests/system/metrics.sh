#!/usr/bin/env bash
# Metrics and the access log as an operator meets them: tovix with both on answers a known set of
# requests; its metrics page passes promtool's check and counts them; a Prometheus of the test's
# own (private configuration and data, loopback only) scrapes it and its query API gives back the
# number of requests sent; the access log has one line for each of them.
# Usage: tests/system/metrics.sh [BUILD_DIR]
source "$(dirname "$0")/lib.sh"
need_tovix

have_packages prometheus || skip "prometheus cannot be installed here"
PROMETHEUS=$(command -v prometheus || echo /usr/bin/prometheus)
PROMTOOL=$(command -v promtool || echo /usr/bin/promtool)
[ -x "$PROMETHEUS" ] && [ -x "$PROMTOOL" ] || skip "prometheus and promtool are not on the PATH"
command -v curl >/dev/null || have_packages curl || skip "curl cannot be installed here"

port=$(free_port)
metrics_port=$(free_port)
while [ "$metrics_port" = "$port" ]; do metrics_port=$(free_port); done
prometheus_port=$(free_port)
while [ "$prometheus_port" = "$port" ] || [ "$prometheus_port" = "$metrics_port" ]; do prometheus_port=$(free_port); done

log="$SCRATCH/access.log"
start tovix env TOVIX_METRICS_LISTEN="$metrics_port" TOVIX_ACCESS_LOG="$log" \
    "$TOVIX" -p "$port" -c "$SOURCE_DIR/examples/content.json" -h "$SOURCE_DIR/examples/template.html"
check "tovix listens" wait_port "$port" 10
check "its metrics listen on 127.0.0.1:$metrics_port" wait_port "$metrics_port" 10

# The known set: 20 plain answers, 3 pages, 2 redirects, 1 request the server rejects (no Host).
for i in $(seq 20); do curl -s --max-time 5 -o /dev/null "http://127.0.0.1:$port/3"; done
for i in 1 2 3; do curl -s --max-time 5 -o /dev/null -A 'Mozilla/5.0' "http://127.0.0.1:$port/$i"; done
for i in 1 2; do curl -s --max-time 5 -o /dev/null --path-as-is "http://127.0.0.1:$port//5"; done
rejected=$(python3 - "$port" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
s.sendall(b"GET /3 HTTP/1.1\r\n\r\n")
print(s.recv(4096).split(b"\r\n")[0].decode())
PY
)
expect_eq "a request without Host is rejected" "HTTP/1.1 400 Bad Request: missing required Host header" "$rejected"
joke=$(curl -s --max-time 5 "http://127.0.0.1:$port/metrics")
check "the joke listener answers /metrics with a joke, as any other path" grep -q '^Анек №' <<<"$joke"
sent=27 # 21 of them plain, the last one included
expect_eq "the metrics listener answers 404 to other paths" 404 \
    "$(curl -s --max-time 5 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$metrics_port/3")"

page="$SCRATCH/metrics.txt"
curl -s --max-time 5 -D "$SCRATCH/metrics.head" -o "$page" "http://127.0.0.1:$metrics_port/metrics"
check "the page is Prometheus text format 0.0.4" \
    grep -qi '^content-type: text/plain; version=0.0.4; charset=utf-8' "$SCRATCH/metrics.head"
if "$PROMTOOL" check metrics <"$page" >"$SCRATCH/promtool.log" 2>&1; then
    pass "promtool check metrics accepts the page"
else
    cat "$SCRATCH/promtool.log"
    fail "promtool check metrics accepts the page"
fi
sample() { awk -v name="$1" '$1 == name { print $2 }' "$page"; }
expect_eq "plain answers counted" 21 "$(sample 'tovix_http_requests_total{kind="plain"}')"
expect_eq "pages counted" 3 "$(sample 'tovix_http_requests_total{kind="page"}')"
expect_eq "redirects counted" 2 "$(sample 'tovix_http_requests_total{kind="redirect"}')"
expect_eq "the rejection counted by its status" 1 "$(sample 'tovix_http_rejections_total{status="400"}')"
expect_eq "answers with 200 (the joke listener's /metrics among them)" 24 "$(sample 'tovix_http_answers_total{status="200"}')"
version=$(sed -n 's/^project(tovix VERSION \([0-9.]*\).*/\1/p' "$SOURCE_DIR/CMakeLists.txt")
check "the version is in tovix_build_info" grep -q "^tovix_build_info{version=\"$version\"} 1$" "$page"
check "the process's resident memory is there" grep -q '^process_resident_memory_bytes [1-9]' "$page"

# Prometheus of the test's own: configuration and data in the scratch folder, loopback only.
cat >"$SCRATCH/prometheus.yml" <<YML
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: tovix
    static_configs:
      - targets: ["127.0.0.1:$metrics_port"]
YML
# check_config FILE: promtool accepts the Prometheus configuration FILE (its words in promtool.log).
check_config() { "$PROMTOOL" check config "$1" >>"$SCRATCH/promtool.log" 2>&1; }
check "promtool check config accepts the test's configuration" check_config "$SCRATCH/prometheus.yml"
# The README's scrape configuration beside tovix, as Prometheus reads it (Debian's Prometheus is
# built without Kubernetes discovery, so the one for Kubernetes cannot be checked here).
python3 - "$SOURCE_DIR/README.md" "$SCRATCH/readme.yml" <<'PY'
import re, sys
blocks = re.findall(r"```yaml\n(scrape_configs:.*?)```", open(sys.argv[1]).read(), re.S)
open(sys.argv[2], "w").write(next((b for b in blocks if "static_configs" in b), ""))
PY
check "the README's scrape configuration passes promtool check config" check_config "$SCRATCH/readme.yml"
start prometheus "$PROMETHEUS" --config.file="$SCRATCH/prometheus.yml" --storage.tsdb.path="$SCRATCH/data" \
    --web.listen-address="127.0.0.1:$prometheus_port" --log.level=warn
prometheus_pid=$LAST_PID
check "prometheus listens" wait_port "$prometheus_port" 30

# query EXPRESSION: the value of the first sample the query API gives for it, or nothing.
query() {
    curl -s --max-time 5 "http://127.0.0.1:$prometheus_port/api/v1/query" --data-urlencode "query=$1" |
        python3 -c 'import json,sys
r = json.load(sys.stdin)["data"]["result"]
print(r[0]["value"][1] if r else "")' 2>/dev/null
}
# Polls until the query gives `want` (or 30 s pass); prints the last value.
await_value() {
    local want=$1 expression=$2 value="" deadline=$((SECONDS + 30))
    while [ "$SECONDS" -lt "$deadline" ]; do
        value=$(query "$expression")
        [ "$value" = "$want" ] && break
        sleep 0.5
    done
    echo "$value"
}
expect_eq "prometheus scrapes tovix (up is 1)" 1 "$(await_value 1 'up{job="tovix"}')"
expect_eq "the query API gives the number of requests sent" "$sent" \
    "$(await_value "$sent" 'sum(tovix_http_requests_total{job="tovix"})')"
expect_eq "... and the plain ones among them" 21 "$(await_value 21 'tovix_http_requests_total{job="tovix",kind="plain"}')"
stop "$prometheus_pid"

expect_eq "the access log has one line per answer" "$sent" "$(wc -l <"$log")"
check "a plain answer's line in the combined format, with the time taken" \
    grep -Eq '^127\.0\.0\.1 - - \[[0-9]{2}/[A-Z][a-z]{2}/[0-9]{4}:[0-9:]{8} \+0000\] "GET /3 HTTP/1\.1" 200 [0-9]+ "-" "curl/[^"]*" [0-9]+\.[0-9]{6}$' "$log"
check "the rejection's line" grep -q '"GET /3 HTTP/1.1" 400 ' "$log"
check "the redirect's line" grep -q '"GET //5 HTTP/1.1" 301 ' "$log"
finish
