#!/usr/bin/env bash
# The arm64 build (make test-arm64) answers as the native one does: the same content and template
# served by both binaries, the arm64 one under qemu-user, give the same bytes for the plain-text
# and the HTML request and their neighbours (status line, fields and body).
# Usage: tests/system/arm64.sh [BUILD_DIR] [ARM64_BUILD_DIR]
source "$(dirname "$0")/lib.sh"
need_tovix
ARM64_TOVIX="$(cd "${2:-$SOURCE_DIR/build-arm64}" && pwd)/tovix"
[ -x "$ARM64_TOVIX" ] || { echo "no arm64 tovix at $ARM64_TOVIX: make test-arm64 builds it" >&2; exit 1; }
command -v qemu-aarch64 >/dev/null || skip "qemu-aarch64 is not installed (qemu-user)"

content="$SOURCE_DIR/examples/content.json"
template="$SOURCE_DIR/examples/template.html"

# ask PORT REQUEST OUT: the whole answer to one raw request on a connection of its own, with the
# value of its Date field (the clock's, not the binary's) replaced by "(now)" once it has the
# fixed-length form.
ask() {
    exec 3<>"/dev/tcp/127.0.0.1/$1" || return 1
    printf '%b' "$2" >&3
    timeout 10 cat <&3 | sed 's/^Date: [A-Z][a-z][a-z], [0-9][0-9] [A-Z][a-z][a-z] [0-9]\{4\} [0-9:]\{8\} GMT\r$/Date: (now)\r/' >"$3"
    exec 3<&-
}

native_port=$(free_port)
start native "$TOVIX" -p "$native_port" -c "$content" -h "$template"
arm64_port=$(free_port)
start arm64 qemu-aarch64 "$ARM64_TOVIX" -p "$arm64_port" -c "$content" -h "$template"
check "the native binary serves the examples" wait_port "$native_port" 10
check "the arm64 binary serves the examples under qemu-user" wait_port "$arm64_port" 30
check "the arm64 binary is an arm64 program" bash -c "file -L '$ARM64_TOVIX' | grep -q 'ARM aarch64'"

curl='User-Agent: curl/7.88.1\r\n'
browser='User-Agent: Mozilla/5.0 (X11; Linux aarch64)\r\n'
while IFS='|' read -r slug name request; do
    ask "$native_port" "$request" "$SCRATCH/$slug.native"
    ask "$arm64_port" "$request" "$SCRATCH/$slug.arm64"
    check "$name: an answer from the native binary" grep -q '^HTTP/1\.[01] [0-9]' "$SCRATCH/$slug.native"
    check "$name: the same bytes from the arm64 binary" cmp "$SCRATCH/$slug.native" "$SCRATCH/$slug.arm64"
done <<EOF2
plain|the plain-text answer for 3|GET /3 HTTP/1.1\r\nHost: localhost\r\n${curl}Connection: close\r\n\r\n
html|the HTML page for 12|GET /12 HTTP/1.1\r\nHost: localhost\r\n${browser}Connection: close\r\n\r\n
html10|the HTML page for 1 to HTTP/1.0|GET /1 HTTP/1.0\r\n${browser}\r\n
head|HEAD of the plain-text answer for 7|HEAD /7 HTTP/1.1\r\nHost: localhost\r\n${curl}Connection: close\r\n\r\n
nohost|a request without Host|GET /3 HTTP/1.1\r\n${curl}\r\n
EOF2
check "the HTML page is the page for 12" grep -q '<title>Анек №12</title>' "$SCRATCH/html.arm64"
check "the plain-text answer is the text of 3" grep -q 'Анек №3' "$SCRATCH/plain.arm64"
finish
