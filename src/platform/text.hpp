#pragma once
// Text helpers: UTF-8 and hex digits, quoting for messages, the number syntaxes, replace-all.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The value of the hex digit `c` (0-9, a-f, A-F), or -1 when it is none.
inline int hexDigitValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    const unsigned char letter = c | 0x20;
    if (letter >= 'a' && letter <= 'f') return letter - 'a' + 10;
    return -1;
}

// Decodes the well-formed UTF-8 sequence at p (p < end, *p >= 0x80) into `rune`: returns its
// length, or 0 when the byte at p starts none (overlong forms, surrogates and code points above
// U+10FFFF are not well formed).
inline size_t decodeUTF8(const unsigned char* p, const unsigned char* end, char32_t& rune) {
    const unsigned char lead = p[0];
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
    if (static_cast<size_t>(end - p) < length) return 0;
    for (size_t k = 1; k < length; ++k) {
        const unsigned char c = p[k];
        if (k == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF)) return 0;
        rune = (rune << 6) | (c & 0x3F);
    }
    return length;
}

// Writes the UTF-8 form of `rune`, a Unicode scalar value (not a surrogate), at `out`, which has
// room for 4 bytes; returns its length.
size_t encodeUTF8(char32_t rune, char* out);

// Appends the UTF-8 form of `rune`, a Unicode scalar value (not a surrogate).
void appendUTF8(std::string& out, char32_t rune);

// U+FFFD, the replacement character, in UTF-8.
inline constexpr char replacementCharacter[] = "\xEF\xBF\xBD";

// The double-quoted form used in option messages: backslash before " and \, escapes for control
// characters (\a \b \f \n \r \t \v, else \xNN), \xNN for each byte that is not valid UTF-8,
// \uNNNN / \UNNNNNNNN for other non-printable characters; printable characters stay as they are.
std::string quote(std::string_view bytes);

// The same quoting for one character between single quotes ('\'' for the quote itself).
std::string quoteRune(char32_t rune);

enum class IntegerParse { ok, syntax, range };

// The option integer syntax: sign, 0x/0b/0o/0 prefixes, single underscores between digits,
// signed 64-bit range.
IntegerParse parseInteger(std::string_view text, int64_t& out);

// Digits alone: one or more ASCII digits (leading zeros allowed), no sign, no blank, nothing
// else, within 64 bits. Nullopt for anything else.
std::optional<uint64_t> parseDigits(std::string_view text);

// A plain decimal: optional single + or -, then digits as parseDigits reads them, within the
// signed 64-bit range.
bool parseDecimal(std::string_view text, int64_t& out);

// A duration in seconds: digits with an optional fraction ("10", "2.5", "0", ".5", "3."), at most
// 86400, to the millisecond (further fraction digits are dropped). Nullopt for anything else.
std::optional<std::chrono::milliseconds> parseSeconds(std::string_view text);

// Appends value in decimal (a leading "-" when negative).
void appendDecimal(std::string& out, int64_t value);
std::string decimal(int64_t value);

// The longest line that countLine makes.
inline constexpr size_t countLineBytes = 128;

// `before`, `count` in decimal and `after`, made in `room` (countLineBytes long) without asking
// for memory: for the report lines of threads that must not end the process when none is left.
// Whatever does not fit is left out.
std::string_view countLine(char* room, std::string_view before, uint64_t count, std::string_view after);

// Every occurrence of `from` replaced by `to`, scanning left to right without overlaps;
// the inserted text is not scanned again. `from` must not be empty.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to);

// The same replacement, appended to `out`.
void appendReplaced(std::string& out, std::string_view text, std::string_view from, std::string_view to);
