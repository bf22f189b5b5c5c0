#!/usr/bin/env bash
# Restarts that drop nothing: the end-to-end drill holds the listening socket as systemd does,
# replaces tovix on it six times while 32 kept-alive connections keep it busy for 10 s, and
# counts every answer that is not complete and correct. Shows its figures (replacements,
# requests, failures).
# Usage: tests/system/restart.sh [BUILD_DIR]
source "$(dirname "$0")/lib.sh"
need_tovix

drill="$BUILD_DIR/tests/test_e2e"
[ -x "$drill" ] || skip "no end-to-end test program at $drill (configure with TOVIX_TESTS=ON)"

"$drill" --gtest_filter='Restart.*' >"$SCRATCH/drill.log" 2>&1
status=$?
figures=$(grep '^restart:' "$SCRATCH/drill.log")
echo "${figures:-restart: no figures}"
check "six replacements under load, every answer complete and correct" test "$status" -eq 0
[ "$status" -eq 0 ] || tail -n 30 "$SCRATCH/drill.log"
finish
