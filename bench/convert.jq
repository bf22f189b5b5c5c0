# The export conversion as a jq program: number the messages from 1 in export order, join list
# texts of non-empty string parts with one blank, drop empty string texts, leave other texts
# (and lists without a usable part) untouched with their old numbers; keys inside texts sorted.
def sortKeys: walk(if type == "object" then to_entries | sort_by(.key) | from_entries else . end);
{
  name: (.name // ""),
  id: (.id // 0),
  messages: [
    foreach (.messages // [])[] as $m ({n: 1, out: null};
      ($m.text) as $t
      | if ($t | type) == "string" then
          if $t == "" then .out = null else .out = {id: .n, text: $t} | .n += 1 end
        elif ($t | type) == "array" then
          [$t[] | select(type == "string" and . != "")] as $parts
          | if ($parts | length) > 0 then .out = {id: .n, text: ($parts | join(" "))} | .n += 1
            else .out = {id: ($m.id // 0), text: ($t | sortKeys)} end
        else .out = {id: ($m.id // 0), text: ($t | sortKeys)} end;
      .out | select(. != null))
  ]
}
