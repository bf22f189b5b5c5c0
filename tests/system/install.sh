#!/usr/bin/env bash
# `cmake --install --prefix /usr/local` into a DESTDIR: the binary, the man page, the examples,
# the systemd units and the configuration land where GNUInstallDirs and systemd expect them; the
# unit names the installed binary and configuration and `systemd-analyze verify` accepts it; an
# edited configuration survives a second install; the installed binary runs and the man page
# renders without warnings.
# Usage: tests/system/install.sh [BUILD_DIR]
source "$(dirname "$0")/lib.sh"
need_tovix

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD_DIR/CMakeCache.txt")
[ -n "$version" ] || { fail "the build records the project version"; finish; }

root="$SCRATCH/root"
prefix=/usr/local
install_into_root() {
    DESTDIR="$root" cmake --install "$BUILD_DIR" --prefix "$prefix" >"$SCRATCH/install.log" 2>&1
}
if ! install_into_root; then
    cat "$SCRATCH/install.log"
    fail "cmake --install --prefix $prefix succeeds"
    finish
fi
pass "cmake --install --prefix $prefix succeeds"

# GNUInstallDirs' defaults (the build is configured without overriding them).
expected=(
    "bin/tovix"
    "etc/tovix/content.json"
    "etc/tovix/template.html"
    "lib/systemd/system/tovix.service"
    "lib/systemd/system/tovix.socket"
    "lib/systemd/system/tovix@.service"
    "lib/systemd/system/tovix@.socket"
    "share/man/man1/tovix.1.gz"
    "share/tovix/examples/content.json"
    "share/tovix/examples/nginx.conf"
    "share/tovix/examples/template.html"
)
actual=$(cd "$root$prefix" && find . -type f | sed 's|^\./||' | sort)
expect_eq "installed files, all under the prefix" "$(printf '%s\n' "${expected[@]}")" "$actual"
expect_eq "nothing is installed outside the prefix" "$prefix" \
    "$(cd "$root" && find . -type f | sed 's|^\.||' | cut -d/ -f1-3 | sort -u)"
check "installed binary is executable" test -x "$root$prefix/bin/tovix"
expect_eq "installed binary prints the build's version" "$(printf 'tovix \033[1;36m%s\033[0m' "$version")" \
    "$("$root$prefix/bin/tovix" -v)"
for file in content.json template.html nginx.conf; do
    check "installed example $file" cmp -s "$SOURCE_DIR/examples/$file" "$root$prefix/share/tovix/examples/$file"
done
for file in content.json template.html; do
    check "configuration $file is the example" cmp -s "$SOURCE_DIR/examples/$file" "$root$prefix/etc/tovix/$file"
done

unit="$root$prefix/lib/systemd/system/tovix.service"
expect_eq "the unit runs the installed binary with the installed configuration" \
    "ExecStart=$prefix/bin/tovix -p 9999 -c $prefix/etc/tovix/content.json -h $prefix/etc/tovix/template.html" \
    "$(grep '^ExecStart=' "$unit")"
check "the unit has no placeholder left" test -z "$(grep -n '@[A-Z_]*@' "$unit")"

# verify resolves the unit's paths inside the root; it needs systemd's own units there as well.
if command -v systemd-analyze >/dev/null || have_packages systemd; then
    mkdir -p "$root/usr/lib/systemd"
    cp -a /usr/lib/systemd/system "$root/usr/lib/systemd/"
    systemd-analyze verify --man=no --root="$root" "$prefix/lib/systemd/system/tovix.service" \
        "$prefix/lib/systemd/system/tovix.socket" >"$SCRATCH/verify.log" 2>&1
    status=$?
    cat "$SCRATCH/verify.log"
    check "systemd-analyze verify accepts the installed units, silently" test "$status" -eq 0 -a ! -s "$SCRATCH/verify.log"
    rm -rf "$root/usr/lib"
else
    echo "systemd-analyze cannot be installed: the units are not verified"
fi

# A second install keeps what the administrator changed.
echo '{"name": "edited"}' >"$root$prefix/etc/tovix/content.json"
rm "$root$prefix/etc/tovix/template.html"
check "a second install succeeds" install_into_root
expect_eq "a second install keeps the edited content" '{"name": "edited"}' "$(cat "$root$prefix/etc/tovix/content.json")"
check "a second install puts a missing template back" cmp -s "$SOURCE_DIR/examples/template.html" "$root$prefix/etc/tovix/template.html"

man_page="$root$prefix/share/man/man1/tovix.1.gz"
check "the man page is compressed" gzip -t "$man_page"
if command -v groff >/dev/null; then
    check "the man page names the build's version" grep -q "\"tovix $version\"" <(zcat "$man_page" | head -1)
    warnings=$(zcat "$man_page" | groff -man -ww -z -K utf8 -Tutf8 2>&1)
    expect_eq "man page renders without warnings" "" "$warnings"
    rendered=$(zcat "$man_page" | groff -man -K utf8 -Tutf8 -P-cbou 2>/dev/null)
    for section in NAME SYNOPSIS DESCRIPTION MODES OPTIONS FILES "EXIT STATUS" EXAMPLES; do
        check "man page has the section $section" grep -q "^$section\$" <<<"$rendered"
    done
    for option in -p,\ --port -c,\ --content -h,\ --html -j,\ --json-parse -v,\ --version --help; do
        check "man page describes $option" grep -q -- "$option" <<<"$rendered"
    done
else
    echo "groff is missing: man page rendering not checked"
fi
finish
