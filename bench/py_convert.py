"""The export conversion in plain python3, for comparison: json.load, renumber, json.dump.

Usage: py_convert.py EXPORT OUT
"""
import json
import sys


def convert(doc):
    number = 1
    kept = []
    for m in doc.get("messages") or []:
        text = m.get("text")
        if isinstance(text, str):
            if text == "":
                continue
            kept.append({"id": number, "text": text})
            number += 1
        elif isinstance(text, list):
            # String parts, and the "text" of formatted runs (objects); a blank only between two
            # string parts.
            parts = [(True, p) if isinstance(p, str) else (False, p.get("text"))
                     for p in text if isinstance(p, (str, dict))]
            parts = [(plain, w) for plain, w in parts if isinstance(w, str) and w != ""]
            if parts:
                joined = parts[0][1]
                for (before, _), (plain, w) in zip(parts, parts[1:]):
                    joined += (" " if before and plain else "") + w
                kept.append({"id": number, "text": joined})
                number += 1
            else:
                kept.append({"id": m.get("id", 0), "text": text})
        else:
            kept.append({"id": m.get("id", 0), "text": text})
    return {"name": doc.get("name") or "", "id": doc.get("id") or 0, "messages": kept}


def sortInner(value):
    if isinstance(value, dict):
        return {k: sortInner(value[k]) for k in sorted(value, key=lambda k: k.encode())}
    if isinstance(value, list):
        return [sortInner(v) for v in value]
    return value


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        doc = json.load(f)
    out = convert(doc)
    for m in out["messages"]:
        m["text"] = sortInner(m["text"])
    text = json.dumps(out, ensure_ascii=False, indent=2)
    text = (text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
            .replace("\u2028", "\\u2028").replace("\u2029", "\\u2029"))
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
