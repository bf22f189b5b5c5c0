"""Deterministic benchmark fixtures: content files, the page template, a messenger-style export.

Everything is drawn from one seeded generator, so the same sizes give the same bytes on every
machine. Files are written once into the fixture folder and reused while their name (which
carries the parameters) matches.
"""
import json
import os
import random

SEED = 20240917

WORDS = (
    "Штирлиц шёл по лесу и вдруг увидел Мюллера который сидел на пеньке курил трубку "
    "Вовочка пришёл в школу учительница спрашивает дети кто знает сколько будет дважды два "
    "мужик заходит в бар заказывает пиво бармен смотрит на него удивлённо и говорит "
    "жена муж тёща вернулась домой раньше обычного открывает холодильник а там программист "
    "студент сдаёт экзамен профессор задаёт вопрос про теорию относительности тот молчит "
    "доктор пациент говорит у меня болит голова после каждой зарплаты что делать "
    "встречаются два друга один другому рассказывает вчера купил новую машину представляешь "
    "Петька Василий Иванович Чапаев поехали на рыбалку взяли с собой ящик картошки "
    "армия прапорщик солдат командир построил роту и объявляет завтра будет субботник "
    "одесса Рабинович Сара Абрам кошка собака медведь заяц волк лиса колобок "
    "понедельник пятница отпуск начальник совещание отчёт дедлайн кофе пельмени борщ "
    "почему когда зачем никогда всегда опять снова потом сразу совсем очень просто"
).split()

OPENERS = ["— ", "Приходит ", "Сидят ", "Звонит ", "Объявление: ", "Разговор двух ", ""]
PUNCT = [". ", ", ", "! ", "? ", "... ", ": ", " — "]


def makeText(rng, minBytes=50, maxBytes=600):
    """One joke-like Cyrillic text whose UTF-8 form has minBytes..maxBytes bytes."""
    target = rng.randint(minBytes, maxBytes)
    parts = [rng.choice(OPENERS)]
    size = len(parts[0].encode())
    sentence = 0
    while size < target:
        word = rng.choice(WORDS)
        if sentence == 0:
            word = word[:1].upper() + word[1:]
        sentence += 1
        piece = word
        if sentence > rng.randint(4, 12):
            sep = rng.choice(PUNCT)
            if rng.random() < 0.25:
                sep = sep.rstrip() + "\n— "
            piece += sep
            sentence = 0
        else:
            piece += " "
        parts.append(piece)
        size += len(piece.encode())
    text = "".join(parts).encode()[:target].decode("utf-8", "ignore").rstrip()
    # Now and then the markup characters that the content file escapes, and quotes.
    roll = rng.random()
    tail = " <3 & «ура»" if roll < 0.03 else ' "конец"' if roll < 0.06 else ""
    if len((text + tail).encode()) <= maxBytes:
        text += tail
    while len(text.encode()) < minBytes:
        text += " ага"
    return text


def textPool(rng, count):
    return [makeText(rng) for _ in range(count)]


def escapeContent(s):
    """A JSON string in the content file's form: UTF-8 kept, < > & and U+2028/9 escaped."""
    out = json.dumps(s, ensure_ascii=False)
    if "<" in out or ">" in out or "&" in out or "\u2028" in out or "\u2029" in out:
        out = (out.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
               .replace("\u2028", "\\u2028").replace("\u2029", "\\u2029"))
    return out


def writeContent(path, texts, name="Анекдоты", channelID=1001234567890):
    """A content file in the layout the conversion writes (2 blanks, no final line feed)."""
    lines = ["{", '  "name": %s,' % escapeContent(name), '  "id": %d,' % channelID]
    if not texts:
        lines.append('  "messages": []')
    else:
        lines.append('  "messages": [')
        last = len(texts)
        for i, t in enumerate(texts, 1):
            lines.append("    {")
            lines.append('      "id": %d,' % i)
            lines.append('      "text": %s' % escapeContent(t))
            lines.append("    }," if i < last else "    }")
        lines.append("  ]")
    lines.append("}")
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8", newline="\n") as f:
        f.write("\n".join(lines))
    os.replace(tmp, path)


TEMPLATE_HEAD = """<!DOCTYPE html>
<html lang="ru">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Анек №CURRENT_ANEK</title>
<style>
body { font-family: Georgia, "Times New Roman", serif; margin: 0; background: #faf7f0; color: #222; }
header { background: #3b2f2f; color: #fff; padding: 12px 24px; }
header a { color: #ffd; text-decoration: none; margin-right: 16px; }
main { max-width: 720px; margin: 32px auto; padding: 0 16px; }
.anek { white-space: pre-wrap; font-size: 1.25em; line-height: 1.5; padding: 24px;
        background: #fff; border-radius: 8px; box-shadow: 0 1px 4px rgba(0,0,0,.15); }
nav.pager { display: flex; justify-content: space-between; margin-top: 24px; }
nav.pager a { padding: 8px 16px; background: #3b2f2f; color: #fff; border-radius: 4px; }
footer { text-align: center; color: #888; font-size: .85em; margin: 48px 0 24px; }
</style>
</head>
<body>
<header><a href="/">Случайный анек</a><a href="/plain">Текстом</a><span>Анек №CURRENT_ANEK</span></header>
<main>
<article class="anek" id="anek-CURRENT_ANEK">TEMPLATE_TEXT</article>
<nav class="pager">
<a href="/PREV_ANEK" rel="prev">← Анек №PREV_ANEK</a>
<a href="/NEXT_ANEK" rel="next">Анек №NEXT_ANEK →</a>
</nav>
"""

TEMPLATE_TAIL = """<footer>Анекдоты из архива канала. Нажмите «Случайный анек», чтобы получить новый.</footer>
<script>
document.addEventListener("keydown", function (e) {
  if (e.key === "ArrowLeft") location.href = "/PREV_ANEK";
  if (e.key === "ArrowRight") location.href = "/NEXT_ANEK";
});
</script>
</body>
</html>
"""


def makeTemplate(size=4096):
    """A page template of exactly `size` bytes with each placeholder at least once."""
    head, tail = TEMPLATE_HEAD.encode(), TEMPLATE_TAIL.encode()
    room = size - len(head) - len(tail)
    body = bytearray()
    n = 0
    while True:
        n += 1
        line = ('<p class="note">Заметка %d: лучшие анеки недели собраны здесь, '
                'заходите ещё.</p>\n' % n).encode()
        if len(body) + len(line) > room:
            break
        body += line
    # Pad the rest with an ASCII comment so the size is exact.
    pad = room - len(body)
    if pad >= 8:
        body += b"<!--" + b"-" * 0 + b"." * (pad - 8) + b"-->\n"
    else:
        body += b" " * pad
    data = head + bytes(body) + tail
    assert len(data) == size, len(data)
    return data


def fillTemplate(template, id, text, prevID, nextID):
    """The page the service builds: four replace-all passes in order."""
    page = template.replace(b"CURRENT_ANEK", str(id).encode())
    page = page.replace(b"TEMPLATE_TEXT", text.encode())
    page = page.replace(b"PREV_ANEK", str(prevID).encode())
    return page.replace(b"NEXT_ANEK", str(nextID).encode())


def plainBody(id, text):
    return ("Анек №%d\n\n%s\n" % (id, text)).encode()


def writeExport(path, targetBytes, rng):
    """A messenger-style channel export of about `targetBytes`: extra keys the records skip,
    texts as strings or lists of parts (strings and formatting objects), some empty texts."""
    pool = textPool(rng, 5000)
    messages = []
    size = 0
    mid = 0
    while size < targetBytes:
        mid += rng.randint(1, 3)
        base = {
            "id": mid,
            "type": "message",
            "date": "20%02d-%02d-%02dT%02d:%02d:%02d" % (
                rng.randint(15, 23), rng.randint(1, 12), rng.randint(1, 28),
                rng.randint(0, 23), rng.randint(0, 59), rng.randint(0, 59)),
            "date_unixtime": str(1420000000 + mid * 600),
            "from": "Анекдоты",
            "from_id": "channel1001234567890",
        }
        roll = rng.random()
        if roll < 0.05:
            base["type"] = "service"
            base["actor"] = "Анекдоты"
            base["action"] = "pin_message"
            base["message_id"] = mid - 1
            base["text"] = ""
            base["text_entities"] = []
        elif roll < 0.30:
            a, b = rng.choice(pool), rng.choice(pool)
            cut = len(a) // 2
            parts = [a[:cut], {"type": "bold", "text": a[cut:]}, " ", b]
            if rng.random() < 0.3:
                parts.append({"type": "link", "text": "https://example.org/%d" % mid})
            base["text"] = parts
            base["text_entities"] = [
                {"type": "plain", "text": a[:cut]}, {"type": "bold", "text": a[cut:]},
                {"type": "plain", "text": " " + b}]
        else:
            t = rng.choice(pool)
            base["text"] = t
            base["text_entities"] = [{"type": "plain", "text": t}]
        if rng.random() < 0.1:
            base["edited"] = base["date"]
            base["edited_unixtime"] = base["date_unixtime"]
        chunk = json.dumps(base, ensure_ascii=False, indent=1)
        size += len(chunk.encode()) + 2
        messages.append(base)
    doc = {"name": "Анекдоты", "type": "public_channel", "id": 1001234567890, "messages": messages}
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(doc, f, ensure_ascii=False, indent=1)
    os.replace(tmp, path)


def checkExport():
    """A small export with every text form the conversion distinguishes."""
    return {
        "name": "Проверка <&>",
        "id": 7,
        "type": "public_channel",
        "messages": [
            {"id": 10, "text": "раз", "date": "2020-01-01T00:00:00"},
            {"id": 11, "text": ""},
            {"id": 12, "text": ["b", {"type": "bold", "text": "x"}, "d"]},
            {"id": 13, "text": []},
            {"id": 14, "text": None},
            {"id": 15, "text": "e & <f>"},
            {"id": 16},
            {"id": 17, "text": ["конец ", "строки"], "text_entities": []},
            {"id": 18, "text": ["", 5, {"b": 1, "a": [True, None]}]},
            {"id": 19, "text": 3.5},
            {"id": 20, "text": {"z": "1", "a": "2"}},
            {"id": 21, "text": "   "},
            {"id": 23, "text": "перевод\nстроки \"и\" кавычки\t\\"},
        ],
    }


def ensure(folder, quick):
    """Writes (or reuses) every fixture and returns their paths and facts."""
    os.makedirs(folder, exist_ok=True)
    sizes = dict(
        contentCount=2000 if quick else 20000,
        loadCount=100000 if quick else 1000000,
        exportBytes=(20 if quick else 200) * 1000 * 1000,
    )
    rng = random.Random(SEED)
    pool = textPool(rng, sizes["contentCount"])
    # Message 7, the one the fixed-number runs ask for, is of middling length.
    while not 280 <= len(pool[6].encode()) <= 320:
        pool[6] = makeText(rng)

    f = {}
    f["content"] = os.path.join(folder, "content-%d.json" % sizes["contentCount"])
    if not os.path.exists(f["content"]):
        writeContent(f["content"], pool)
    template = makeTemplate(4096)
    f["template"] = os.path.join(folder, "template.html")
    if not os.path.exists(f["template"]) or open(f["template"], "rb").read() != template:
        with open(f["template"], "wb") as out:
            out.write(template)
    maxID = len(pool)
    f["maxID"] = maxID
    f["text7"] = pool[6]
    f["plainBody"] = plainBody(7, pool[6])
    f["htmlPage"] = fillTemplate(template, 7, pool[6], 6, 8)

    f["load"] = os.path.join(folder, "load-%d.json" % sizes["loadCount"])
    if not os.path.exists(f["load"]):
        lrng = random.Random(SEED + 1)
        big = textPool(lrng, 20000)
        writeContent(f["load"], [big[lrng.randrange(len(big))] for _ in range(sizes["loadCount"])])

    f["export"] = os.path.join(folder, "export-%dMB.json" % (sizes["exportBytes"] // 1000000))
    if not os.path.exists(f["export"]):
        writeExport(f["export"], sizes["exportBytes"], random.Random(SEED + 2))

    f["checkExport"] = os.path.join(folder, "check-export.json")
    with open(f["checkExport"], "w", encoding="utf-8") as out:
        json.dump(checkExport(), out, ensure_ascii=False, indent=1)
    return f
