/*
 * Builds the benchmarks' inputs in memory from fixed word lists and a seeded generator, so that
 * equal arguments give equal bytes on each run. The texts come first, and the two JSON builders
 * then wrap them in documents assembled by hand, passing each text through one quoting helper.
 * They draw no random numbers: which messages get a special shape depends on the index alone. The
 * page template is independent of the texts and is padded to a fixed size.
 */
#include "texts.hpp"

#include <string_view>

namespace {

// The generator picks by index, so adding, removing or reordering entries changes the texts of
// every seed.
constexpr std::string_view words[] = {
    "Штирлиц",   "шёл",         "по",          "лесу",       "и",         "вдруг",   "увидел",
    "Мюллера",   "который",     "сидел",       "на",         "пеньке",    "Вовочка", "пришёл",
    "в",         "школу",       "учительница", "спрашивает", "дети",      "мужик",   "заходит",
    "бар",       "заказывает",  "пиво",        "бармен",     "говорит",   "жена",    "муж",
    "тёща",      "программист", "студент",     "экзамен",    "профессор", "доктор",  "пациент",
    "голова",    "зарплата",    "Петька",      "Василий",    "Иванович",  "рыбалку", "картошки",
    "прапорщик", "солдат",      "командир",    "Рабинович",  "Сара",      "кошка",   "медведь",
    "заяц",      "волк",        "понедельник", "пятница",    "начальник", "отчёт",   "кофе",
    "пельмени",  "борщ",        "почему",      "никогда",    "опять",     "очень",   "просто",
};
constexpr std::string_view separators[] = {". ", ", ", "! ", "? ", "... ", ": ", " — ", ".\n— "};

// One SplitMix64 step: the state advances by a constant and a scrambled copy is returned. The
// caller keeps the state, and the unsigned arithmetic wraps by design.
uint64_t nextRandom(uint64_t& state) {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// Escapes just the quote, the backslash and the line feed, so the text must hold no other control
// characters. Multi-byte UTF-8 passes through unchanged, since none of its bytes equals one of
// these three.
void appendQuoted(std::string& out, std::string_view text) {
    out += '"';
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            default: out += c;
        }
    }
    out += '"';
}

}  // namespace

std::vector<std::string> benchTexts(size_t count, uint64_t seed) {
    std::vector<std::string> texts;
    texts.reserve(count);
    uint64_t state = seed;
    for (size_t i = 0; i < count; ++i) {
        // An upper bound in bytes, not characters: the remainder is 0 to 550, which gives 50 to
        // 600. A text that ends below 50 is filled up in steps of 7 bytes, so 46 becomes 53.
        const size_t target = 50 + nextRandom(state) % 551;
        std::string text = "— ";
        size_t inSentence = 0;
        while (true) {
            std::string_view word = words[nextRandom(state) % std::size(words)];
            std::string_view sep = " ";
            // The limit is drawn anew for each word and lies between 4 and 11, so a separator
            // follows the 5th word at the earliest and the 12th at the latest.
            if (++inSentence > 4 + nextRandom(state) % 8) {
                sep = separators[nextRandom(state) % std::size(separators)];
                inSentence = 0;
            }
            // A word that does not fit is dropped whole, which keeps the text within the target
            // and never cuts a character in two.
            if (text.size() + word.size() + sep.size() > target) break;
            text += word;
            text += sep;
        }
        while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
        while (text.size() < 50) text += " ага";
        texts.push_back(std::move(text));
    }
    return texts;
}

std::string benchTemplate() {
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"ru\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<title>Анек №CURRENT_ANEK</title>\n<style>\nbody { font-family: Georgia, serif; "
        "margin: 0; background: #faf7f0; color: #222; }\n.anek { white-space: pre-wrap; "
        "font-size: 1.25em; line-height: 1.5; padding: 24px; }\n</style>\n</head>\n<body>\n"
        "<header><a href=\"/\">Случайный анек</a><span>Анек №CURRENT_ANEK</span></header>\n"
        "<main>\n<article class=\"anek\">TEMPLATE_TEXT</article>\n<nav>\n"
        "<a href=\"/PREV_ANEK\">← Анек №PREV_ANEK</a>\n<a href=\"/NEXT_ANEK\">Анек №NEXT_ANEK →</a>\n"
        "</nav>\n";
    // Kept apart so that the padding goes in front of it and the page still ends with its closing
    // tags.
    const std::string tail =
        "<script>\ndocument.addEventListener(\"keydown\", function (e) {\n"
        "  if (e.key === \"ArrowLeft\") location.href = \"/PREV_ANEK\";\n"
        "  if (e.key === \"ArrowRight\") location.href = \"/NEXT_ANEK\";\n});\n</script>\n"
        "</main>\n</body>\n</html>\n";
    const std::string note = "<p class=\"note\">Лучшие анеки недели собраны здесь, заходите ещё.</p>\n";
    while (page.size() + note.size() + tail.size() <= 4096) page += note;
    // The note takes 109 bytes, so at most 108 blanks remain to be added. The fixed parts must
    // stay within 4096 bytes together, or this unsigned subtraction would wrap. The chained read
    // benchmark relies on the exact size when it counts 4096 bytes per read.
    page.append(4096 - page.size() - tail.size(), ' ');
    return page + tail;
}

std::string benchContentJSON(const std::vector<std::string>& texts) {
    std::string out = "{\n  \"name\": \"Анекдоты\",\n  \"id\": 1001234567890,\n  \"messages\": [";
    for (size_t i = 0; i < texts.size(); ++i) {
        // The comma goes before each message but the first, so none trails the last one. With no
        // texts the array closes at once as [].
        out += i ? ",\n" : "\n";
        out += "    {\n      \"id\": " + std::to_string(i + 1) + ",\n      \"text\": ";
        appendQuoted(out, texts[i]);
        out += "\n    }";
    }
    out += texts.empty() ? "]\n}" : "\n  ]\n}";
    return out;
}

std::string benchExportJSON(const std::vector<std::string>& texts) {
    std::string out =
        "{\n \"name\": \"Анекдоты\",\n \"type\": \"public_channel\",\n"
        " \"id\": 1001234567890,\n \"messages\": [";
    for (size_t i = 0; i < texts.size(); ++i) {
        // Numbers go up in twos, 1, 3, 5, so the export has gaps where the content file has none.
        const std::string id = std::to_string(i * 2 + 1);
        out += i ? ",\n" : "\n";
        out += "  {\n   \"id\": " + id +
               ",\n   \"type\": \"message\",\n"
               "   \"date\": \"2021-03-04T05:06:07\",\n   \"date_unixtime\": \"1614834367\",\n"
               "   \"from\": \"Анекдоты\",\n   \"from_id\": \"channel1001234567890\",\n   \"text\": ";
        const std::string& t = texts[i];
        // Tested before the list case because index 19 meets both conditions (19 % 4 is 3). Of
        // each 20 messages, 15 are plain strings, 4 are lists and 1 is empty; that one closes its
        // own object and its text is left out.
        if (i % 20 == 19) {
            out += "\"\",\n   \"text_entities\": []\n  }";
            continue;
        }
        if (i % 4 == 3) {
            // The middle byte may lie inside a character. Continuation bytes look like 10xxxxxx,
            // so the cut steps back to a lead byte: from 0x88 in the pair D1 88 to 0xD1. Otherwise
            // both parts would hold broken UTF-8.
            size_t cut = t.size() / 2;
            while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
            out += "[\n    ";
            appendQuoted(out, t.substr(0, cut));
            out += ",\n    {\n     \"type\": \"bold\",\n     \"text\": ";
            appendQuoted(out, t.substr(cut));
            out += "\n    }\n   ]";
        } else {
            appendQuoted(out, t);
        }
        // The whole text is repeated here as one entity, even when it was split above, so the
        // export carries each non-empty text twice.
        out += ",\n   \"text_entities\": [\n    {\n     \"type\": \"plain\",\n     \"text\": ";
        appendQuoted(out, t);
        out += "\n    }\n   ]\n  }";
    }
    out += texts.empty() ? "]\n}" : "\n ]\n}";
    return out;
}
