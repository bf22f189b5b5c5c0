#!/usr/bin/env bash
# The example page in a real browser: headless Chromium (driven by chromedriver) opens a page served
# by tovix, checks the number and text shown, follows the arrow keys, the next link and r, checks the
# light and dark schemes, a 390 px window used with a mouse and a phone with touch (swipes left and
# right), and leaves screenshots in BUILD/system/browser/.
# Usage: tests/system/browser.sh [BUILD_DIR]
source "$(dirname "$0")/lib.sh"
need_tovix

have_packages chromium chromium-driver || skip "Chromium cannot be installed here"
command -v chromium >/dev/null && command -v chromedriver >/dev/null ||
    skip "chromium or chromedriver is not on the PATH"

port=$(free_port)
start tovix "$TOVIX" -p "$port" -c "$SOURCE_DIR/examples/content.json" -h "$SOURCE_DIR/examples/template.html"
wait_port "$port" 10 || { cat "$SCRATCH/tovix.log"; fail "tovix listens on port $port"; finish; }

timeout 180 python3 "$SOURCE_DIR/tests/system/browser.py" "http://127.0.0.1:$port" \
    "$SOURCE_DIR/examples/content.json" "$SCRATCH" >"$SCRATCH/browser.out" 2>&1
status=$?
cat "$SCRATCH/browser.out"
case $status in
    0) ;;
    3) fail "Chromium starts under chromedriver" ;;
    124) fail "browser checks finished within 180 s" ;;
esac
PASSED=$((PASSED + $(grep -c '^ok ' "$SCRATCH/browser.out")))
FAILED=$((FAILED + $(grep -c '^FAIL ' "$SCRATCH/browser.out")))
[ "$status" -eq 0 ] || [ "$FAILED" -gt 0 ] || fail "browser checks ended with status $status"
finish
