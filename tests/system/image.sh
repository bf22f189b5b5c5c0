#!/usr/bin/env bash
# `make image`: the OCI image tovix:VERSION, FROM scratch, with its entry point, port and a
# numeric non-root user; run with podman (host network, a free port) it answers as the built
# binary does, plain text and page alike, its process is not root, and it stops on request.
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
container=""
cleanup() {
    [ -n "$container" ] && timeout 60 podman rm -f "$container" >/dev/null 2>&1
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
