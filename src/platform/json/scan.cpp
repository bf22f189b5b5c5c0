/*
 * Finds the first byte of interest in a range: a quote or backslash, those or a control character,
 * or a byte the writer must look at. Each search exists as a byte loop and, where the target
 * allows, as a 16-byte SSE2 loop and a 32-byte AVX2 loop. A wider loop hands its unscanned
 * remainder to the next narrower one, so the versions of a search must stop at the same bytes. One
 * set is chosen at static initialization, and the exported functions call through it.
 */
#include "platform/json/scan.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#define TOVIX_SCAN_AVX2 1
#endif

namespace json::scan {
namespace {

// Byte loops for what the vector loops leave over (and for processors without them).
inline const Byte* quoteOrBackslashTail(const Byte* p, const Byte* end) {
    while (p < end && *p != '"' && *p != '\\') ++p;
    return p;
}

// Byte is unsigned, so UTF-8 bytes from 0x80 up pass the 0x20 test; as signed chars they would be
// negative and stop the loop.
inline const Byte* stringSpecialTail(const Byte* p, const Byte* end) {
    while (p < end && *p != '"' && *p != '\\' && *p >= 0x20) ++p;
    return p;
}

// The vector versions below repeat this set, so a change here must be made there too. 0xE2 also
// leads harmless characters, such as the euro sign (E2 82 AC).
inline bool isWriteSpecial(Byte c) {
    return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c == 0xE2;
}

inline const Byte* writeSpecialTail(const Byte* p, const Byte* end) {
    while (p < end && !isWriteSpecial(*p)) ++p;
    return p;
}

#if defined(__SSE2__)
const Byte* writeSpecialSSE2(const Byte* p, const Byte* end) {
    // Comparing the distance keeps the 16-byte load inside the range and never forms a pointer
    // past end.
    while (end - p >= 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // The bias maps unsigned order onto signed order: 0x1F becomes 0x9F (-97), below the bound
        // 0xA0 (-96), while 0x20 becomes -96 and 0xE2 becomes 0x62 (98), so neither counts as
        // control.
        const __m128i control = _mm_cmplt_epi8(_mm_xor_si128(chunk, _mm_set1_epi8(static_cast<char>(0x80))),
                                               _mm_set1_epi8(static_cast<char>(0x20 ^ 0x80)));
        const __m128i a = _mm_or_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('"')),
                                       _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\\')));
        const __m128i b = _mm_or_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('<')),
                                       _mm_cmpeq_epi8(chunk, _mm_set1_epi8('>')));
        const __m128i c = _mm_or_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('&')),
                                       _mm_cmpeq_epi8(chunk, _mm_set1_epi8(static_cast<char>(0xE2))));
        const int mask = _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, control)));
        // Bit i of the mask stands for p[i], so the lowest set bit is the earliest hit: mask
        // 0x0140 gives p + 6. The zero test must come first, as __builtin_ctz(0) is undefined.
        if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
    return writeSpecialTail(p, end);
}

const Byte* quoteOrBackslashSSE2(const Byte* p, const Byte* end) {
    while (end - p >= 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('"')),
                                                        _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\\'))));
        if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
    return quoteOrBackslashTail(p, end);
}

const Byte* stringSpecialSSE2(const Byte* p, const Byte* end) {
    while (end - p >= 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Unsigned c < 0x20 as a signed compare of the bytes biased by 0x80.
        const __m128i control = _mm_cmplt_epi8(_mm_xor_si128(chunk, _mm_set1_epi8(static_cast<char>(0x80))),
                                               _mm_set1_epi8(static_cast<char>(0x20 ^ 0x80)));
        const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('"')),
                                                       _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\\'))),
                                          control);
        const int mask = _mm_movemask_epi8(hits);
        if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
    return stringSpecialTail(p, end);
}
#endif

#if TOVIX_SCAN_AVX2
// The target attribute lets this function use AVX2 even when the rest of the build does not, so it
// may run only after the processor check in choose().
__attribute__((target("avx2"))) const Byte* quoteOrBackslashAVX2(const Byte* p, const Byte* end) {
    while (end - p >= 32) {
        const __m256i chunk = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const unsigned mask = static_cast<unsigned>(
            _mm256_movemask_epi8(_mm256_or_si256(_mm256_cmpeq_epi8(chunk, _mm256_set1_epi8('"')),
                                                 _mm256_cmpeq_epi8(chunk, _mm256_set1_epi8('\\')))));
        if (mask != 0) return p + __builtin_ctz(mask);
        p += 32;
    }
    // At most 31 bytes are left: a range of 61 without a hit goes as 32 here, 16 in SSE2 and 13 in
    // the byte loop.
    return quoteOrBackslashSSE2(p, end);
}

__attribute__((target("avx2"))) const Byte* stringSpecialAVX2(const Byte* p, const Byte* end) {
    while (end - p >= 32) {
        const __m256i chunk = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        // c < 0x20 exactly where max(c, 0x1F) == 0x1F (unsigned).
        const __m256i control =
            _mm256_cmpeq_epi8(_mm256_max_epu8(chunk, _mm256_set1_epi8(0x1F)), _mm256_set1_epi8(0x1F));
        const __m256i hits =
            _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(chunk, _mm256_set1_epi8('"')),
                                            _mm256_cmpeq_epi8(chunk, _mm256_set1_epi8('\\'))),
                            control);
        const unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(hits));
        if (mask != 0) return p + __builtin_ctz(mask);
        p += 32;
    }
    return stringSpecialSSE2(p, end);
}

__attribute__((target("avx2"))) const Byte* writeSpecialAVX2(const Byte* p, const Byte* end) {
    while (end - p >= 32) {
        const __m256i chunk = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i control =
            _mm256_cmpeq_epi8(_mm256_max_epu8(chunk, _mm256_set1_epi8(0x1F)), _mm256_set1_epi8(0x1F));
        const __m256i a = _mm256_or_si256(_mm256_cmpeq_epi8(chunk, _mm256_set1_epi8('"')),
                                          _mm256_cmpeq_epi8(chunk, _mm256_set1_epi8('\\')));
        const __m256i b = _mm256_or_si256(_mm256_cmpeq_epi8(chunk, _mm256_set1_epi8('<')),
                                          _mm256_cmpeq_epi8(chunk, _mm256_set1_epi8('>')));
        const __m256i c =
            _mm256_or_si256(_mm256_cmpeq_epi8(chunk, _mm256_set1_epi8('&')),
                            _mm256_cmpeq_epi8(chunk, _mm256_set1_epi8(static_cast<char>(0xE2))));
        const unsigned mask = static_cast<unsigned>(
            _mm256_movemask_epi8(_mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, control))));
        if (mask != 0) return p + __builtin_ctz(mask);
        p += 32;
    }
    return writeSpecialSSE2(p, end);
}
#endif

using Finder = const Byte* (*)(const Byte*, const Byte*);

// The three members share one type, so a swapped order in the braces of choose() would still
// compile.
struct Finders {
    Finder quoteOrBackslash;
    Finder stringSpecial;
    Finder writeSpecial;
};

Finders choose() {
#if TOVIX_SCAN_AVX2
    // This may run before the runtime has gathered the processor data that __builtin_cpu_supports
    // reads, so it is gathered here first.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return {quoteOrBackslashAVX2, stringSpecialAVX2, writeSpecialAVX2};
#endif
#if defined(__SSE2__)
    return {quoteOrBackslashSSE2, stringSpecialSSE2, writeSpecialSSE2};
#else
    return {quoteOrBackslashTail, stringSpecialTail, writeSpecialTail};
#endif
}

// Set once and then only read, so threads need no lock. The pointers are null until this
// initializer has run, so static initializers in other files must not scan.
const Finders finders = choose();

}  // namespace

// An empty range is normal here, as when the inline caller's first 16 bytes were the whole input;
// the result is then end.
const Byte* findQuoteOrBackslashBeyond(const Byte* p, const Byte* end) {
    return finders.quoteOrBackslash(p, end);
}

const Byte* findStringSpecialBeyond(const Byte* p, const Byte* end) { return finders.stringSpecial(p, end); }

const Byte* findWriteSpecial(const Byte* p, const Byte* end) { return finders.writeSpecial(p, end); }

}  // namespace json::scan
