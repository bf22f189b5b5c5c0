#pragma once
// Fast byte scanning shared by the JSON syntax pass and the decoder (internal to the JSON layer).
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace json::scan {

using Byte = unsigned char;

inline bool isSpace(Byte c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The first byte at or after p that is not JSON white space, or end. Indentation comes in short
// runs of varying length, where a byte loop mispredicts; 16 bytes are classified at once.
inline const Byte* skipSpace(const Byte* p, const Byte* end) {
    if (p == end || !isSpace(*p)) return p;
#if defined(__SSE2__)
    while (end - p >= 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i space = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8(' ')),
                                                        _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\n'))),
                                           _mm_or_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('\t')),
                                                        _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\r'))));
        const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(space)) & 0xFFFF;
        if (other != 0) return p + __builtin_ctz(other);
        p += 16;
    }
#endif
    while (p < end && isSpace(*p)) ++p;
    return p;
}

// The vector loops behind findQuoteOrBackslash and findStringSpecial, chosen once for the processor.
const Byte* findQuoteOrBackslashBeyond(const Byte* p, const Byte* end);
const Byte* findStringSpecialBeyond(const Byte* p, const Byte* end);

// The first '"' or '\\' at or after p, or end. Most strings are short: their first 16 bytes
// are looked at here, without a call.
inline const Byte* findQuoteOrBackslash(const Byte* p, const Byte* end) {
#if defined(__SSE2__)
    if (end - p >= 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
            _mm_cmpeq_epi8(chunk, _mm_set1_epi8('"')), _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\\')))));
        if (mask != 0) return p + __builtin_ctz(mask);
        p += 16;
    }
#endif
    return findQuoteOrBackslashBeyond(p, end);
}

// The first '"', '\\' or control character (below 0x20) at or after p, or end; the first 16
// bytes looked at here.
inline const Byte* findStringSpecial(const Byte* p, const Byte* end) {
#if defined(__SSE2__)
    if (end - p >= 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Unsigned c < 0x20 as a signed compare of the bytes biased by 0x80.
        const __m128i control = _mm_cmplt_epi8(_mm_xor_si128(chunk, _mm_set1_epi8(static_cast<char>(0x80))),
                                               _mm_set1_epi8(static_cast<char>(0x20 ^ 0x80)));
        const unsigned mask = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('"')),
                                                        _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\\'))),
                                           control)));
        if (mask != 0) return p + __builtin_ctz(mask);
        p += 16;
    }
#endif
    return findStringSpecialBeyond(p, end);
}

// The first byte at or after p that a JSON string written by this system cannot carry as it is,
// in text already known to be valid UTF-8: a control character, '"', '\\', '<', '>', '&', or
// 0xE2, the lead byte of U+2028 and U+2029 (the caller looks at what follows). end when none.
const Byte* findWriteSpecial(const Byte* p, const Byte* end);

}  // namespace json::scan
