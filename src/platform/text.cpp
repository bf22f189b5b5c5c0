#include "platform/text.hpp"

#include <charconv>
#include <cstring>

#include <utf8proc.h>

bool parseDecimal(std::string_view text, int64_t& out) {
    if (text.empty()) return false;
    bool negative = false;
    size_t i = 0;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        i = 1;
    }
    if (i == text.size()) return false;
    // Magnitude as unsigned so that the most negative value fits.
    uint64_t magnitude = 0;
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    for (; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < '0' || c > '9') return false;
        const uint64_t digit = c - '0';
        if (magnitude > (limit - digit) / 10) return false;
        magnitude = magnitude * 10 + digit;
    }
    out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

void appendDecimal(std::string& out, int64_t value) {
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec;
    out.append(buffer, end);
}

std::string decimal(int64_t value) {
    std::string out;
    appendDecimal(out, value);
    return out;
}

void appendReplaced(std::string& out, std::string_view text, std::string_view from, std::string_view to) {
    size_t start = 0;
    for (size_t hit = text.find(from); hit != std::string_view::npos; hit = text.find(from, start)) {
        out.append(text.data() + start, hit - start);
        out.append(to);
        start = hit + from.size();
    }
    out.append(text.data() + start, text.size() - start);
}

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size() + to.size());
    appendReplaced(out, text, from, to);
    return out;
}

namespace {

const char hexDigits[] = "0123456789abcdef";

void appendHex(std::string& out, uint32_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out.push_back(hexDigits[(value >> shift) & 0xF]);
}

// Letters, marks, numbers, punctuation, symbols and the ASCII blank; every other space,
// control, format, private-use, surrogate or unassigned code point is escaped.
bool isPrintable(char32_t rune) {
    if (rune == U' ') return true;
    const utf8proc_category_t category = utf8proc_category(static_cast<utf8proc_int32_t>(rune));
    return category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_SO;
}

// Decodes one well-formed UTF-8 sequence (no overlongs, no surrogates, at most U+10FFFF) at
// text[i], which is not ASCII. Returns its length, or 0 when the byte at i does not start one.
size_t decodeUTF8(std::string_view text, size_t i, char32_t& rune) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        rune = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        rune = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // overlong below U+0800
        if (lead == 0xED) high = 0x9F;  // surrogates U+D800..U+DFFF
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        rune = lead & 0x07;
        if (lead == 0xF0) low = 0x90;   // overlong below U+10000
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    if (text.size() - i < length) return 0;
    for (size_t k = 1; k < length; ++k) {
        const unsigned char c = byte(i + k);
        if (k == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF)) return 0;
        rune = (rune << 6) | (c & 0x3F);
    }
    return length;
}

void appendUTF8(std::string& out, char32_t rune) {
    if (rune < 0x80) {
        out.push_back(static_cast<char>(rune));
    } else if (rune < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (rune >> 6)));
        out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
    } else if (rune < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (rune >> 12)));
        out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (rune >> 18)));
        out.push_back(static_cast<char>(0x80 | ((rune >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
    }
}

// Appends one ASCII character, escaped as needed; `quoteChar` is the delimiter being used.
void appendASCII(std::string& out, unsigned char c, char quoteChar) {
    switch (c) {
        case '\a': out += "\\a"; return;
        case '\b': out += "\\b"; return;
        case '\f': out += "\\f"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        case '\v': out += "\\v"; return;
        case '\\': out += "\\\\"; return;
        default: break;
    }
    if (c == static_cast<unsigned char>(quoteChar)) {
        out.push_back('\\');
        out.push_back(quoteChar);
    } else if (c < 0x20 || c == 0x7F) {
        out += "\\x";
        appendHex(out, c, 2);
    } else {
        out.push_back(static_cast<char>(c));
    }
}

// Appends a decoded non-ASCII code point: unchanged when printable, else \uNNNN or \UNNNNNNNN.
void appendRune(std::string& out, char32_t rune) {
    if (isPrintable(rune)) {
        appendUTF8(out, rune);
    } else if (rune < 0x10000) {
        out += "\\u";
        appendHex(out, rune, 4);
    } else {
        out += "\\U";
        appendHex(out, rune, 8);
    }
}

}  // namespace

std::string quote(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + 2);
    out.push_back('"');
    size_t i = 0;
    while (i < bytes.size()) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            appendASCII(out, c, '"');
            ++i;
            continue;
        }
        char32_t rune;
        const size_t length = decodeUTF8(bytes, i, rune);
        if (length == 0) {
            out += "\\x";
            appendHex(out, c, 2);
            ++i;
            continue;
        }
        if (isPrintable(rune)) {
            out.append(bytes.data() + i, length);
        } else {
            appendRune(out, rune);
        }
        i += length;
    }
    out.push_back('"');
    return out;
}

std::string quoteRune(char32_t rune) {
    // A value that is no Unicode scalar value stands for the replacement character.
    if (rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) rune = 0xFFFD;
    std::string out = "'";
    if (rune < 0x80) {
        appendASCII(out, static_cast<unsigned char>(rune), '\'');
    } else {
        appendRune(out, rune);
    }
    out.push_back('\'');
    return out;
}

IntegerParse parseInteger(std::string_view text, int64_t& out) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const std::string_view body = text.substr(i);
    if (body.empty()) return IntegerParse::syntax;

    unsigned base = 10;
    size_t start = 0;         // where the digits (and separators) begin
    bool afterDigit = false;  // a prefix counts as a digit for the separator rule
    if (body[0] == '0' && body.size() >= 2) {
        const char letter = static_cast<char>(body[1] | 0x20);
        if (letter == 'x' || letter == 'b' || letter == 'o') {
            base = letter == 'x' ? 16 : letter == 'b' ? 2 : 8;
            start = 2;
            afterDigit = true;
            if (body.size() == 2) return IntegerParse::syntax;
        } else {
            base = 8;  // the leading zero is itself an octal digit
        }
    }

    uint64_t magnitude = 0;
    bool overflow = false;
    for (size_t k = start; k < body.size(); ++k) {
        const char c = body[k];
        if (c == '_') {
            if (!afterDigit) return IntegerParse::syntax;
            afterDigit = false;
            continue;
        }
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
            digit = static_cast<unsigned>((c | 0x20) - 'a' + 10);
        } else {
            return IntegerParse::syntax;
        }
        if (digit >= base) return IntegerParse::syntax;
        afterDigit = true;
        if (!overflow) {
            if (magnitude > (UINT64_MAX - digit) / base) {
                overflow = true;
            } else {
                magnitude = magnitude * base + digit;
            }
        }
    }
    if (!afterDigit) return IntegerParse::syntax;  // trailing separator

    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    if (overflow || magnitude > limit) return IntegerParse::range;
    out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return IntegerParse::ok;
}
