#pragma once
// Byte classes and ASCII case rules shared by the request reader, the router and the response.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace http::ascii {

constexpr unsigned char toLower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// True when `a` and `b` are equal except for the case of ASCII letters.
constexpr bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (toLower(static_cast<unsigned char>(a[i])) != toLower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// A byte class: the ASCII letters and digits, and the bytes of `others`.
constexpr std::array<bool, 256> alphanumericsAnd(std::string_view others) {
    std::array<bool, 256> table{};
    for (int c = '0'; c <= '9'; ++c) table[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
    for (char c : others) table[static_cast<unsigned char>(c)] = true;
    return table;
}

inline constexpr std::array<bool, 256> tokenTable = alphanumericsAnd("!#$%&'*+-.^_`|~");

// A byte allowed in a token (method, header field name, transfer coding).
constexpr bool isTokenChar(unsigned char c) { return tokenTable[c]; }

constexpr bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!isTokenChar(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// Control bytes: 0x00-0x1F and DEL.
constexpr bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// True when `s` holds a control byte (HTAB excepted when `tabAllowed`). Eight bytes at a time:
// a word is looked at byte by byte only when it holds a byte below 0x20 or a DEL.
inline bool hasControl(std::string_view s, bool tabAllowed) {
    constexpr uint64_t ones = 0x0101010101010101ull;
    constexpr uint64_t highs = 0x8080808080808080ull;
    const char* p = s.data();
    size_t n = s.size();
    auto byteCheck = [tabAllowed](const char* q, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            unsigned char c = static_cast<unsigned char>(q[i]);
            if (isControl(c) && !(tabAllowed && c == '\t')) return true;
        }
        return false;
    };
    while (n >= 8) {
        uint64_t x;
        std::memcpy(&x, p, 8);
        uint64_t below = (x - ones * 0x20) & ~x & highs;
        uint64_t del = x ^ (ones * 0x7f);
        del = (del - ones) & ~del & highs;
        if ((below | del) != 0 && byteCheck(p, 8)) return true;
        p += 8;
        n -= 8;
    }
    return byteCheck(p, n);
}

constexpr bool isBlank(char c) { return c == ' ' || c == '\t'; }

// `s` without the blanks and tabs at either end.
constexpr std::string_view trimBlanks(std::string_view s) {
    size_t begin = 0;
    size_t end = s.size();
    while (begin < end && isBlank(s[begin])) ++begin;
    while (end > begin && isBlank(s[end - 1])) --end;
    return s.substr(begin, end - begin);
}

// True when the comma-separated list `list` holds `token` (blanks around elements ignored,
// ASCII case ignored).
constexpr bool listHasToken(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        size_t comma = list.find(',');
        std::string_view element = trimBlanks(list.substr(0, comma));
        if (equalsIgnoreCase(element, token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace http::ascii
