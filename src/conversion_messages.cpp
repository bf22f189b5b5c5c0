#include "conversion_messages.hpp"

#include <algorithm>
#include <charconv>

#include "channel_format.hpp"
#include "platform/json/writer.hpp"
#include "platform/text.hpp"

namespace {

using Byte = unsigned char;

bool isNumberStart(Byte c) { return c == '-' || (c >= '0' && c <= '9'); }

// A number token that reads as a double without leaving its range either way.
bool fitsDouble(std::string_view token) {
    double value;
    return std::from_chars(token.data(), token.data() + token.size(), value).ec == std::errc();
}

// Steps past the value at the cursor; false when it holds a number that does not fit a double.
bool skipChecked(json::Cursor& c) {
    std::vector<bool> inObject;  // for each level entered: an object (else a list)
    for (;;) {
        const Byte b = c.peek();
        if (b == '{' || b == '[') {
            if (c.enter()) {
                inObject.push_back(b == '{');
                if (b == '{') c.key();
                continue;
            }
        } else if (isNumberStart(b)) {
            if (!fitsDouble(c.numberToken())) return false;
        } else {
            c.skip();
        }
        // After a value: the levels that end here.
        for (;;) {
            if (inObject.empty()) return true;
            if (c.next()) {
                if (inObject.back()) c.key();
                break;
            }
            inObject.pop_back();
        }
    }
}

// Whether the numbers of a value are still to be checked against the double range (on the first
// pass over the list) or are known to fit (on the writing pass).
enum class Numbers { check, known };

// Steps past the value at the cursor; false when its numbers are checked and one does not fit.
bool skipValue(json::Cursor& c, Numbers numbers) {
    if (numbers == Numbers::check) return skipChecked(c);
    c.skip();
    return true;
}

// Where the words of a fragment are in the export: a JSON string of `length` bytes at `at`, quotes
// included; `plain` when it holds no escape.
struct Words {
    size_t at = 0;
    size_t length = 0;
    bool plain = false;
};

// The string at the cursor, stepped past.
Words readWords(json::Cursor& c) {
    Words words;
    words.at = c.offset();
    words.plain = c.skipPlainString();
    words.length = c.offset() - words.at;
    return words;
}

// A formatted run at the cursor (an object part of a list text), stepped past: `words` are the
// later "text" member's string (length 0 when the later "text" holds no string or there is none).
// False when it holds a number that does not fit a double.
bool readRun(json::Cursor& c, Words& words, Numbers numbers) {
    words.length = 0;
    if (!c.enter()) return true;
    do {
        const bool text = c.key() == fragmentTextKey;
        if (text) words.length = 0;
        if (text && c.peek() == '"') {
            words = readWords(c);
        } else if (!skipValue(c, numbers)) {
            return false;
        }
    } while (c.next());
    return true;
}

// The part of a list text at the cursor, stepped past: what it gives the joined text, and where
// its words are. False when it holds a number that does not fit a double.
bool readFragment(json::Cursor& c, Fragment& fragment, Words& words, Numbers numbers) {
    const Byte b = c.peek();
    fragment = Fragment::skipped;
    words.length = 0;
    if (b == '"') {
        words = readWords(c);
        if (words.length > 2) fragment = Fragment::plain;
        return true;
    }
    if (b == '{') {
        if (!readRun(c, words, numbers)) return false;
        if (words.length > 2) fragment = Fragment::formatted;
        return true;
    }
    return skipValue(c, numbers);
}

// A string text [at, end) of the export, quotes included, over what the entry held; `plain` when
// it holds no escape.
void takeStringText(Entry& entry, size_t at, size_t end, bool plain, bool& empty) {
    entry.text = at;
    entry.length = end - at;
    entry.plain = plain;
    entry.form = Form::string;
    empty = entry.length == 2;
}

// A message's text at the cursor, over what the entry held. `empty`: it is the empty string.
bool readText(json::Cursor& c, Entry& entry, bool& empty) {
    const Byte b = c.peek();
    entry.text = c.offset();
    entry.length = 0;
    entry.form = Form::asItWas;
    empty = false;
    switch (b) {
        case '"': {
            const bool plain = c.skipPlainString();
            takeStringText(entry, entry.text, c.offset(), plain, empty);
            return true;
        }
        case 'n':
            c.skip();
            entry.text = noText;
            return true;
        case '[':
            if (c.enter()) {
                do {
                    Fragment fragment;
                    Words words;
                    if (!readFragment(c, fragment, words, Numbers::check)) return false;
                    if (fragment != Fragment::skipped) entry.form = Form::parts;
                } while (c.next());
            }
            entry.length = c.offset() - entry.text;
            return true;
        case '{': return skipChecked(c);
        case 't':
        case 'f': c.skip(); return true;
        default: return fitsDouble(c.numberToken());
    }
}

}  // namespace

// A message number at the cursor over `field`; false for anything but an integer or null.
bool readID(json::Cursor& c, int64_t& field) {
    const Byte b = c.peek();
    if (isNumberStart(b)) return json::parseInteger(c.numberToken(), field);
    if (b != 'n') return false;
    c.skip();
    return true;
}

bool readChannelField(json::Cursor& c, int key, std::string& name, int64_t& id) {
    if (key == channelID) return readID(c, id);
    const Byte b = c.peek();
    if (b == '"') {
        c.string(name);
    } else if (b == 'n') {
        c.skip();
    } else {
        return false;
    }
    return true;
}

void appendHead(std::string& out, std::string_view name, int64_t id) {
    out.append("{\n  \"name\": ");
    json::appendString(out, name);
    out.append(",\n  \"id\": ");
    appendDecimal(out, id);
    out.append(",\n  \"messages\": [");
}

namespace {

// A message read from the list, kept unless its text is the empty string.
void keepEntry(Part& part, const Entry& entry, bool empty) {
    if (empty) return;
    if (entry.form != Form::asItWas || entry.text != noText) part.textBytes += entry.length;
    part.entries.push_back(entry);
}

}  // namespace

// One element of the list at the cursor: an object read as a message, or null (a message
// numbered 0 without text). False for anything the general way is left to handle.
bool readElement(json::Cursor& c, Part& part) {
    Entry entry;
    bool empty = false;
    const Byte first = c.peek();
    if (first == 'n') {
        c.skip();
        part.entries.push_back(entry);
        return true;
    }
    if (first != '{') return false;
    if (c.enter()) {
        do {
            const KeyMatch key = matchKey(c.key(), messageKeys);
            if (key.index >= 0 && !key.exact) return false;
            switch (key.index) {
                case messageID:
                    if (!readID(c, entry.id)) return false;
                    break;
                case messageText:
                    if (!readText(c, entry, empty)) return false;
                    break;
                default: c.skip(); break;
            }
        } while (c.next());
    }
    keepEntry(part, entry, empty);
    return true;
}

// An element read from the places the syntax pass noted in it, as readElement would read it
// whole: an object without a key that asks for a closer look.
bool readNotedElement(json::Cursor& c, const json::ElementNotes::Element& element, Part& part) {
    Entry entry;
    bool empty = false;
    if (element.values[messageID] != json::ElementNotes::none) {
        c.seek(element.values[messageID]);
        if (!readID(c, entry.id)) return false;
    }
    if (element.stringEnds[messageText] != json::ElementNotes::none) {
        // A string text, whose end the syntax pass found.
        takeStringText(entry, element.values[messageText], element.stringEnds[messageText],
                       !element.escaped[messageText], empty);
    } else if (element.values[messageText] != json::ElementNotes::none) {
        c.seek(element.values[messageText]);
        if (!readText(c, entry, empty)) return false;
    }
    keepEntry(part, entry, empty);
    return true;
}

namespace {

// The contents of the string `words`, escaped for writing, without its quotes; taken from the
// export as they stand where the string is valid UTF-8 and holds no escapes but those the writer
// writes the same way, else decoded first.
void appendStringBody(std::string& out, json::Cursor& c, const json::Document& document, const Words& words,
                      std::string& scratch) {
    const std::string_view literal = document.bytes.substr(words.at + 1, words.length - 2);
    if (document.validUTF8 || json::isValidUTF8(literal)) {
        if (words.plain) return json::appendValidStringBody(out, literal);
        if (json::appendLiteralBody(out, literal)) return;
    }
    c.seek(words.at);
    c.string(scratch);
    json::appendValidStringBody(out, scratch);
}

// The texts lie scattered through an export far larger than the cache, each read again only
// here: the text of the message prefetchAhead places on is asked into the cache (its first
// prefetchMost bytes), so that the search for what must be escaped no longer waits on memory.
constexpr size_t prefetchAhead = 8;
constexpr size_t prefetchMost = 4096;

}  // namespace

// The part's messages [slice.from, slice.to) as the general writer puts them inside the
// "messages" list, appended to `out`.
void appendSlice(const json::Document& document, const Part& part, const Slice& slice, std::string& out) {
    const size_t end = slice.to;
    const size_t count = end - slice.from;
    const size_t share = part.textBytes / std::max<size_t>(part.entries.size(), 1) * count;
    out.reserve(out.size() + share + share / 8 + 48 * count + 4096);
    json::Cursor c(document);
    std::string scratch;
    int64_t number = slice.firstNumber;
    bool first = slice.firstInList;
    const char* bytes = document.bytes.data();
    for (size_t e = slice.from; e < end; ++e) {
        const Entry& entry = part.entries[e];
        if (e + prefetchAhead < end) {
            const Entry& later = part.entries[e + prefetchAhead];
            if (later.text != noText) {
                const size_t lines = std::min<size_t>(later.length, prefetchMost) / 64 + 1;
                for (size_t l = 0; l < lines; ++l) __builtin_prefetch(bytes + later.text + 64 * l);
            }
        }
        out.append(first ? "\n    {\n      \"id\": " : ",\n    {\n      \"id\": ");
        first = false;
        appendDecimal(out, entry.form == Form::asItWas ? entry.id : number++);
        out.append(",\n      \"text\": ");
        switch (entry.form) {
            case Form::string:
                out.push_back('"');
                appendStringBody(out, c, document, {entry.text, entry.length, entry.plain}, scratch);
                out.push_back('"');
                break;
            case Form::parts: {
                // The fragments' words joined; escaping goes character by character, so the
                // fragments are escaped one by one.
                out.push_back('"');
                Fragment before = Fragment::skipped;
                c.seek(entry.text);
                c.enter();
                do {
                    Fragment fragment;
                    Words words;
                    (void)readFragment(c, fragment, words, Numbers::known);
                    if (fragment == Fragment::skipped) continue;
                    if (blankBetween(before, fragment)) out.push_back(' ');
                    before = fragment;
                    json::Cursor partCursor(c);
                    appendStringBody(out, partCursor, document, words, scratch);
                } while (c.next());
                out.push_back('"');
                break;
            }
            case Form::asItWas:
                if (entry.text == noText) {
                    out.append("null");
                } else {
                    // Every number in it was found to fit a double, so writing cannot fail.
                    json::Value value;
                    std::string_view badNumber;
                    c.seek(entry.text);
                    c.value(value, badNumber);
                    json::Writer writer(out, 3);
                    (void)writer.value(value);
                }
                break;
        }
        out.append("\n    }");
    }
}
