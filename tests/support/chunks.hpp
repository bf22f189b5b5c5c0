#pragma once
// Chunked request bodies for the tests of the chunked reader and of the server's discard limit.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>

// `count` chunks of `size` data bytes each, with `extension` behind every size line.
inline std::string chunks(size_t count, size_t size, const std::string& extension = "") {
    char line[32];
    std::snprintf(line, sizeof line, "%zx", size);
    const std::string one = line + extension + "\r\n" + std::string(size, 'd') + "\r\n";
    std::string out;
    out.reserve(count * one.size());
    for (size_t i = 0; i < count; ++i) out += one;
    return out;
}

// A whole chunked body of `dataBytes` data bytes in chunks of 8 KiB, the last chunk included.
inline std::string chunkedBody(size_t dataBytes) {
    std::string out;
    for (size_t left = dataBytes; left > 0;) {
        const size_t n = std::min<size_t>(8192, left);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        out.append(size).append(n, 'c').append("\r\n");
        left -= n;
    }
    return out + "0\r\n\r\n";
}
