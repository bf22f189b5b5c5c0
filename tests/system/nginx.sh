#!/usr/bin/env bash
# Two tovix instances behind nginx, configured by examples/nginx.conf (ports moved to free ones):
# answers come from both; with one instance stopped every request is still answered; once it is
# back it gets requests again.
# Usage: tests/system/nginx.sh [BUILD_DIR]
source "$(dirname "$0")/lib.sh"
need_tovix

have_packages nginx-light || skip "nginx cannot be installed here"
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$NGINX" ] || skip "nginx is not on the PATH"
command -v curl >/dev/null || have_packages curl || skip "curl cannot be installed here"

# The scratch folder must be reachable by nginx's workers, which drop root.
chmod 755 "$SCRATCH"

# One content file per instance, so an answer tells where it came from.
for name in a b; do
    printf '{\n  "name": "%s",\n  "id": 1,\n  "messages": [\n    {\n      "id": 1,\n      "text": "instance %s"\n    }\n  ]\n}' \
        "$name" "$name" >"$SCRATCH/content-$name.json"
done

port_a=$(free_port)
port_b=$(free_port)
while [ "$port_b" = "$port_a" ]; do port_b=$(free_port); done
port_nginx=$(free_port)

start_instance() { # NAME PORT
    start "tovix-$1" "$TOVIX" -p "$2" -c "$SCRATCH/content-$1.json" -h "$SOURCE_DIR/examples/template.html"
}
start_instance a "$port_a"
pid_a=$LAST_PID
start_instance b "$port_b"
check "instance a listens" wait_port "$port_a" 10
check "instance b listens" wait_port "$port_b" 10

# The sample configuration with its addresses moved to the free ports; fail_timeout shortened so the
# recovery check stays short.
sed -e "s/127\.0\.0\.1:9999 /127.0.0.1:$port_a /" \
    -e "s/127\.0\.0\.1:10000 /127.0.0.1:$port_b /" \
    -e "s/fail_timeout=10s/fail_timeout=2s/" \
    -e "s/^\( *\)listen 80;/\1listen 127.0.0.1:$port_nginx;/" \
    -e "/listen \[::\]:80;/d" \
    "$SOURCE_DIR/examples/nginx.conf" >"$SCRATCH/tovix-site.conf"
check "sample configuration adapted (both ports and the listener replaced)" \
    test "$(grep -c -e "127.0.0.1:$port_a " -e "127.0.0.1:$port_b " -e "listen 127.0.0.1:$port_nginx;" "$SCRATCH/tovix-site.conf")" -eq 3

mkdir -p "$SCRATCH/nginx/logs" "$SCRATCH/nginx/temp"
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user nobody nogroup;"
cat >"$SCRATCH/nginx/nginx.conf" <<EOF
$user_line
worker_processes 2;
pid $SCRATCH/nginx/nginx.pid;
error_log $SCRATCH/nginx/logs/error.log warn;
events { worker_connections 256; }
http {
    access_log $SCRATCH/nginx/logs/access.log;
    client_body_temp_path $SCRATCH/nginx/temp/body;
    proxy_temp_path $SCRATCH/nginx/temp/proxy;
    fastcgi_temp_path $SCRATCH/nginx/temp/fastcgi;
    uwsgi_temp_path $SCRATCH/nginx/temp/uwsgi;
    scgi_temp_path $SCRATCH/nginx/temp/scgi;
    include $SCRATCH/tovix-site.conf;
}
EOF
nginx_cmd=("$NGINX" -p "$SCRATCH/nginx" -c "$SCRATCH/nginx/nginx.conf" -e "$SCRATCH/nginx/logs/error.log")
if ! "${nginx_cmd[@]}" -t >"$SCRATCH/nginx-t.log" 2>&1; then
    cat "$SCRATCH/nginx-t.log"
    fail "nginx accepts the sample configuration"
    finish
fi
pass "nginx accepts the sample configuration"
start nginx "${nginx_cmd[@]}" -g "daemon off;"
check "nginx listens" wait_port "$port_nginx" 10

# ask N: sends N requests through nginx (plain text, as curl), one line per answer:
# the status and the text ("200 instance a"); "000" when no answer came.
ask() {
    local i
    for ((i = 0; i < $1; i++)); do
        curl -s --max-time 5 -o "$SCRATCH/answer" -w '%{http_code}' "http://127.0.0.1:$port_nginx/1" 2>/dev/null
        printf ' %s\n' "$(sed -n 3p "$SCRATCH/answer" 2>/dev/null)"
        rm -f "$SCRATCH/answer"
    done
}

ask 20 >"$SCRATCH/both.txt"
check "with both up: every request answered 200" test "$(grep -vc '^200 ' "$SCRATCH/both.txt")" -eq 0
check "with both up: answers come from instance a" grep -q '^200 instance a$' "$SCRATCH/both.txt"
check "with both up: answers come from instance b" grep -q '^200 instance b$' "$SCRATCH/both.txt"
plain=$(curl -s --max-time 5 "http://127.0.0.1:$port_nginx/1"; echo .)
check "a curl client gets the plain-text answer through nginx" \
    test "$plain" = "$(printf 'Анек №1\n\ninstance a\n.')" -o "$plain" = "$(printf 'Анек №1\n\ninstance b\n.')"
page=$(curl -s --max-time 5 -A 'Mozilla/5.0' "http://127.0.0.1:$port_nginx/1")
check "a browser gets the HTML page through nginx" grep -q '<title>Анек №1</title>' <<<"$page"

stop "$pid_a"
check "instance a is down" bash -c "! (exec 3<>/dev/tcp/127.0.0.1/$port_a) 2>/dev/null"
ask 30 >"$SCRATCH/one.txt"
expect_eq "with a down: all 30 requests answered by b" 30 "$(grep -c '^200 instance b$' "$SCRATCH/one.txt")"

start_instance a "$port_a"
check "instance a listens again" wait_port "$port_a" 10
sleep 2.5 # past fail_timeout
ask 20 >"$SCRATCH/back.txt"
check "after a is back: every request answered 200" test "$(grep -vc '^200 ' "$SCRATCH/back.txt")" -eq 0
check "after a is back: it answers again" grep -q '^200 instance a$' "$SCRATCH/back.txt"

finish
