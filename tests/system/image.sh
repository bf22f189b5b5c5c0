#!/usr/bin/env bash
# `make image`: the OCI image tovix:VERSION, FROM scratch, with its entry point, port and a
# numeric non-root user; run with podman (host network, a free port) it answers as the built
# binary does, plain text and page alike, its process is not root, and it stops on request.
# Limited to 128 MiB and one CPU (podman run --memory 128m --cpus 1), it takes its memory budget
# and its workers from the container's limits: it holds 200 unfinished 1 MiB heads without being
# killed for lack of memory, closing most of them, and serves a well-behaved client throughout.
# An image of its own content, FROM tovix:VERSION as the README shows it, serves content larger
# than a ConfigMap takes (1 MiB).
# Everything goes into private container storage and configuration under the scratch folder.
# Usage: tests/system/image.sh [BUILD_DIR]
source "$(dirname "$0")/lib.sh"
need_tovix

if ! command -v podman >/dev/null || ! command -v buildah >/dev/null || ! command -v runc >/dev/null; then
    have_packages podman buildah runc || skip "podman, buildah and runc cannot be installed here"
fi

# crun cannot start containers on every kernel set-up; runc with cgroupfs can. Container limits
# may not exceed this shell's own.
export CONTAINERS_CONF="$SCRATCH/containers.conf" CONTAINERS_STORAGE_CONF="$SCRATCH/storage.conf"
cat >"$CONTAINERS_CONF" <<CONF
[containers]
default_ulimits = ["nofile=$(ulimit -Hn):$(ulimit -Hn)", "nproc=4096:4096"]

[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"
CONF
cat >"$CONTAINERS_STORAGE_CONF" <<CONF
[storage]
driver = "vfs"
runroot = "$SCRATCH/storage/run"
graphroot = "$SCRATCH/storage/root"
CONF
# podman's container monitor may leave files (such as an "oom" mark when the kernel kills a
# container) in the folder it was started from: that is the scratch folder, not the checkout.
cd "$SCRATCH" || exit 1
container=""
limited=""
own=""
cleanup() {
    local c
    for c in "$container" "$limited" "$own"; do
        [ -n "$c" ] && timeout 60 podman rm -f "$c" >/dev/null 2>&1
    done
    timeout 60 podman rmi -f "tovix-own-content:$version" >/dev/null 2>&1
    timeout 60 podman rmi -f "tovix:$version" >/dev/null 2>&1
    stop_started
    rm -rf "$SCRATCH/storage"
}
trap cleanup EXIT

image_build="$SCRATCH/build"
if ! timeout 900 make -C "$SOURCE_DIR" image IMAGE_BUILD="$image_build" >"$SCRATCH/make.log" 2>&1; then
    tail -30 "$SCRATCH/make.log"
    # No storage or runtime at all on this machine: say so instead of failing.
    timeout 60 podman info >"$SCRATCH/info.log" 2>&1 || skip "podman cannot work on this machine (see $SCRATCH/info.log)"
    fail "make image succeeds"
    finish
fi
pass "make image succeeds"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$image_build/CMakeCache.txt")
check "the image build records the project version" test -n "$version"
check "make image leaves tovix:$version" timeout 60 podman image exists "tovix:$version"

inspect() { timeout 60 podman image inspect --format "$1" "tovix:$version"; }
expect_eq "entry point" '["/usr/bin/tovix"]' "$(inspect '{{json .Config.Entrypoint}}')"
expect_eq "exposed port" '{"9999/tcp":{}}' "$(inspect '{{json .Config.ExposedPorts}}')"
expect_eq "user, numeric and not root" "10001:10001" "$(inspect '{{.Config.User}}')"
expect_eq "version label" "$version" "$(inspect '{{index .Config.Labels "org.opencontainers.image.version"}}')"
expect_eq "one layer: nothing but what was copied in (FROM scratch)" "1" "$(inspect '{{len .RootFS.Layers}}')"

# The image's answers against the built binary's, both serving the examples.
port=$(free_port)
container=$(timeout 120 podman run -d --network host --name "tovix-image-check-$$" \
    "tovix:$version" -p "$port" 2>"$SCRATCH/run.log")
check "podman run starts the image" test -n "$container"
if [ -z "$container" ]; then
    cat "$SCRATCH/run.log"
    if grep -qi 'cgroup\|runtime\|OCI' "$SCRATCH/run.log"; then
        skip "containers cannot be run on this machine: $(head -1 "$SCRATCH/run.log")"
    fi
    finish
fi
check "the container listens on port $port" wait_port "$port" 20
native_port=$(free_port)
start native "$TOVIX" -p "$native_port" -c "$SOURCE_DIR/examples/content.json" -h "$SOURCE_DIR/examples/template.html"
native_pid=$LAST_PID
check "the built binary listens on port $native_port" wait_port "$native_port" 10

# fetch PORT PATH USER_AGENT NAME: the answer's body in $SCRATCH/NAME, its header in NAME.headers.
fetch() {
    curl -s --max-time 5 -A "$3" -D "$SCRATCH/$4.headers" -o "$SCRATCH/$4" "http://127.0.0.1:$1/$2"
}
for path in 1 3; do
    fetch "$native_port" "$path" curl/8 "native-$path"
    fetch "$port" "$path" curl/8 "image-$path"
    check "plain answer for /$path is the built binary's" cmp "$SCRATCH/native-$path" "$SCRATCH/image-$path"
done
check "the plain answer names its number" grep -qx 'Анек №3' <(head -1 "$SCRATCH/image-3")
fetch "$native_port" 2 Mozilla/5.0 native-page
fetch "$port" 2 Mozilla/5.0 image-page
check "the page for /2 is the built binary's" cmp "$SCRATCH/native-page" "$SCRATCH/image-page"
check "the page is HTML" grep -qi '^content-type: text/html; charset=utf-8' "$SCRATCH/image-page.headers"
check "the page is the example template filled in" grep -q 'lang="ru"' "$SCRATCH/image-page"
stop "$native_pid"

# The process as the host sees it.
pid=$(timeout 60 podman inspect --format '{{.State.Pid}}' "$container")
tovix_pid=$(pgrep -x tovix -P "$pid" 2>/dev/null || echo "$pid")
uid=$(awk '/^Uid:/ { print $2 }' "/proc/$tovix_pid/status" 2>/dev/null)
expect_eq "tovix in the container runs as user 10001, not root" "10001" "$uid"
threads_unlimited=$(awk '/^Threads:/ { print $2 }' "/proc/$tovix_pid/status" 2>/dev/null)
expect_eq "the container announces its port" "Сервис запущен на порту :$port" \
    "$(timeout 60 podman logs "$container" 2>&1 | head -1)"

stop_container() { timeout 60 podman stop -t 10 "$container" >/dev/null; }
check "podman stop stops it" stop_container
expect_eq "the container has exited" "exited" "$(timeout 60 podman inspect --format '{{.State.Status}}' "$container")"
# tovix is process 1 of the container, which the kernel spares the signals it does not handle:
# it still ends by SIGTERM (status 143), not killed once the stop's time-out has run out.
expect_eq "it ended by SIGTERM (status 143) as process 1" "143" \
    "$(timeout 60 podman inspect --format '{{.State.ExitCode}}' "$container")"
check "nothing listens on port $port any more" test -z "$( (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && echo open)"

# Limited to 128 MiB and one CPU. The memory budget (half the limit at most) must act long before
# the kernel's OOM killer, and one worker runs, not one per CPU of the host.
port=$(free_port)
limited=$(timeout 120 podman run -d --network host --memory 128m --memory-swap 128m --cpus 1 \
    --name "tovix-image-limited-$$" "tovix:$version" -p "$port" 2>"$SCRATCH/limited.log")
check "podman run --memory 128m --cpus 1 starts the image" test -n "$limited"
[ -n "$limited" ] || { cat "$SCRATCH/limited.log"; finish; }
check "the limited container listens on port $port" wait_port "$port" 20
pid=$(timeout 60 podman inspect --format '{{.State.Pid}}' "$limited")
tovix_pid=$(pgrep -x tovix -P "$pid" 2>/dev/null || echo "$pid")
threads_limited=$(awk '/^Threads:/ { print $2 }' "/proc/$tovix_pid/status" 2>/dev/null)
echo "threads: $threads_unlimited without a limit ($(nproc) CPUs), $threads_limited with one CPU's quota"
if [ "$(nproc)" -gt 1 ]; then
    expect_eq "one CPU's quota: $(($(nproc) - 1)) workers fewer than on the host" \
        "$((threads_unlimited - $(nproc) + 1))" "$threads_limited"
fi
# The container's memory group, as the host sees it (version 1 or 2).
group_v1=$(awk -F: '$2 ~ /(^|,)memory(,|$)/ { print $3 }' "/proc/$tovix_pid/cgroup")
group_v2=$(awk -F: '$1 == 0 { print $3 }' "/proc/$tovix_pid/cgroup")
if [ -n "$group_v1" ]; then
    memory_dir="/sys/fs/cgroup/memory$group_v1"
    peak_file="$memory_dir/memory.max_usage_in_bytes"
    limit_file="$memory_dir/memory.limit_in_bytes"
else
    memory_dir="/sys/fs/cgroup$group_v2"
    peak_file="$memory_dir/memory.peak"
    limit_file="$memory_dir/memory.max"
fi
expect_eq "the container's memory limit is 128 MiB" "134217728" "$(cat "$limit_file" 2>/dev/null)"

# 200 heads of 1 MiB that never end, one after the other, while a client asks for /1 every 20 ms
# on fresh connections. Prints "closed N", "answered N" and "failed N".
python3 - "$port" >"$SCRATCH/heads.txt" 2>&1 <<'PY'
import select, socket, sys, threading, time
port = int(sys.argv[1])
done = threading.Event()
answered = failed = 0

def client():
    global answered, failed
    while not done.is_set():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                s.sendall(b"GET /1 HTTP/1.1\r\nHost: t\r\nUser-Agent: curl/8\r\nConnection: close\r\n\r\n")
                answer = b""
                while chunk := s.recv(65536):
                    answer += chunk
            if answer.startswith(b"HTTP/1.1 200 OK\r\n") and "Анек №1".encode() in answer:
                answered += 1
            else:
                failed += 1
        except OSError:
            failed += 1
        time.sleep(0.02)

asker = threading.Thread(target=client)
asker.start()
head = b"GET / HTTP/1.1\r\nHost: t\r\nX-Pad: " + b"a" * (1048000 - 30)
heads, closed = [], 0
for _ in range(200):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    try:
        s.sendall(head)
        heads.append(s)
    except OSError:
        closed += 1
        s.close()
time.sleep(2)
for s in heads:
    readable, _, _ = select.select([s], [], [], 0)
    try:
        if readable and s.recv(1) == b"":
            closed += 1
    except OSError:
        closed += 1
time.sleep(1)
done.set()
asker.join()
print("closed", closed)
print("answered", answered)
print("failed", failed)
for s in heads:
    s.close()
PY
cat "$SCRATCH/heads.txt"
closed=$(sed -n 's/^closed //p' "$SCRATCH/heads.txt")
answered=$(sed -n 's/^answered //p' "$SCRATCH/heads.txt")
peak=$(cat "$peak_file" 2>/dev/null)
echo "peak memory of the limited container: $peak bytes ($((${peak:-0} >> 20)) MiB); heads closed: $closed of 200"
check "most of the 200 heads were closed (closed ${closed:-none})" test "${closed:-0}" -gt 100 -a "${closed:-0}" -lt 200
check "the well-behaved client was answered throughout (${answered:-0} answers)" test "${answered:-0}" -gt 10
expect_eq "the well-behaved client met no failure" "0" "$(sed -n 's/^failed //p' "$SCRATCH/heads.txt")"
expect_eq "the limited container still runs" "running" "$(timeout 60 podman inspect --format '{{.State.Status}}' "$limited")"
expect_eq "it was not killed for lack of memory" "false" "$(timeout 60 podman inspect --format '{{.State.OOMKilled}}' "$limited")"
if [ -f "$memory_dir/memory.oom_control" ]; then
    expect_eq "the kernel's OOM killer never acted in the container" "oom_kill 0" \
        "$(grep '^oom_kill ' "$memory_dir/memory.oom_control")"
elif [ -f "$memory_dir/memory.events" ]; then
    expect_eq "the kernel's OOM killer never acted in the container" "oom_kill 0" \
        "$(grep '^oom_kill ' "$memory_dir/memory.events")"
fi
expect_eq "after the flood it answers /1" "Анек №1" "$(curl -s --max-time 5 "http://127.0.0.1:$port/1" | head -1)"
timeout 60 podman rm -f "$limited" >/dev/null 2>&1

# Content larger than a ConfigMap holds, in an image of its own, as the README shows it.
context="$SCRATCH/own-content"
mkdir -p "$context"
python3 - "$context/content.json" <<'PY'
import json, sys
messages = [{"id": n, "text": f"Сообщение {n}: " + "текст " * 60} for n in range(1, 3001)]
json.dump({"name": "large", "id": 1, "messages": messages}, open(sys.argv[1], "w", encoding="utf-8"),
          ensure_ascii=False, indent=2)
PY
cp "$SOURCE_DIR/examples/template.html" "$context/"
cat >"$context/Containerfile" <<CONTAINERFILE
FROM tovix:$version
COPY content.json template.html /etc/tovix/
CONTAINERFILE
size=$(stat -c %s "$context/content.json")
check "the content file is larger than a ConfigMap takes ($size bytes)" test "$size" -gt 1048576
check "an image FROM tovix:$version with the content copied in builds" \
    sh -c "timeout 300 buildah build --quiet -t 'tovix-own-content:$version' -f '$context/Containerfile' '$context' >'$SCRATCH/own-build.log' 2>&1"
port=$(free_port)
own=$(timeout 120 podman run -d --network host --name "tovix-image-own-$$" "tovix-own-content:$version" -p "$port" 2>"$SCRATCH/own.log")
check "the image of its own content starts" test -n "$own"
check "it listens on port $port" wait_port "$port" 20
native_port=$(free_port)
start native-own "$TOVIX" -p "$native_port" -c "$context/content.json" -h "$context/template.html"
native_pid=$LAST_PID
check "the built binary serves the same content on port $native_port" wait_port "$native_port" 10
for path in 1 2999 3000; do
    fetch "$native_port" "$path" curl/8 "native-own-$path"
    fetch "$port" "$path" curl/8 "own-$path"
    check "/$path from the image of its own content is the built binary's" cmp "$SCRATCH/native-own-$path" "$SCRATCH/own-$path"
done
check "/3000 is message 3000 of the large content" grep -q '^Сообщение 3000: ' "$SCRATCH/own-3000"
stop "$native_pid"

# The arm64 image of the manifest list, run under emulation: qemu-user's static emulator is bound
# into the container as its entry point (no binfmt handler is needed), and it answers as the
# built binary does.
if have_packages qemu-user-static >/dev/null; then
    arm64_port=$(free_port)
    arm64_container=$(timeout 120 podman run -d --rm --network host --arch arm64 \
        -v /usr/bin/qemu-aarch64-static:/usr/bin/qemu-aarch64-static:ro --entrypoint /usr/bin/qemu-aarch64-static \
        "tovix:$version" /usr/bin/tovix -p "$arm64_port" 2>"$SCRATCH/run-arm64.log")
    check "podman run starts the arm64 image under emulation" test -n "$arm64_container"
    expect_eq "the image it runs is the arm64 one" "arm64" \
        "$(timeout 60 podman image inspect --format '{{.Architecture}}' "$(podman inspect --format '{{.Image}}' "$arm64_container")")"
    check "the arm64 container listens on port $arm64_port" wait_port "$arm64_port" 30
    fetch "$arm64_port" 3 curl/8 arm64-3
    check "the arm64 image's plain answer for /3 is the built binary's" cmp "$SCRATCH/native-3" "$SCRATCH/arm64-3"
    fetch "$arm64_port" 2 Mozilla/5.0 arm64-page
    check "the arm64 image's page for /2 is the built binary's" cmp "$SCRATCH/native-page" "$SCRATCH/arm64-page"
    [ -n "$arm64_container" ] && timeout 60 podman rm -f "$arm64_container" >/dev/null 2>&1
else
    fail "qemu-user-static, which runs the arm64 image, can be installed"
fi
finish
