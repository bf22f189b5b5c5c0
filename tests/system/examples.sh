#!/usr/bin/env bash
# The shipped examples: the content file is in the written layout (converting it gives it back byte
# for byte), its numbers run 1..12; the template is self-contained and holds each placeholder where
# it belongs and nowhere else; tovix serves both.
# Usage: tests/system/examples.sh [BUILD_DIR]
source "$(dirname "$0")/lib.sh"
need_tovix

content="$SOURCE_DIR/examples/content.json"
template="$SOURCE_DIR/examples/template.html"

out="$SCRATCH/converted.json"
line=$("$TOVIX" -j "$content" -c "$out")
expect_eq "conversion of the example succeeds" "JSON файл успешно записан по пути $out" "$line"
check "the example content is in the written layout (conversion gives it back unchanged)" cmp "$content" "$out"
expect_eq "message numbers are 1..12 in order" "$(seq 1 12)" \
    "$(python3 -c 'import json,sys; [print(m["id"]) for m in json.load(open(sys.argv[1]))["messages"]]' "$content")"
check "at least one text has several lines" grep -q '"text": ".*\\n' "$content"

placeholders=$(grep -o 'CURRENT_ANEK\|TEMPLATE_TEXT\|PREV_ANEK\|NEXT_ANEK\|[A-Z_]*ANEK[A-Z_]*' "$template" | sort | uniq -c | awk '{print $2 "=" $1}' | tr '\n' ' ')
expect_eq "template placeholders: number in title, heading and link, text once, neighbours once" \
    "CURRENT_ANEK=3 NEXT_ANEK=1 PREV_ANEK=1 TEMPLATE_TEXT=1 " "$placeholders"
check "the neighbours stand only in their links" grep -q 'href="/PREV_ANEK"' "$template"
check "the next link" grep -q 'href="/NEXT_ANEK"' "$template"
check "the random link" grep -q 'href="/"' "$template"
check "the title names the number" grep -q '<title>[^<]*CURRENT_ANEK</title>' "$template"
check "the template loads nothing from outside" bash -c "! grep -Eqi '(src|href)=\"(https?:)?//|@import|url\\(' '$template'"
check "the template has light and dark schemes" grep -q 'prefers-color-scheme: dark' "$template"
check "texts keep their line breaks" grep -q 'white-space: pre-wrap' "$template"

port=$(free_port)
start tovix "$TOVIX" -p "$port" -c "$content" -h "$template"
check "tovix serves the examples" wait_port "$port" 10
expected=$(python3 -c 'import json,sys; print("Анек №3\n\n" + next(m["text"] for m in json.load(open(sys.argv[1]))["messages"] if m["id"] == 3))' "$content"; echo .)
expect_eq "plain-text answer for 3" "$expected" "$(curl -s --max-time 5 "http://127.0.0.1:$port/3"; echo .)"
page=$(curl -s --max-time 5 -A 'Mozilla/5.0' "http://127.0.0.1:$port/12")
check "page for 12 has its title" grep -q '<title>Анек №12</title>' <<<"$page"
check "page for 12 links to 11 and 1" grep -q 'href="/11".*' <<<"$page"
check "page for 12 links on to 1" grep -q 'href="/1"' <<<"$page"
check "no placeholder is left on the page" bash -c "! grep -q 'ANEK\|TEMPLATE_TEXT' <<<'${page//\'/}'"

# README.md's check of a new content file before the restart, as written there: a good file gets
# the success line and status 0, one the service could not load the decoding error and status 1,
# and the service refuses that file at its start for the same reason. /dev/null stays what it is.
readme_check=$(grep -o '^tovix -j NEW.json -c /dev/null' "$SOURCE_DIR/README.md" | head -n 1)
expect_eq "README.md checks a new content file with tovix -j NEW.json -c /dev/null" \
    "tovix -j NEW.json -c /dev/null" "$readme_check"
# run_readme_check FILE: the README's command with FILE for NEW.json; output, then the status.
run_readme_check() {
    local words
    read -ra words <<<"${readme_check/NEW.json/$1}"
    "$TOVIX" "${words[@]:1}" 2>&1
    echo "status $?"
}
expect_eq "the check passes the example content" \
    "$(printf 'JSON файл успешно записан по пути /dev/null\nstatus 0')" "$(run_readme_check "$content")"
check "/dev/null is still the null device" test -c /dev/null
printf '{"name": "cut short", "messages": [{"id": 1, "text": "a"}' >"$SCRATCH/cut.json"
printf '{"messages": [{"id": "one", "text": "a"}]}' >"$SCRATCH/wrong-id.json"
for broken in cut wrong-id; do
    result=$(run_readme_check "$SCRATCH/$broken.json")
    reason=$(head -n 1 <<<"$result" | sed -n 's/^Ошибка парсинга JSON: //p')
    check "the check names what is wrong with $broken.json (${reason:-no reason})" test -n "$reason"
    expect_eq "the check of $broken.json ends with status 1" "status 1" "$(tail -n 1 <<<"$result")"
    port=$(free_port)
    expect_eq "the service refuses $broken.json at its start for the same reason" \
        "Ошибка чтения JSON: $reason" \
        "$(timeout 10 "$TOVIX" -p "$port" -c "$SCRATCH/$broken.json" -h "$template" 2>&1 | head -n 1)"
done
finish
