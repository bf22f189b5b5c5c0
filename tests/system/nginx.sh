#!/usr/bin/env bash
# examples/nginx.conf in Debian's stock nginx configuration, beside the enabled default site (a copy
# of /etc/nginx with its paths and ports moved into a scratch folder): nginx accepts it without a
# warning about server names; requests for the example's server_name reach tovix, others the
# default site; with two instances, run as the template units tovix@PORT.socket and
# tovix@PORT.service say (on 127.0.0.1 only, each with its own /etc/tovix/PORT/), answers come from
# both, with one stopped every request is still answered, and once it is back it gets requests
# again.
# Usage: tests/system/nginx.sh [BUILD_DIR]
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/proxy_lib.sh"
need_tovix

have_packages nginx-light || skip "nginx cannot be installed here"
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$NGINX" ] || skip "nginx is not on the PATH"
command -v curl >/dev/null || have_packages curl || skip "curl cannot be installed here"

# The scratch folder must be reachable by nginx's workers, which drop root.
chmod 755 "$SCRATCH"

# One content file per instance, messages 1 to 3, so that an answer tells where it came from.
proxy_content

port_a=$(free_port)
port_b=$(free_port)
while [ "$port_b" = "$port_a" ]; do port_b=$(free_port); done
port_nginx=$(free_port)

# The template units as `cmake --install` writes them, with their configuration, in a root of
# their own; an instance runs as systemd would start it: the socket unit's address, handed over to
# the service unit's command (systemd-socket-activate), with the instance's port for %i.
command -v systemd-socket-activate >/dev/null || have_packages systemd || skip "systemd-socket-activate cannot be installed here"
root="$SCRATCH/root"
prefix=/usr/local
if ! DESTDIR="$root" cmake --install "$BUILD_DIR" --prefix "$prefix" >"$SCRATCH/install.log" 2>&1; then
    cat "$SCRATCH/install.log"
    fail "cmake --install succeeds"
    finish
fi
units="$root$prefix/lib/systemd/system"
declare -A instance_port=([a]=$port_a [b]=$port_b)
for name in a b; do
    mkdir -p "$root$prefix/etc/tovix/${instance_port[$name]}"
    cp "$SCRATCH/content-$name.json" "$root$prefix/etc/tovix/${instance_port[$name]}/content.json"
    cp "$SOURCE_DIR/examples/template.html" "$root$prefix/etc/tovix/${instance_port[$name]}/"
done
start_instance() { # NAME PORT
    local address command
    address=$(sed -n "s/^ListenStream=//p" "$units/tovix@.socket" | sed "s/%i/$2/g")
    read -ra command <<<"$(sed -n "s/^ExecStart=//p" "$units/tovix@.service" | sed -e "s/%i/$2/g" -e "s| $prefix/| $root$prefix/|g")"
    start "tovix-$1" systemd-socket-activate -l "$address" "$root${command[@]}"
}
start_instance a "$port_a"
pid_a=$LAST_PID
start_instance b "$port_b"
check "instance a listens" wait_port "$port_a" 10
check "instance b listens" wait_port "$port_b" 10
expect_eq "instance a announces the port of its socket" "Сервис запущен на порту :$port_a" \
    "$(grep -m1 'Сервис' "$SCRATCH/tovix-a.log")"
check "instance a listens on the loopback address only" \
    test "$(ss -Hltn "sport = :$port_a" | awk '{ print $4 }')" = "127.0.0.1:$port_a"
check "instance a is not reached on ::1" bash -c "! (exec 3<>/dev/tcp/::1/$port_a) 2>/dev/null"

# Debian's tree as installed, symbolic links followed (sites-enabled/default, modules-enabled/*).
if [ ! -f /etc/nginx/nginx.conf ] || [ ! -e /etc/nginx/sites-enabled/default ]; then
    fail "Debian's /etc/nginx has nginx.conf and the default site enabled"
    finish
fi
etc="$SCRATCH/etc-nginx"
cp -rL /etc/nginx "$etc"
check "the copied default site is the stock catch-all (default_server, server_name _)" \
    grep -Pzq 'listen 80 default_server;(.|\n)*server_name _;' "$etc/sites-enabled/default"
server_name=$(sed -n 's/^ *server_name \([^ ;]*\);.*/\1/p' "$SOURCE_DIR/examples/nginx.conf")
check "the example names one server of its own" test -n "$server_name" -a "$server_name" != _

# The example as an operator drops it into conf.d, its upstream addresses moved to the instances
# and fail_timeout shortened so that the recovery check stays short.
sed -e "s/127\.0\.0\.1:10000 /127.0.0.1:$port_a /" \
    -e "s/127\.0\.0\.1:10001 /127.0.0.1:$port_b /" \
    -e "s/fail_timeout=10s/fail_timeout=2s/" \
    "$SOURCE_DIR/examples/nginx.conf" >"$etc/conf.d/tovix.conf"
# Every path of the tree into the copy; port 80 of both sites to one free loopback port.
mkdir -p "$SCRATCH/logs"
find "$etc" -type f -exec sed -i \
    -e "s|/etc/nginx/|$etc/|g" \
    -e "s|^pid .*;|pid $SCRATCH/nginx.pid;|" \
    -e "s|/var/log/nginx/|$SCRATCH/logs/|g" \
    -e "s/listen 80\([ ;]\)/listen 127.0.0.1:$port_nginx\1/" \
    -e "s/listen \[::\]:80\([ ;]\)/listen [::1]:$port_nginx\1/" {} +
if [ "$(id -u)" -ne 0 ]; then
    # Without root, nginx cannot use its temporary folders under /var/lib/nginx.
    for kind in client_body proxy fastcgi uwsgi scgi; do
        echo "${kind}_temp_path $SCRATCH/temp-$kind;"
    done >"$etc/conf.d/temp-paths.conf"
fi
check "both sites listen on the test port, the example's upstreams are the instances" \
    test "$(cat "$etc/sites-enabled/default" "$etc/conf.d/tovix.conf" | grep -v '^[[:space:]]*#' |
        grep -c -e "listen 127.0.0.1:$port_nginx[ ;]" -e "listen \[::1\]:$port_nginx[ ;]" \
            -e "127.0.0.1:$port_a " -e "127.0.0.1:$port_b ")" -eq 6

nginx_cmd=("$NGINX" -c "$etc/nginx.conf" -e "$SCRATCH/logs/error.log")
if "${nginx_cmd[@]}" -t >"$SCRATCH/nginx-t.log" 2>&1; then
    pass "nginx -t accepts the example beside the default site"
else
    cat "$SCRATCH/nginx-t.log"
    fail "nginx -t accepts the example beside the default site"
    finish
fi
if grep -i 'conflicting server name' "$SCRATCH/nginx-t.log"; then
    fail "nginx -t gives no conflicting server name warning"
else
    pass "nginx -t gives no conflicting server name warning"
fi
start nginx "${nginx_cmd[@]}" -g "daemon off;"
check "nginx listens" wait_port "$port_nginx" 10

# ask N: sends N requests for /3 to the example's server name through nginx (plain text, as
# curl), one line per answer: the status and the text ("200 instance a"); "000" when none came.
ask() {
    local i
    for ((i = 0; i < $1; i++)); do
        curl -s --max-time 5 -H "Host: $server_name" -o "$SCRATCH/answer" -w '%{http_code}' \
            "http://127.0.0.1:$port_nginx/3" 2>/dev/null
        printf ' %s\n' "$(sed -n 3p "$SCRATCH/answer" 2>/dev/null)"
        rm -f "$SCRATCH/answer"
    done
}

plain=$(curl -s --max-time 5 -H "Host: $server_name" "http://127.0.0.1:$port_nginx/3"; echo .)
check "/3 for $server_name: a curl client gets tovix's plain-text answer for 3" \
    test "$plain" = "$(printf 'Анек №3\n\ninstance a\n.')" -o "$plain" = "$(printf 'Анек №3\n\ninstance b\n.')"
page=$(curl -s --max-time 5 -H "Host: $server_name" -A 'Mozilla/5.0' "http://127.0.0.1:$port_nginx/3")
check "/3 for $server_name: a browser gets tovix's page for 3" grep -q '<title>Анек №3</title>' <<<"$page"
expect_eq "/3 for another name: the default site answers (404), not tovix" 404 \
    "$(curl -s --max-time 5 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port_nginx/3")"
if [ -f /var/www/html/index.nginx-debian.html ]; then
    check "/ for another name: the default site's welcome page" \
        grep -q 'Welcome to nginx!' <<<"$(curl -s --max-time 5 "http://127.0.0.1:$port_nginx/")"
fi

ask 20 >"$SCRATCH/both.txt"
check "with both up: every request answered 200" test "$(grep -vc '^200 ' "$SCRATCH/both.txt")" -eq 0
check "with both up: answers come from instance a" grep -q '^200 instance a$' "$SCRATCH/both.txt"
check "with both up: answers come from instance b" grep -q '^200 instance b$' "$SCRATCH/both.txt"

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
