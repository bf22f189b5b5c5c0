#pragma once
// Chunked request bodies for the tests of the chunked reader and of the server's discard limit.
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
