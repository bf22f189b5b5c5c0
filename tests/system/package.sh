#!/usr/bin/env bash
# `make package`: lintian reports no error and no warning; the Debian package holds the binary, the
# compressed man page, the units, the examples, the copyright file, the Debian changelog and the
# configuration under /etc/tovix as conffiles; its binary runs once unpacked; installed into a
# scratch root (its own dpkg database) an edited configuration survives a reinstall and removal,
# and goes with a purge.
# Usage: tests/system/package.sh [BUILD_DIR]
source "$(dirname "$0")/lib.sh"

command -v dpkg-deb >/dev/null || skip "dpkg-deb is missing: not a Debian system"
have_packages dpkg-dev || skip "dpkg-dev cannot be installed here"

package_build="$SCRATCH/build"
if ! timeout 900 make -C "$SOURCE_DIR" package PACKAGE_BUILD="$package_build" >"$SCRATCH/make.log" 2>&1; then
    tail -30 "$SCRATCH/make.log"
    fail "make package succeeds"
    finish
fi
pass "make package succeeds"
expect_eq "make package, built with Debian's hardening flags, prints no compiler warning" "" \
    "$(grep -i 'warning:' "$SCRATCH/make.log")"
deb=$(ls "$package_build"/tovix_*.deb 2>/dev/null | head -1)
check "make package leaves one .deb" test -n "$deb" -a -f "$deb"
[ -n "$deb" ] || finish

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$package_build/CMakeCache.txt")
check "the package build records the project version" test -n "$version"
expect_eq "package name" "tovix" "$(dpkg-deb -f "$deb" Package)"
expect_eq "package version is the project's, Debian revision 1" "$version-1" "$(dpkg-deb -f "$deb" Version)"
expect_eq "maintainer" "The tovix authors <tovix@example.org>" "$(dpkg-deb -f "$deb" Maintainer)"

if sh "$SOURCE_DIR/scripts/deps.sh" lintian >"$SCRATCH/deps.log" 2>&1; then
    lintian --fail-on error,warning "$deb" >"$SCRATCH/lintian.log" 2>&1
    status=$?
    # As root lintian adds a line about that; the tags are the lines "X: package: tag ...".
    grep -E '^[A-Z]: ' "$SCRATCH/lintian.log"
    expect_eq "lintian reports no error and no warning" "0 " \
        "$status $(grep -E '^[EW]: ' "$SCRATCH/lintian.log")"
else
    cat "$SCRATCH/deps.log"
    echo "SKIP lintian: it cannot be installed here"
fi
check "package declares its library dependencies" grep -q 'libc6' <<<"$(dpkg-deb -f "$deb" Depends)"

dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./||' | grep -v '/$' | sort >"$SCRATCH/contents.txt"
expected="etc/tovix/content.json
etc/tovix/template.html
usr/bin/tovix
usr/lib/systemd/system/tovix.service
usr/lib/systemd/system/tovix.socket
usr/lib/systemd/system/tovix@.service
usr/lib/systemd/system/tovix@.socket
usr/share/doc/tovix/changelog.Debian.gz
usr/share/doc/tovix/copyright
usr/share/lintian/overrides/tovix
usr/share/man/man1/tovix.1.gz
usr/share/tovix/examples/content.json
usr/share/tovix/examples/nginx.conf
usr/share/tovix/examples/template.html"
expect_eq "package contents (dpkg-deb -c)" "$expected" "$(cat "$SCRATCH/contents.txt")"
check "files belong to root" test -z "$(dpkg-deb -c "$deb" | awk '$2 != "root/root"')"

mkdir -p "$SCRATCH/control"
dpkg-deb -e "$deb" "$SCRATCH/control"
expect_eq "conffiles" "$(printf '/etc/tovix/content.json\n/etc/tovix/template.html')" \
    "$(cat "$SCRATCH/control/conffiles" 2>/dev/null)"
for script in postinst prerm postrm; do
    check "$script is executable and valid sh" sh -n "$SCRATCH/control/$script"
done

unpacked="$SCRATCH/unpacked"
dpkg -x "$deb" "$unpacked"
expect_eq "unpacked tovix -v prints the version line" "$(printf 'tovix \033[1;36m%s\033[0m' "$version")" \
    "$("$unpacked/usr/bin/tovix" -v 2>&1)"
for file in content.json template.html; do
    check "/etc/tovix/$file is the example" cmp -s "$SOURCE_DIR/examples/$file" "$unpacked/etc/tovix/$file"
done
expect_eq "packaged unit runs /usr/bin/tovix with /etc/tovix" \
    "ExecStart=/usr/bin/tovix -p 9999 -c /etc/tovix/content.json -h /etc/tovix/template.html" \
    "$(grep '^ExecStart=' "$unpacked/usr/lib/systemd/system/tovix.service")"
# A restart drops nothing, so no reload is offered, and the README says so.
check "the packaged service offers no reload (no ExecReload=)" \
    bash -c "! grep -q '^ExecReload=' '$unpacked/usr/lib/systemd/system/tovix.service'"
check "README.md says that systemctl reload is not offered" \
    grep -q '^`systemctl reload tovix` is not offered' "$SOURCE_DIR/README.md"
check "packaged socket is the one in the tree" cmp -s "$SOURCE_DIR/packaging/tovix.socket" "$unpacked/usr/lib/systemd/system/tovix.socket"
# verify resolves the units' paths inside the unpacked tree, beside systemd's own units.
if command -v systemd-analyze >/dev/null; then
    cp -an /usr/lib/systemd/system/. "$unpacked/usr/lib/systemd/system/"
    systemd-analyze verify --man=no --root="$unpacked" /usr/lib/systemd/system/tovix.service \
        /usr/lib/systemd/system/tovix.socket >"$SCRATCH/verify.log" 2>&1
    status=$?
    cat "$SCRATCH/verify.log"
    check "systemd-analyze verify accepts the packaged units, silently" test "$status" -eq 0 -a ! -s "$SCRATCH/verify.log"
else
    echo "systemd-analyze is missing: the packaged units are not verified"
fi
doc="$unpacked/usr/share/doc/tovix"
expect_eq "copyright file is machine-readable" "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" \
    "$(head -1 "$doc/copyright")"
expect_eq "copyright file: every file MIT, by the tovix authors" \
    "$(printf 'Files: *\nCopyright: 2026 The tovix authors\nLicense: MIT')" "$(grep -A2 '^Files:' "$doc/copyright")"
expect_eq "copyright file carries the licence text of LICENSE" \
    "$(sed -n '5,$p' "$SOURCE_DIR/LICENSE" | sed 's/^$/./; s/^/ /')" \
    "$(awk '/^License: MIT$/ { seen++; next } seen == 2' "$doc/copyright")"
check "LICENSE names the tovix authors" grep -qx 'Copyright (c) 2026 The tovix authors' "$SOURCE_DIR/LICENSE"
expect_eq "Debian changelog names this version" "tovix ($version-1) unstable; urgency=medium" \
    "$(zcat "$doc/changelog.Debian.gz" | head -1)"
# The Debian changelog is CHANGELOG.md's history: a section per version there, newest first, is an
# entry here with the same changes, and dpkg-parsechangelog reads every entry.
zcat "$doc/changelog.Debian.gz" >"$SCRATCH/changelog.Debian"
python3 - "$SOURCE_DIR/CHANGELOG.md" >"$SCRATCH/changelog.expected" 2>"$SCRATCH/changelog.problems" <<'EOF'
import re, subprocess, sys
sections = re.split(r"^## ", open(sys.argv[1], encoding="utf-8").read(), flags=re.M)[1:]
versions = []
for section in sections:
    head, _, body = section.partition("\n")
    version = head.split(" ")[0]
    versions.append(version)
    print(version + "-1")
    for line in filter(None, body.splitlines()):
        print(re.sub(r"^- ", "  * ", re.sub(r"^  (?=\S)", "    ", line)))
    print("--")
if len(set(versions)) != len(versions):
    print("a version has more than one section", file=sys.stderr)
for newer, older in zip(versions, versions[1:]):
    if subprocess.run(["dpkg", "--compare-versions", newer, "gt", older]).returncode != 0:
        print(f"{newer} stands above {older}, which is not older", file=sys.stderr)
EOF
expect_eq "CHANGELOG.md: one section per version, newest first" "" "$(cat "$SCRATCH/changelog.problems")"
expect_eq "CHANGELOG.md's newest version is the project's" "$version-1" "$(head -n 1 "$SCRATCH/changelog.expected")"
expect_eq "the Debian changelog's entries are CHANGELOG.md's sections, with the same changes" \
    "$(cat "$SCRATCH/changelog.expected")" \
    "$(dpkg-parsechangelog -l "$SCRATCH/changelog.Debian" --format rfc822 --all 2>&1 |
        awk '/^Version: / { if (n++) print "--"; print $2; changes = 0; next }
             /^Changes:/ { changes = 1; skip = 2; next }
             /^[^ ]/ || /^$/ { changes = 0; next }
             changes && skip { skip--; next }
             changes { sub(/^ /, ""); print }
             END { print "--" }')"
check "man page names this version" grep -q "\"tovix $version\"" <(zcat "$unpacked/usr/share/man/man1/tovix.1.gz" | head -1)

# The package served by its own binary with its own configuration.
port=$(free_port)
start packaged "$unpacked/usr/bin/tovix" -p "$port" -c "$unpacked/etc/tovix/content.json" -h "$unpacked/etc/tovix/template.html"
check "unpacked tovix serves its /etc/tovix configuration" wait_port "$port" 10
answer=$(curl -s --max-time 5 "http://127.0.0.1:$port/1" 2>/dev/null | head -1)
expect_eq "unpacked tovix answers message 1" "Анек №1" "$answer"
stop "$LAST_PID"

# A scratch root with a dpkg database of its own; dependencies are those of the real system.
root="$SCRATCH/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
rootdpkg() {
    dpkg --root="$root" --force-not-root --force-depends --force-script-chrootless --force-confold "$@" \
        </dev/null >>"$SCRATCH/dpkg.log" 2>&1
}
check "installs into a scratch root" rootdpkg -i "$deb"
echo '{"name": "edited"}' >"$root/etc/tovix/content.json"
check "reinstalls over itself" rootdpkg -i "$deb"
expect_eq "an edited conffile survives the reinstall" '{"name": "edited"}' "$(cat "$root/etc/tovix/content.json")"
# Enabled as `systemctl enable tovix.socket tovix.service` does it, beside another unit.
wants="$root/etc/systemd/system"
mkdir -p "$wants/sockets.target.wants" "$wants/multi-user.target.wants"
ln -s /usr/lib/systemd/system/tovix.socket "$wants/sockets.target.wants/tovix.socket"
ln -s /usr/lib/systemd/system/tovix.service "$wants/multi-user.target.wants/tovix.service"
ln -s /usr/lib/systemd/system/other.service "$wants/multi-user.target.wants/other.service"
enablement() { (cd "$wants" && find . -type l | sort | tr '\n' ' '); }
check "removes" rootdpkg -r tovix
check "removal leaves the configuration" test -f "$root/etc/tovix/content.json" -a ! -e "$root/usr/bin/tovix"
expect_eq "removal leaves the units enabled, as configuration" \
    "./multi-user.target.wants/other.service ./multi-user.target.wants/tovix.service ./sockets.target.wants/tovix.socket " \
    "$(enablement)"
check "purges" rootdpkg -P tovix
check "purge takes the configuration away" test ! -e "$root/etc/tovix"
expect_eq "purge takes the links that enabled the units away, and no other" \
    "./multi-user.target.wants/other.service " "$(enablement)"
finish
