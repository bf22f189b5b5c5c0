/*
 * Turns text into numbers and durations and back, writes UTF-8, and builds quoted forms for
 * messages. parseDecimal and parseSeconds both rest on parseDigits for their whole digits, while
 * parseInteger runs its own loop because the base varies and it tells bad syntax from a number out
 * of range. quote walks bytes and quoteRune takes one code point, and both hand over to the same
 * ASCII and non-ASCII escaping helpers. The append functions add to the caller's string without
 * clearing it, and no mutable state is kept between calls.
 */
#include "platform/text.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <utf8proc.h>

std::optional<uint64_t> parseDigits(std::string_view text) {
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, so value never wraps. With value 1844674407370955161 a next
        // digit of 5 gives exactly UINT64_MAX and passes; a 6 lowers the quotient to
        // 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

bool parseDecimal(std::string_view text, int64_t& out) {
    const bool negative = !text.empty() && text[0] == '-';
    // Strips one sign at most: "+-5" leaves "-5", which parseDigits refuses, and a lone "-" leaves
    // nothing, which it refuses too.
    if (!text.empty() && (text[0] == '+' || negative)) text.remove_prefix(1);
    // Magnitude as unsigned so that the most negative value fits.
    const std::optional<uint64_t> magnitude = parseDigits(text);
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    if (!magnitude || *magnitude > limit) return false;
    // Negating while still unsigned wraps without overflow, so a magnitude of 2^63 becomes
    // INT64_MIN. On failure out keeps its earlier value.
    out = negative ? static_cast<int64_t>(0 - *magnitude) : static_cast<int64_t>(*magnitude);
    return true;
}

std::optional<std::chrono::milliseconds> parseSeconds(std::string_view text) {
    constexpr uint64_t maxSeconds = 86400;
    const size_t point = text.find('.');
    // Without a point, substr takes the length npos and yields the whole text.
    const std::string_view wholeText = text.substr(0, point);
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    // Either side of the point may be missing, but not both: "" and "." are refused here.
    if (wholeText.empty() && fraction.empty()) return std::nullopt;
    uint64_t whole = 0;
    if (!wholeText.empty()) {
        const std::optional<uint64_t> seconds = parseDigits(wholeText);
        if (!seconds || *seconds > maxSeconds) return std::nullopt;
        whole = *seconds;
    }
    int64_t millis = 0;
    for (size_t k = 0; k < fraction.size(); ++k) {
        const char c = fraction[k];
        if (c < '0' || c > '9') return std::nullopt;
        // Digits past the third are still checked but not counted, so "2.5009" is 2500 ms and
        // "2.500x" is refused.
        if (k < 3) millis = millis * 10 + (c - '0');
    }
    // Scales a short fraction to thousandths: "2.5" leaves 5 after the loop, which becomes 500,
    // for 2500 ms in all.
    for (size_t k = fraction.size(); k < 3; ++k) millis *= 10;
    // The maximum is inclusive, so it admits no fraction. The test sees the truncated value:
    // "86400.0009" passes, "86400.001" does not.
    if (whole == maxSeconds && millis > 0) return std::nullopt;
    return std::chrono::milliseconds(static_cast<int64_t>(whole) * 1000 + millis);
}

void appendDecimal(std::string& out, int64_t value) {
    // The longest value, INT64_MIN, takes 20 characters, so the conversion cannot run out of room
    // and ec needs no check.
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec;
    out.append(buffer, end);
}

std::string_view countLine(char* room, std::string_view before, uint64_t count, std::string_view after) {
    char* const end = room + countLineBytes;
    char* at = room;
    auto put = [&](std::string_view bytes) {
        // Clamps each piece to the space left; once room is full, later pieces copy nothing. The
        // result is a view into room without a terminating zero, so it lives only as long as room
        // does.
        const size_t n = std::min(bytes.size(), static_cast<size_t>(end - at));
        std::memcpy(at, bytes.data(), n);
        at += n;
    };
    put(before);
    char digits[24];
    put(std::string_view(
        digits, static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, count).ptr - digits)));
    put(after);
    return std::string_view(room, static_cast<size_t>(at - room));
}

std::string decimal(int64_t value) {
    std::string out;
    appendDecimal(out, value);
    return out;
}

void appendReplaced(std::string& out, std::string_view text, std::string_view from, std::string_view to) {
    size_t start = 0;
    // The search resumes behind the match in the source, so "aaa" with "aa" replaced by "b" gives
    // "ba". An empty `from` would match at start forever.
    for (size_t hit = text.find(from); hit != std::string_view::npos; hit = text.find(from, start)) {
        out.append(text.data() + start, hit - start);
        out.append(to);
        start = hit + from.size();
    }
    out.append(text.data() + start, text.size() - start);
}

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    // Only a first guess: several matches with a longer `to` make the string grow further.
    out.reserve(text.size() + to.size());
    appendReplaced(out, text, from, to);
    return out;
}

size_t encodeUTF8(char32_t rune, char* out) {
    if (rune < 0x80) {
        out[0] = static_cast<char>(rune);
        return 1;
    }
    size_t length;
    if (rune < 0x800) {
        out[0] = static_cast<char>(0xC0 | (rune >> 6));
        length = 2;
    } else if (rune < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (rune >> 12));
        length = 3;
    } else {
        out[0] = static_cast<char>(0xF0 | (rune >> 18));
        length = 4;
    }
    for (size_t k = 1; k < length; ++k) {
        // Each following byte carries six bits, highest first. U+20AC has the lead 0xE2, then 0x82
        // (shift 6) and 0xAC (shift 0).
        out[k] = static_cast<char>(0x80 | ((rune >> (6 * (length - 1 - k))) & 0x3F));
    }
    return length;
}

void appendUTF8(std::string& out, char32_t rune) {
    if (rune < 0x80) {
        out.push_back(static_cast<char>(rune));
        return;
    }
    char bytes[4];
    out.append(bytes, encodeUTF8(rune, bytes));
}

namespace {

const char hexDigits[] = "0123456789abcdef";

// Writes exactly `digits` digits, highest first, zero-padded; higher bits of value would be
// dropped.
void appendHex(std::string& out, uint32_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out.push_back(hexDigits[(value >> shift) & 0xF]);
}

// Letters, marks, numbers, punctuation, symbols and the ASCII blank; every other space,
// control, format, private-use, surrogate or unassigned code point is escaped.
bool isPrintable(char32_t rune) {
    if (rune == U' ') return true;
    const utf8proc_category_t category = utf8proc_category(static_cast<utf8proc_int32_t>(rune));
    // Relies on the order of utf8proc's enum: unassigned comes before LU, while separators,
    // controls and private use come after SO.
    return category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_SO;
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
    // Only the delimiter in use is escaped, so an apostrophe stays bare inside double quotes.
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
        const auto* at = reinterpret_cast<const unsigned char*>(bytes.data()) + i;
        const size_t length = decodeUTF8(at, at + (bytes.size() - i), rune);
        if (length == 0) {
            out += "\\x";
            appendHex(out, c, 2);
            // Moves on by one byte only, so decoding restarts at the next: E2 82 followed by "A"
            // gives \xe2\x82A.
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
        // Setting bit 0x20 folds capitals, so "0X" works like "0x".
        const char letter = static_cast<char>(body[1] | 0x20);
        if (letter == 'x' || letter == 'b' || letter == 'o') {
            base = letter == 'x' ? 16 : letter == 'b' ? 2 : 8;
            start = 2;
            afterDigit = true;
            if (body.size() == 2) return IntegerParse::syntax;
        } else {
            // start stays 0, so the zero is read by the loop: "010" is 8, "0_7" is 7, and "08" is
            // a syntax error.
            base = 8;  // the leading zero is itself an octal digit
        }
    }

    uint64_t magnitude = 0;
    bool overflow = false;
    for (size_t k = start; k < body.size(); ++k) {
        const char c = body[k];
        if (c == '_') {
            // Refuses a leading or doubled underscore, as in "_1" and "1__2", while "0x_1" passes.
            if (!afterDigit) return IntegerParse::syntax;
            afterDigit = false;
            continue;
        }
        const int value = hexDigitValue(static_cast<unsigned char>(c));
        if (value < 0 || static_cast<unsigned>(value) >= base) return IntegerParse::syntax;
        const unsigned digit = static_cast<unsigned>(value);
        afterDigit = true;
        // After an overflow the scan goes on without adding up, so a bad character further on
        // still yields syntax rather than range.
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
    // 9223372036854775808 is in range only with a minus sign. out is written on ok alone.
    if (overflow || magnitude > limit) return IntegerParse::range;
    out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return IntegerParse::ok;
}
