#!/bin/sh
# Builds the OCI image tovix:VERSION from built binaries, with buildah (or podman when buildah is
# missing), FROM scratch: the root file system is staged here from the binary, the shared
# libraries it loads, the examples and a user of its own. Given an arm64 binary as well
# (cross-compiled, see mk/arm64.mk), tovix:VERSION is a manifest list of the two images,
# tovix:VERSION-amd64 and tovix:VERSION-arm64; without it, the host's image alone.
# Usage: packaging/image.sh TOVIX_BINARY VERSION STAGE_DIR [ARM64_BINARY]
set -eu
binary=$1
version=$2
stage=$3
arm64_binary=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
examples="$here/../examples"

if command -v buildah >/dev/null; then
    builder=buildah
elif command -v podman >/dev/null; then
    builder=podman
else
    echo "image: neither buildah nor podman is installed (apt-get install buildah podman)" >&2
    exit 1
fi

# libraries BINARY ARCH: the shared libraries the binary loads, as the loader finds them, the
# loader included. An arm64 binary's own loader lists them, run under qemu-user.
libraries() {
    if [ "$2" = arm64 ] && [ "$(uname -m)" != aarch64 ]; then
        qemu-aarch64 /lib/ld-linux-aarch64.so.1 --list "$1"
    else
        ldd "$1"
    fi | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }'
}

# stage BINARY ARCH: the build context for one architecture in $stage/ARCH.
stage() {
    context="$stage/$2"
    rootfs="$context/rootfs"
    mkdir -p "$rootfs/usr/bin" "$rootfs/etc/tovix"
    install -m 0755 "$1" "$rootfs/usr/bin/tovix"
    if [ "$2" = arm64 ] && [ "$(uname -m)" != aarch64 ]; then
        aarch64-linux-gnu-strip "$rootfs/usr/bin/tovix"
    else
        strip "$rootfs/usr/bin/tovix"
    fi
    # Every library at the path the loader looks for it (symbolic links resolved: the image holds
    # the files themselves).
    for library in $(libraries "$1" "$2"); do
        mkdir -p "$rootfs$(dirname "$library")"
        cp -L "$library" "$rootfs$library"
    done
    install -m 0644 "$examples/content.json" "$examples/template.html" "$rootfs/etc/tovix/"
    printf 'root:x:0:0:root:/nonexistent:/usr/sbin/nologin\ntovix:x:10001:10001:tovix:/nonexistent:/usr/sbin/nologin\n' \
        >"$rootfs/etc/passwd"
    printf 'root:x:0:\ntovix:x:10001:\n' >"$rootfs/etc/group"
    chmod 0644 "$rootfs/etc/passwd" "$rootfs/etc/group"
    cp "$here/Containerfile" "$context/Containerfile"
}

# build ARCH TAG: the image of one architecture (nothing runs inside it while it is built).
build() {
    $builder build --quiet --format oci --arch "$1" --build-arg "VERSION=$version" -t "$2" \
        -f "$stage/$1/Containerfile" "$stage/$1" >/dev/null
}

rm -rf "$stage"
case "$(uname -m)" in
    x86_64) host=amd64 ;;
    aarch64) host=arm64 ;;
    *) host=$(uname -m) ;;
esac
if [ -z "$arm64_binary" ]; then
    stage "$binary" "$host"
    build "$host" "tovix:$version"
    echo "image: tovix:$version"
    exit 0
fi

stage "$binary" "$host"
stage "$arm64_binary" arm64
build "$host" "tovix:$version-$host"
build arm64 "tovix:$version-arm64"
$builder manifest rm "tovix:$version" >/dev/null 2>&1 || true
$builder rmi "tovix:$version" >/dev/null 2>&1 || true
$builder manifest create "tovix:$version" >/dev/null
$builder manifest add "tovix:$version" "containers-storage:localhost/tovix:$version-$host" >/dev/null
$builder manifest add "tovix:$version" "containers-storage:localhost/tovix:$version-arm64" >/dev/null
echo "image: tovix:$version ($host and arm64: tovix:$version-$host, tovix:$version-arm64)"
