#include "platform/text.hpp"

#include <charconv>
#include <cstring>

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

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    size_t start = 0;
    size_t hit = text.find(from);
    if (hit == std::string_view::npos) return std::string(text);
    out.reserve(text.size() + to.size());
    while (hit != std::string_view::npos) {
        out.append(text.data() + start, hit - start);
        out.append(to);
        start = hit + from.size();
        hit = text.find(from, start);
    }
    out.append(text.data() + start, text.size() - start);
    return out;
}
