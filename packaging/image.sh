#!/bin/sh
# Builds the OCI image tovix:VERSION from a built binary, with buildah (or podman when buildah is
# missing), FROM scratch: the root file system is staged here from the binary, the shared
# libraries it loads (as ldd lists them), the examples and a user of its own.
# Usage: packaging/image.sh TOVIX_BINARY VERSION STAGE_DIR
set -eu
binary=$1
version=$2
stage=$3
here=$(cd "$(dirname "$0")" && pwd)
examples="$here/../examples"

rm -rf "$stage"
rootfs="$stage/rootfs"
mkdir -p "$rootfs/usr/bin" "$rootfs/etc/tovix"
install -m 0755 "$binary" "$rootfs/usr/bin/tovix"
strip "$rootfs/usr/bin/tovix"

# Every library at the path the loader looks for it, the loader included (symbolic links resolved:
# the image holds the files themselves).
for library in $(ldd "$binary" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }'); do
    mkdir -p "$rootfs$(dirname "$library")"
    cp -L "$library" "$rootfs$library"
done

install -m 0644 "$examples/content.json" "$examples/template.html" "$rootfs/etc/tovix/"
printf 'root:x:0:0:root:/nonexistent:/usr/sbin/nologin\ntovix:x:10001:10001:tovix:/nonexistent:/usr/sbin/nologin\n' \
    >"$rootfs/etc/passwd"
printf 'root:x:0:\ntovix:x:10001:\n' >"$rootfs/etc/group"
chmod 0644 "$rootfs/etc/passwd" "$rootfs/etc/group"
cp "$here/Containerfile" "$stage/Containerfile"

if command -v buildah >/dev/null; then
    buildah build --quiet --format oci --build-arg "VERSION=$version" -t "tovix:$version" -f "$stage/Containerfile" "$stage"
elif command -v podman >/dev/null; then
    podman build --quiet --format oci --build-arg "VERSION=$version" -t "tovix:$version" -f "$stage/Containerfile" "$stage"
else
    echo "image: neither buildah nor podman is installed (apt-get install buildah podman)" >&2
    exit 1
fi
echo "image: tovix:$version"
