#!/usr/bin/env bash
# The make front end: `make run` in a fresh build folder builds the program alone (no test suite)
# and serves the examples; the documents agree on how long `make bench` takes, and the make
# targets, folders and test names they give exist; the test runner behind `make test` counts CTest
# tests and whole-system checks into one total line, skips apart from passes and failures.
# Usage: tests/system/make.sh [BUILD_DIR]
source "$(dirname "$0")/lib.sh"
command -v curl >/dev/null || have_packages curl || skip "curl cannot be installed here"

# A make started from `make test` must not join that make's job server or flags.
unset MAKEFLAGS MFLAGS MAKELEVEL

# make run, in a process group of its own so that the server it starts goes with it. The first
# attempt builds; should another program take the free port meanwhile, the next one (with nothing
# left to build) tries another port.
runBuild="$SCRATCH/run-build"
runGroup=""
trap '[ -z "$runGroup" ] || kill -- -"$runGroup" 2>/dev/null; stop_started' EXIT
for attempt in 1 2 3; do
    port=$(free_port)
    start make-run setsid make -C "$SOURCE_DIR" run BUILD="$runBuild" PORT="$port" JOBS=4
    runGroup=$LAST_PID
    # Wait while make is alive, at most 10 minutes.
    deadline=$((SECONDS + 600))
    until (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
        kill -0 "$runGroup" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ] || break
        sleep 0.2
    done
    wait_port "$port" 1 && break
    grep -q 'address already in use' "$SCRATCH/make-run.log" || break
    stop "$runGroup"
done
if wait_port "$port" 1; then
    pass "make run serves on the port asked for"
    answer=$(curl -s --max-time 5 "http://127.0.0.1:$port/3"; echo .)
    expect_eq "make run serves the example content" \
        "$(printf 'Анек №3\n\n%s\n.' "$(python3 -c 'import json,sys; print(next(m["text"] for m in json.load(open(sys.argv[1]))["messages"] if m["id"] == 3))' "$SOURCE_DIR/examples/content.json")")" \
        "$answer"
else
    fail "make run serves on the port asked for"
    tail -n 20 "$SCRATCH/make-run.log"
fi
check "make run built the program" test -x "$runBuild/tovix"
check "make run built no test program" test ! -e "$runBuild/tests/test_e2e" -a ! -e "$runBuild/tests/test_http"
kill -- -"$runGroup" 2>/dev/null
stop "$runGroup"
expect_eq "make run's build prints no compiler warning" "" "$(grep -i 'warning:' "$SCRATCH/make-run.log")"

# -DTOVIX_WERROR=ON makes every warning an error, and CI builds with it.
cmake -S "$SOURCE_DIR" -B "$SCRATCH/werror" -G Ninja -DTOVIX_WERROR=ON >"$SCRATCH/werror.log" 2>&1 ||
    fail "a build with -DTOVIX_WERROR=ON configures"
ninja -C "$SCRATCH/werror" -t commands 2>/dev/null | grep -E ' -c [^ ]+\.cpp' >"$SCRATCH/werror.commands"
compilations=$(wc -l <"$SCRATCH/werror.commands")
expect_eq "with TOVIX_WERROR=ON every compilation runs with -Werror" "$compilations of $compilations" \
    "$(grep -c -- ' -Werror ' "$SCRATCH/werror.commands") of $compilations"
check "the build with TOVIX_WERROR=ON compiles something" test "$compilations" -gt 0
check "CI runs make test with TOVIX_WERROR=ON" grep -qx 'make test CMAKE_FLAGS=-DTOVIX_WERROR=ON' "$SOURCE_DIR/.ci/run"

# The documents that state how long `make bench` takes state the same figure.
durations=$(for doc in README.md bench/README.md mk/bench.mk; do
    grep -o 'make bench[^q]*about [^ ]* minutes' "$SOURCE_DIR/$doc" | head -n 1 |
        sed "s|.*about \([^ ]*\) minutes|$doc: \1|"
done)
readme=$(head -n 1 <<<"$durations" | cut -d' ' -f2)
expect_eq "README.md, bench/README.md and mk/bench.mk give make bench the same duration" \
    "$(printf 'README.md: %s\nbench/README.md: %s\nmk/bench.mk: %s' "${readme:-?}" "${readme:-?}" "${readme:-?}")" \
    "$durations"

# What README.md and CONTRIBUTING.md tell a newcomer to type exists: every make target they name,
# every folder of the layout, and tests for every `ctest -R` pattern.
is_target() { make -C "$SOURCE_DIR" -n "$1" BUILD="$SCRATCH/no-build" >/dev/null 2>&1; }
for doc in README.md CONTRIBUTING.md; do
    for target in $(grep -o '^make [a-z0-9-]*\|`make [a-z0-9-]*' "$SOURCE_DIR/$doc" | sed 's/^`\?make //' | sort -u); do
        check "$doc: make $target is a target" is_target "$target"
    done
    grep -o 'ctest --test-dir build -R [^ `]*' "$SOURCE_DIR/$doc" | sed 's/.* -R //' | tr -d "'" | sort -u |
        while read -r pattern; do
            expect_eq "$doc: ctest -R $pattern finds tests" yes \
                "$(ctest --test-dir "$BUILD_DIR" -N -R "$pattern" | grep -q '^Total Tests: [1-9]' && echo yes)"
        done
done
for folder in $(sed -n 's/^| `\([a-z./-]*\)\/`.*/\1/p' "$SOURCE_DIR/CONTRIBUTING.md"); do
    check "CONTRIBUTING.md: the folder $folder exists" test -d "$SOURCE_DIR/$folder"
done

# README.md names every Debian package that the make targets and the checks install: the build's
# in scripts/deps.sh, the targets' (`scripts/deps.sh PACKAGE...` in mk/), the checks'
# (have_packages and scripts/deps.sh in tests/system/).
packages=$( {
    sed -n 's/^base="\(.*\)"$/\1/p' "$SOURCE_DIR/scripts/deps.sh"
    grep -ho 'sh "\?[^ ]*scripts/deps.sh"\?\( [a-z0-9][a-z0-9.+-]*\)*' "$SOURCE_DIR"/mk/*.mk "$SOURCE_DIR"/tests/system/*.sh |
        sed 's|^.*deps.sh"\?||'
    grep -ho '^\s*\(.*[|&] \)\?have_packages\( [a-z0-9][a-z0-9.+-]*\)*' "$SOURCE_DIR"/tests/system/*.sh |
        sed 's/.*have_packages//'
} | tr ' ' '\n' | grep . | sort -u)
check "the make targets and checks install packages (found $(wc -w <<<"$packages"))" test -n "$packages"
unnamed=$(for p in $packages; do grep -Fqw -- "$p" "$SOURCE_DIR/README.md" || echo "$p"; done)
expect_eq "README.md names every package installed" "" "$(echo $unnamed)"

# README.md's example total line is the one `make test` ends with when everything passes: every
# CTest test and every whole-system check named in the Makefile.
ctests=$(ctest --test-dir "$BUILD_DIR" -N | sed -n 's/^Total Tests: //p')
checks=$(sed -n 's/^SYSTEM_CHECKS = //p' "$SOURCE_DIR/Makefile" | wc -w)
expect_eq "README.md's example total line counts today's tests ($ctests CTest tests, $checks checks)" \
    "tests: $((ctests + checks)) passed, 0 failed, 0 skipped" \
    "$(grep -m 1 '^tests: [0-9]* passed' "$SOURCE_DIR/README.md")"

# A checkout that only root may enter, as a clone in root's home folder or in any `mktemp -d`
# folder is: built there, the whole-system check that serves as user 65534 passes from it.
# The clone carries the work tree's uncommitted changes too.
if [ "$(id -u)" -ne 0 ]; then
    echo "not root: the checkout in a folder only root may enter is not tried"
elif ! git -C "$SOURCE_DIR" rev-parse --git-dir >/dev/null 2>&1; then
    echo "not a git checkout: the clone into a folder only root may enter is not tried"
else
    closed=$(mktemp -d)
    clone="$closed/tovix"
    expect_eq "mktemp -d makes a folder only its owner may enter" 700 "$(stat -c %a "$closed")"
    if git clone -q "$SOURCE_DIR" "$clone" >"$SCRATCH/clone.log" 2>&1 &&
        { git -C "$SOURCE_DIR" diff --binary HEAD | git -C "$clone" apply --allow-empty; } >>"$SCRATCH/clone.log" 2>&1 &&
        cmake -S "$clone" -B "$clone/build" -G Ninja -DTOVIX_TESTS=OFF >>"$SCRATCH/clone.log" 2>&1 &&
        cmake --build "$clone/build" -j 4 >>"$SCRATCH/clone.log" 2>&1; then
        bash "$clone/tests/system/systemd.sh" "$clone/build" >"$SCRATCH/closed-systemd.out" 2>&1
        status=$?
        grep -E '^(FAIL|SKIP)' "$SCRATCH/closed-systemd.out"
        expect_eq "systemd.sh passes from a checkout in a folder only root may enter" 0 "$status"
        check "there, tovix served the handed socket as user 65534" \
            grep -q '^ok   - it runs as nobody, without any capability' "$SCRATCH/closed-systemd.out"
    else
        tail -n 20 "$SCRATCH/clone.log"
        fail "a clone in a folder only root may enter builds"
    fi
    rm -rf "$closed"
fi

# scripts/deps.sh (behind `make deps` and every check's have_packages) against a package manager
# of its own, in a root of its own: its one package enables a service for systemd and for SysV
# init, then starts it unless policy-rc.d refuses, as Debian's maintainer scripts do
# (deb-systemd-helper, update-rc.d, invoke-rc.d). The install starts nothing, the links it made
# go, those from before stay, and the root's own policy-rc.d is put back.
if [ "$(id -u)" -ne 0 ]; then
    echo "not root: scripts/deps.sh would only name what is missing; its install is not tried"
else
    depsRoot="$SCRATCH/deps-root"
    depsBin="$SCRATCH/deps-bin"
    mkdir -p "$depsRoot/etc/systemd/system/multi-user.target.wants" "$depsRoot/etc/rc2.d" "$depsBin"
    ln -s /lib/systemd/system/kept.service "$depsRoot/etc/systemd/system/multi-user.target.wants/kept.service"
    ln -s ../init.d/kept "$depsRoot/etc/rc2.d/S01kept"
    printf '#!/bin/sh\nexit 1\n' >"$depsBin/dpkg-query"
    cat >"$depsBin/apt-get" <<'FAKE'
#!/bin/sh
case " $* " in *" install "*) ;; *) exit 0 ;; esac
ln -s /lib/systemd/system/made.service "$DEPS_ROOT/etc/systemd/system/multi-user.target.wants/made.service"
ln -s ../init.d/made "$DEPS_ROOT/etc/rc2.d/S01made"
policy="$DEPS_ROOT/usr/sbin/policy-rc.d"
if [ -x "$policy" ]; then "$policy" made start; answer=$?; else answer=0; fi
if [ "$answer" = 101 ]; then echo refused; else echo started; fi >>"$DEPS_ROOT/made.state"
FAKE
    chmod 755 "$depsBin/dpkg-query" "$depsBin/apt-get"
    links() { (cd "$depsRoot/etc" && find . -type l | sort | tr '\n' ' '); }
    linksBefore=$(links)
    installMade() {
        PATH="$depsBin:$PATH" DEPS_ROOT="$depsRoot" sh "$SOURCE_DIR/scripts/deps.sh" --only made \
            >>"$SCRATCH/deps.log" 2>&1
    }
    check "scripts/deps.sh installs a package with a service" installMade
    expect_eq "the install starts no service" refused "$(cat "$depsRoot/made.state" 2>/dev/null)"
    expect_eq "what the install enabled is disabled again, what was enabled before stays" \
        "$linksBefore" "$(links)"
    check "no policy-rc.d is left behind" test ! -e "$depsRoot/usr/sbin/policy-rc.d"
    printf '#!/bin/sh\nexit 0\n' >"$depsRoot/usr/sbin/policy-rc.d"
    chmod 755 "$depsRoot/usr/sbin/policy-rc.d"
    rm -f "$depsRoot/made.state"
    installMade
    expect_eq "with a policy-rc.d of the machine's own, still nothing starts" refused \
        "$(cat "$depsRoot/made.state" 2>/dev/null)"
    expect_eq "and that policy-rc.d is put back as it was" "$(printf '#!/bin/sh\nexit 0')" \
        "$(cat "$depsRoot/usr/sbin/policy-rc.d" 2>/dev/null)"
fi

# The runner against a small CTest project and a few checks, one of each outcome.
fake="$SCRATCH/runner"
mkdir -p "$fake/source" "$fake/checks"
cat >"$fake/source/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(counted NONE)
enable_testing()
add_test(NAME passes COMMAND true)
add_test(NAME fails COMMAND false)
add_test(NAME skips COMMAND sh -c "echo not here; exit 77")
set_tests_properties(skips PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME disabled COMMAND true)
set_tests_properties(disabled PROPERTIES DISABLED TRUE)
add_test(NAME cannot_start COMMAND /nonexistent/program)
EOF
cmake -S "$fake/source" -B "$fake/build" >"$SCRATCH/fake-cmake.log" 2>&1 ||
    fail "the small CTest project configures"
lib="$SOURCE_DIR/tests/system/lib.sh"
printf 'source %q\ncheck "true" true\nfinish\n' "$lib" >"$fake/checks/good.sh"
printf 'source %q\ncheck "false" false\nfinish\n' "$lib" >"$fake/checks/bad.sh"
printf 'source %q\nskip "no such tool here"\n' "$lib" >"$fake/checks/skipped.sh"
printf 'echo broken before its summary\nexit 3\n' >"$fake/checks/broken.sh"

runner="$SOURCE_DIR/tests/system/run.sh"
bash "$runner" -u -j 2 -d "$fake/checks" "$fake/build" good bad skipped broken >"$SCRATCH/mixed.out" 2>&1
status=$?
expect_eq "mixed outcomes: CTest tests and checks counted, a test that cannot start as failed" \
    "tests: 2 passed, 4 failed, 3 skipped" "$(tail -n 1 "$SCRATCH/mixed.out")"
expect_eq "mixed outcomes: the runner fails" 1 "$status"
check "mixed outcomes: the failures are named" grep -qx 'failed: ctest: fails,cannot_start bad broken' "$SCRATCH/mixed.out"
check "a skipped check says why" grep -qx 'SKIP skipped: no such tool here' "$SCRATCH/mixed.out"

bash "$runner" -d "$fake/checks" "$fake/build" good skipped >"$SCRATCH/clean.out" 2>&1
status=$?
expect_eq "passes and skips only: counted" "tests: 1 passed, 0 failed, 1 skipped" "$(tail -n 1 "$SCRATCH/clean.out")"
expect_eq "passes and skips only: the runner succeeds" 0 "$status"

finish
