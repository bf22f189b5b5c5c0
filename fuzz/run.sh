#!/usr/bin/env bash
# Runs the fuzz targets built in BUILD, each for SECONDS, at most PARALLEL at a time.
# Usage: fuzz/run.sh BUILD SECONDS PARALLEL [target ...]
# The seed corpora (fuzz/corpus/<name>) are read only; what a run adds goes to
# BUILD/fuzz-corpus/<name>, findings to BUILD/fuzz-findings/<name>/. Exits 1 when any target
# reports a crash, a leak, a time-out or running out of memory.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$1"
seconds="$2"
parallel="$3"
shift 3
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(json http options html)

run_one() {
    local name="$1"
    local binary="$build/fuzz/fuzz_$name"
    local corpus="$build/fuzz-corpus/$name"
    local findings="$build/fuzz-findings/$name"
    local log="$build/fuzz-logs/$name.log"
    mkdir -p "$corpus" "$findings" "$(dirname "$log")"
    local extra=()
    case "$name" in
        json)
            # The public JSON conformance corpus, when the shared folder is present.
            local suite="$here/../../shared/conformance/JSONTestSuite/test_parsing"
            [ -d "$suite" ] && extra+=("$suite")
            ;;
    esac
    local flags=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192
                 -print_final_stats=1 -artifact_prefix="$findings/")
    [ "$name" = options ] && flags+=(-close_fd_mask=3)
    [ -f "$here/$name.dict" ] && flags+=(-dict="$here/$name.dict")
    "$binary" "${flags[@]}" "$corpus" "$here/corpus/$name" "${extra[@]}" >"$log" 2>&1
    local status=$?
    local runs
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
    echo $status >"$build/fuzz-logs/$name.status"
    if [ $status -ne 0 ]; then
        echo "fuzz_$name: FAILED (status $status) after ${runs:-?} runs; log $log"
        grep -E '^(==[0-9]+==|SUMMARY|fuzz_|Test unit written|artifact_prefix)' "$log" | head -n 20
        return 1
    fi
    echo "fuzz_$name: ok, ${runs:-?} runs in ${seconds} s"
}

failed=0
for name in "${targets[@]}"; do
    rm -f "$build/fuzz-logs/$name.status"
    if [ ! -x "$build/fuzz/fuzz_$name" ]; then
        echo "fuzz_$name: not built in $build" >&2
        failed=1
        continue
    fi
    run_one "$name" &
    # Keep at most `parallel` runs going.
    while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
done
wait
passed=0
failures=0
for name in "${targets[@]}"; do
    if [ "$(cat "$build/fuzz-logs/$name.status" 2>/dev/null)" = 0 ]; then
        passed=$((passed + 1))
    else
        failures=$((failures + 1))
        failed=1
    fi
done
echo "fuzz: $passed passed, $failures failed"
exit $failed
