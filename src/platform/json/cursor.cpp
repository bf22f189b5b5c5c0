// The cursor walks bytes that checkSyntax has already validated, so it checks no grammar: it
// only finds the ends of tokens and decodes them.
#include "platform/json/cursor.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

#include "platform/json/utf8.hpp"
#include "platform/text.hpp"
#include "platform/threads.hpp"

namespace json {
namespace {

using scan::Byte;

// Appends [p, end) to out, each byte that is not part of valid UTF-8 replaced by U+FFFD.
// `known` says that the bytes are already known to be valid.
void appendValidUTF8(std::string& out, const Byte* p, const Byte* end, bool known) {
    if (known || utf8::isValid(p, end)) {
        out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(end - p));
        return;
    }
    while (p < end) {
        if (*p < 0x80) {
            out.push_back(static_cast<char>(*p++));
            continue;
        }
        char32_t rune;
        const size_t n = decodeUTF8(p, end, rune);
        if (n == 0) {
            out.append(replacementCharacter, 3);
            ++p;
        } else {
            out.append(reinterpret_cast<const char*>(p), n);
            p += n;
        }
    }
}

// The four hex digits at p (checked by the syntax pass) as a number.
char32_t hex4(const Byte* p) {
    return static_cast<char32_t>(hexDigitValue(p[0]) << 12 | hexDigitValue(p[1]) << 8 |
                                 hexDigitValue(p[2]) << 4 | hexDigitValue(p[3]));
}

// Decodes the \u escape whose four digits start at p into `rune`, with the low half of a
// surrogate pair when an escaped one follows: a lone surrogate becomes U+FFFD. Returns the
// position after what was used.
const Byte* escapedRune(const Byte* p, const Byte* end, char32_t& rune) {
    char32_t r = hex4(p);
    p += 4;
    if (r >= 0xD800 && r < 0xE000) {
        char32_t pair = 0xFFFD;
        if (r < 0xDC00 && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
            const char32_t low = hex4(p + 2);
            if (low >= 0xDC00 && low < 0xE000) {
                pair = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
                p += 6;
            }
        }
        r = pair;
    }
    rune = r;
    return p;
}

// The byte that the one-letter escape \e stands for ('"', '\\' and '/' for themselves).
Byte escapedByte(Byte e) {
    switch (e) {
        case 'b': return '\b';
        case 'f': return '\f';
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        default: return e;
    }
}

// Whether a number literal that the double conversion reported out of range is tiny (it
// underflows to zero) rather than huge: the sign of its decimal exponent once the digits are
// read as 0.ddd.
bool underflows(std::string_view token) {
    size_t i = token.empty() || token[0] != '-' ? 0 : 1;
    int64_t exponent = 0;
    bool significant = false;
    for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) {
        if (token[i] != '0') significant = true;
        if (significant) ++exponent;
    }
    if (i < token.size() && token[i] == '.') {
        for (++i; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) {
            if (significant) continue;
            if (token[i] != '0') {
                significant = true;
            } else {
                --exponent;
            }
        }
    }
    if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
        ++i;
        bool negative = false;
        if (token[i] == '+' || token[i] == '-') negative = token[i++] == '-';
        int64_t e = 0;
        for (; i < token.size(); ++i) e = std::min<int64_t>(e * 10 + (token[i] - '0'), int64_t{1} << 40);
        exponent += negative ? -e : e;
    }
    return exponent <= 0;
}

// Object members are kept sorted by key bytes; of a repeated key the later value wins.
void finishObject(Object& object) {
    auto less = [](const Member& a, const Member& b) { return a.key < b.key; };
    bool strictlySorted = true;
    for (size_t i = 1; i < object.size() && strictlySorted; ++i) {
        strictlySorted = object[i - 1].key < object[i].key;
    }
    if (strictlySorted) return;
    std::stable_sort(object.begin(), object.end(), less);
    size_t kept = 0;
    for (size_t i = 0; i < object.size(); ++i) {
        if (i + 1 < object.size() && object[i + 1].key == object[i].key) continue;
        if (kept != i) object[kept] = std::move(object[i]);
        ++kept;
    }
    object.erase(object.begin() + static_cast<ptrdiff_t>(kept), object.end());
}

}  // namespace

bool isValidUTF8(std::string_view bytes) {
    const Byte* begin = reinterpret_cast<const Byte*>(bytes.data());
    return utf8::isValid(begin, begin + bytes.size());
}

MaybeError openDocument(std::string_view bytes, Document& document, UTF8Check check) {
    // Outside strings valid JSON is ASCII, so a valid whole means every string is valid: one
    // vector pass over the input saves a check per string. A large input is checked in parts on
    // every CPU, UTF-8 with the syntax; a medium one has its UTF-8 checked on a second thread.
    // Checked per string, the document's UTF-8 is taken for unknown.
    document.bytes = bytes;
    document.facts = SyntaxFacts{};
    document.validUTF8 = false;
    document.writable = nullptr;
    const Byte* begin = reinterpret_cast<const Byte*>(bytes.data());
    auto checkUTF8 = [&] { document.validUTF8 = utf8::isValid(begin, begin + bytes.size()); };
    const size_t cpus = bytes.size() >= (size_t{1} << 20) ? usableCPUs() : 1;
    const PartsOptions parts{.mostParts = cpus, .checkUTF8 = check == UTF8Check::whole};
    if (cpus > 1 && bytes.size() >= 2 * parts.leastPartBytes) {
        return checkSyntaxInParts(bytes, &document.facts, document.validUTF8, parts);
    }
    if (check == UTF8Check::perString) return checkSyntax(bytes, &document.facts);
    MaybeError fault;
    if (cpus > 1) {
        runTasks(2, [&](size_t task) {
            if (task == 0) {
                fault = checkSyntax(bytes, &document.facts);
            } else {
                checkUTF8();
            }
        });
    } else {
        fault = checkSyntax(bytes, &document.facts);
        if (!fault) checkUTF8();
    }
    return fault;
}

const char* kindName(unsigned char first) {
    switch (first) {
        case '"': return "string";
        case '{': return "object";
        case '[': return "array";
        case 't':
        case 'f': return "bool";
        default: return "number";
    }
}

bool parseInteger(std::string_view token, int64_t& out) {
    // The syntax pass already refused a plus sign; fractions and exponents fail the digit test.
    return !token.empty() && token[0] != '+' && parseDecimal(token, out);
}

void Cursor::string(std::string& out) {
    out.clear();
    ++p_;
    bool sized = false;
    for (;;) {
        const Byte* start = p_;
        p_ = scan::findQuoteOrBackslash(p_, end_);
        if (!sized && *p_ == '\\') {
            // Escapes follow: size the string once for the whole literal (escapes only shrink).
            const Byte* close = p_;
            while (*(close = scan::findQuoteOrBackslash(close, end_)) != '"') close += 2;
            out.reserve(static_cast<size_t>(close - start));
            sized = true;
        }
        appendValidUTF8(out, start, p_, validUTF8_);
        if (*p_ == '"') {
            ++p_;
            return;
        }
        const Byte e = p_[1];
        p_ += 2;
        if (e == 'u') {
            char32_t rune;
            p_ = escapedRune(p_, end_, rune);
            appendUTF8(out, rune);
        } else {
            out.push_back(static_cast<char>(escapedByte(e)));
        }
    }
}

bool Cursor::stringInPlace(std::string_view& out) {
    if (writable_ == nullptr) return false;
    const Byte* const start = p_ + 1;
    const Byte* r = scan::findQuoteOrBackslash(start, end_);
    if (*r == '"') {
        // No escape: the literal's bytes are the string as they are.
        if (!validUTF8_ && !utf8::isValid(start, r)) return false;
        out = {reinterpret_cast<const char*>(start), static_cast<size_t>(r - start)};
        p_ = r + 1;
        return true;
    }
    if (offset() < leaveBefore_) return false;
    if (!validUTF8_) {
        // Escapes are ASCII, so the literal is valid as a whole exactly when every run of bytes
        // between its escapes is.
        const Byte* close = r;
        while (*(close = scan::findQuoteOrBackslash(close, end_)) != '"') close += 2;
        if (!utf8::isValid(start, close)) return false;
    }
    // Each escape is shorter than what it stands for, so the writing stays behind the reading.
    Byte* const first = writable_ + (start - begin_);
    Byte* w = writable_ + (r - begin_);
    for (;;) {
        const Byte e = r[1];
        r += 2;
        if (e == 'u') {
            char32_t rune;
            r = escapedRune(r, end_, rune);
            w += encodeUTF8(rune, reinterpret_cast<char*>(w));
        } else {
            *w++ = escapedByte(e);
        }
        const Byte* next = scan::findQuoteOrBackslash(r, end_);
        std::memmove(w, r, static_cast<size_t>(next - r));
        w += next - r;
        r = next;
        if (*r == '"') break;
    }
    out = {reinterpret_cast<const char*>(first), static_cast<size_t>(w - first)};
    p_ = r + 1;
    return true;
}

// At '"'; leaves the cursor past the closing quote.
void Cursor::skipString() { (void)skipPlainString(); }

bool Cursor::skipPlainString() {
    ++p_;
    bool plain = true;
    for (;;) {
        p_ = scan::findQuoteOrBackslash(p_, end_);
        if (*p_ == '"') {
            ++p_;
            return plain;
        }
        plain = false;
        p_ += 2;
    }
}

void Cursor::skip() {
    skipSpace();
    Byte c = *p_;
    if (c == '"') return skipString();
    if (c != '{' && c != '[') {
        while (p_ < end_ && !isDelimiter(*p_)) ++p_;
        return;
    }
    size_t depth = 0;
    for (;;) {
        c = *p_;
        if (c == '"') {
            skipString();
            continue;
        }
        ++p_;
        if (c == '{' || c == '[') {
            ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
            return;
        }
    }
}

bool Cursor::number(double& out, std::string_view& token) {
    token = numberToken();
    const auto result = std::from_chars(token.data(), token.data() + token.size(), out);
    if (result.ec == std::errc()) return true;
    if (underflows(token)) {
        out = token[0] == '-' ? -0.0 : 0.0;
        return true;
    }
    return false;
}

Value Cursor::scalar(bool& ok, std::string_view& badNumber) {
    switch (*p_) {
        case '"': {
            Value v{std::string()};
            string(std::get<std::string>(v.data));
            return v;
        }
        case 't': p_ += 4; return Value(true);
        case 'f': p_ += 5; return Value(false);
        case 'n': p_ += 4; return Value();
        default: {
            double d;
            std::string_view token;
            if (number(d, token)) return Value(d);
            if (ok) badNumber = token;
            ok = false;
            return Value();
        }
    }
}

bool Cursor::value(Value& target, std::string_view& badNumber) {
    const Byte c = peek();
    if (c == '"') {
        // The usual text: decoded in place of what the target held.
        string(target.data.emplace<std::string>());
        return true;
    }
    if (c == '{' || c == '[') return compound(target, badNumber);
    bool ok = true;
    target = scalar(ok, badNumber);
    return ok;
}

// A list or object, built without recursion. Each open container is the last element of its
// parent, and a parent does not change while a child is open, so the pointers to the open ones
// stay valid.
bool Cursor::compound(Value& target, std::string_view& badNumber) {
    Value root;
    std::vector<Value*> open;
    bool haveKey = false;
    bool ok = true;
    auto place = [&](Value&& v) -> Value* {
        if (open.empty()) {
            root = std::move(v);
            return &root;
        }
        Value* parent = open.back();
        if (auto* list = std::get_if<Array>(&parent->data)) {
            list->push_back(std::move(v));
            return &list->back();
        }
        auto& object = std::get<Object>(parent->data);
        object.push_back(Member{std::move(key_), std::move(v)});
        return &object.back().value;
    };
    do {
        const Byte c = peek();
        if (c == ',' || c == '}' || c == ']') {
            ++p_;
            if (c == '}') finishObject(std::get<Object>(open.back()->data));
            if (c != ',') open.pop_back();
        } else if (!haveKey && !open.empty() && std::holds_alternative<Object>(open.back()->data)) {
            key_ = key();
            haveKey = true;
        } else if (c == '{' || c == '[') {
            haveKey = false;
            open.push_back(place(c == '{' ? Value(Object{}) : Value(Array{})));
            ++p_;
        } else {
            haveKey = false;
            place(scalar(ok, badNumber));
        }
    } while (!open.empty());
    target = std::move(root);
    return ok;
}

}  // namespace json
