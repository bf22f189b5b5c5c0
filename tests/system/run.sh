#!/usr/bin/env bash
# Runs the test suites and ends with one total line, "tests: P passed, F failed, S skipped".
# With -u, every CTest test of BUILD_DIR counts once (as CTest reports it); then every
# whole-system check named counts once by its exit status: 0 passed, SKIP_STATUS (lib.sh)
# skipped, anything else failed. Exits with 1 when anything failed.
# Usage: tests/system/run.sh [-u] [-j JOBS] [-d CHECK_DIR] BUILD_DIR [CHECK...]
#   CHECK names CHECK_DIR/CHECK.sh (CHECK_DIR: this folder); each runs as `CHECK.sh BUILD_DIR`.
SYSTEM_RUNNER=1 source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

unit=0
jobs=$(nproc)
checkDir=$(dirname "${BASH_SOURCE[0]}")
while getopts "uj:d:" option; do
    case $option in
        u) unit=1 ;;
        j) jobs=$OPTARG ;;
        d) checkDir=$OPTARG ;;
        *) exit 2 ;;
    esac
done
shift $((OPTIND - 1))
[ $# -ge 1 ] || { echo "usage: $0 [-u] [-j JOBS] [-d CHECK_DIR] BUILD_DIR [CHECK...]" >&2; exit 2; }
buildDir=$(cd "$1" && pwd) || exit 2
shift

passed=0
failed=0
skipped=0
failedNames=()
skippedNames=()

if [ "$unit" = 1 ]; then
    report="$buildDir/ctest-report.xml"
    rm -f "$report"
    ctest --test-dir "$buildDir" --output-on-failure -j "$jobs" --output-junit "$report"
    ctestStatus=$?
    # The report's counts. CTest marks as "notrun" both the skipped tests (SKIP_RETURN_CODE,
    # SKIP_REGULAR_EXPRESSION) and those it could not start, which its own summary counts as failed.
    read -r total failures notRun names < <(python3 - "$report" <<'EOF' 2>/dev/null
import sys
import xml.etree.ElementTree as ET
cases = ET.parse(sys.argv[1]).getroot().findall("testcase")
def skipped(case):
    reason = case.find("skipped")
    return case.get("status") == "disabled" or (
        case.get("status") == "notrun" and reason is not None
        and reason.get("message", "").startswith("SKIP_"))
bad = [c.get("name") for c in cases if c.get("status") != "run" and not skipped(c)]
print(len(cases), len(bad), sum(map(skipped, cases)), ",".join(bad) or "-")
EOF
    )
    if [ -z "${total:-}" ]; then
        # No report (CTest could not run at all): the suite counts as one failure.
        failed=$((failed + 1))
        failedNames+=("ctest")
    else
        passed=$((passed + total - failures - notRun))
        failed=$((failed + failures))
        skipped=$((skipped + notRun))
        [ "$failures" -gt 0 ] && failedNames+=("ctest: $names")
        if [ "$ctestStatus" -ne 0 ] && [ "$failures" -eq 0 ]; then
            failed=$((failed + 1))
            failedNames+=("ctest (status $ctestStatus)")
        fi
    fi
fi

for check in "$@"; do
    bash "$checkDir/$check.sh" "$buildDir"
    status=$?
    if [ "$status" -eq 0 ]; then
        passed=$((passed + 1))
    elif [ "$status" -eq "$SKIP_STATUS" ]; then
        skipped=$((skipped + 1))
        skippedNames+=("$check")
    else
        failed=$((failed + 1))
        failedNames+=("$check")
    fi
done

echo
[ ${#failedNames[@]} -eq 0 ] || echo "failed: ${failedNames[*]}"
[ ${#skippedNames[@]} -eq 0 ] || echo "skipped: ${skippedNames[*]}"
echo "tests: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
