# The export conversion as a jq program: number the messages from 1 in export order, join list
# texts of non-empty string parts and formatted runs' "text" (one blank only between two string
# parts), drop empty string texts, leave other texts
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
          [$t[] | if type == "string" then {plain: true, w: .}
                  elif type == "object" and (.text | type) == "string" then {plain: false, w: .text}
                  else empty end
                | select(.w != "")] as $parts
          | if ($parts | length) > 0 then
              .out = {id: .n, text: (reduce $parts[] as $p ({s: "", plain: false};
                        .s += (if .plain and $p.plain then " " else "" end) + $p.w | .plain = $p.plain)
                      | .s)}
              | .n += 1
            else .out = {id: ($m.id // 0), text: ($t | sortKeys)} end
        else .out = {id: ($m.id // 0), text: ($t | sortKeys)} end;
      .out | select(. != null))
  ]
}
