#!/usr/bin/env bash
# `cmake --install` into a scratch prefix: the binary, the man page, the examples and the systemd
# unit land where GNUInstallDirs and systemd expect them, the installed binary runs and the man page
# renders without warnings.
# Usage: tests/system/install.sh [BUILD_DIR]
source "$(dirname "$0")/lib.sh"
need_tovix

if grep -q '^TOVIX_INSTALL_CONFIG:BOOL=ON' "$BUILD_DIR/CMakeCache.txt" 2>/dev/null; then
    # Such a build installs into /etc/tovix whatever the prefix; not here.
    fail "the build is configured without TOVIX_INSTALL_CONFIG (a package build is not checked here)"
    finish
fi
prefix="$SCRATCH/prefix"
if ! cmake --install "$BUILD_DIR" --prefix "$prefix" >"$SCRATCH/install.log" 2>&1; then
    cat "$SCRATCH/install.log"
    fail "cmake --install succeeds"
    finish
fi
pass "cmake --install succeeds"

# GNUInstallDirs' defaults (the build is configured without overriding them).
bindir=bin
mandir=share/man
datadir=share
expected=(
    "$bindir/tovix"
    "$mandir/man1/tovix.1"
    "$datadir/tovix/examples/content.json"
    "$datadir/tovix/examples/template.html"
    "$datadir/tovix/examples/nginx.conf"
    "lib/systemd/system/tovix.service"
)
for file in "${expected[@]}"; do
    check "installed: $file" test -f "$prefix/$file"
done
actual=$(cd "$prefix" && find . -type f | sed 's|^\./||' | sort)
expect_eq "nothing else is installed" "$(printf '%s\n' "${expected[@]}" | sort)" "$actual"
check "installed binary is executable" test -x "$prefix/$bindir/tovix"
expect_eq "installed binary prints its version" "$(printf 'tovix \033[1;36m1.0.3\033[0m')" \
    "$("$prefix/$bindir/tovix" -v)"
for file in content.json template.html nginx.conf; do
    check "installed $file is the example" cmp -s "$SOURCE_DIR/examples/$file" "$prefix/$datadir/tovix/examples/$file"
done
check "installed unit is the packaged one" cmp -s "$SOURCE_DIR/packaging/tovix.service" "$prefix/lib/systemd/system/tovix.service"

if command -v groff >/dev/null; then
    warnings=$(groff -man -ww -z -K utf8 -Tutf8 "$prefix/$mandir/man1/tovix.1" 2>&1)
    expect_eq "man page renders without warnings" "" "$warnings"
    rendered=$(groff -man -K utf8 -Tutf8 -P-cbou "$prefix/$mandir/man1/tovix.1" 2>/dev/null)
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
