#pragma once
// Validating UTF-8 fast, for the JSON reader and writer (internal to the JSON layer).
#include <cstddef>

namespace json::utf8 {

// Whether [p, end) is entirely well-formed UTF-8, as decodeUTF8 (platform/text.hpp) takes it.
// Uses SIMD where the processor has it: texts are mostly multi-byte letters, where a
// byte-at-a-time check is slow.
bool isValid(const unsigned char* p, const unsigned char* end);

// The implementations behind isValid, for tests: 0 byte by byte, 1 SSSE3, 2 AVX2. Returns
// isValid's answer when the processor lacks the one asked for; supported() tells which it has.
bool isValidUsing(int implementation, const unsigned char* p, const unsigned char* end);
bool supported(int implementation);

}  // namespace json::utf8
