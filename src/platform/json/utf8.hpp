#pragma once
// UTF-8 helpers shared by the JSON reader and writer (internal to the JSON layer).
#include <cstddef>
#include <cstdint>
#include <string>

namespace json::utf8 {

// Length of the valid UTF-8 sequence starting at p (p < end, *p >= 0x80), or 0 when the byte
// at p does not start one: overlong forms, surrogates and code points above U+10FFFF are invalid.
inline size_t validSequence(const unsigned char* p, const unsigned char* end) {
    const unsigned char c = p[0];
    const size_t room = static_cast<size_t>(end - p);
    if (c >= 0xC2 && c <= 0xDF) {
        return room >= 2 && (p[1] & 0xC0) == 0x80 ? 2 : 0;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        if (room < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
        if (c == 0xE0 && p[1] < 0xA0) return 0;  // overlong
        if (c == 0xED && p[1] > 0x9F) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (room < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) {
            return 0;
        }
        if (c == 0xF0 && p[1] < 0x90) return 0;  // overlong
        if (c == 0xF4 && p[1] > 0x8F) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}

// Appends the UTF-8 form of code point `r` (which must not be a surrogate).
inline void append(std::string& out, char32_t r) {
    if (r < 0x80) {
        out.push_back(static_cast<char>(r));
    } else if (r < 0x800) {
        const char b[2] = {static_cast<char>(0xC0 | (r >> 6)), static_cast<char>(0x80 | (r & 0x3F))};
        out.append(b, 2);
    } else if (r < 0x10000) {
        const char b[3] = {static_cast<char>(0xE0 | (r >> 12)), static_cast<char>(0x80 | ((r >> 6) & 0x3F)),
                           static_cast<char>(0x80 | (r & 0x3F))};
        out.append(b, 3);
    } else {
        const char b[4] = {static_cast<char>(0xF0 | (r >> 18)), static_cast<char>(0x80 | ((r >> 12) & 0x3F)),
                           static_cast<char>(0x80 | ((r >> 6) & 0x3F)), static_cast<char>(0x80 | (r & 0x3F))};
        out.append(b, 4);
    }
}

inline constexpr char replacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Whether [p, end) is entirely valid UTF-8 (by the rules of validSequence). Uses SIMD where the
// processor has it: texts are mostly multi-byte letters, where a byte-at-a-time check is slow.
bool isValid(const unsigned char* p, const unsigned char* end);

// The implementations behind isValid, for tests: 0 byte by byte, 1 SSSE3, 2 AVX2. Returns
// isValid's answer when the processor lacks the one asked for; supported() tells which it has.
bool isValidUsing(int implementation, const unsigned char* p, const unsigned char* end);
bool supported(int implementation);

}  // namespace json::utf8
