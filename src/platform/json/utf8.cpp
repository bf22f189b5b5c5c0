#include "platform/json/utf8.hpp"

#include <cstring>

#include "platform/text.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TOVIX_UTF8_SSSE3 1
#endif

namespace json::utf8 {
namespace {

bool isValidScalar(const unsigned char* p, const unsigned char* end) {
    while (p < end) {
        if (*p < 0x80) {
            ++p;
            continue;
        }
        char32_t rune;
        const size_t n = decodeUTF8(p, end, rune);
        if (n == 0) return false;
        p += n;
    }
    return true;
}

#if TOVIX_UTF8_SSSE3
// The "lookup" validation of John Keiser and Daniel Lemire, "Validating UTF-8 In Less Than One
// Instruction Per Byte" (Software: Practice and Experience 51(5), 2021; arXiv:2010.03090).
// Each pair of adjacent bytes is classified by three table lookups, 16 bytes at a time: the
// high nibble of the earlier byte, its low nibble and the high nibble of the later byte each
// give a set of the error classes below that the nibble is compatible with, and the AND of the
// three is non-zero exactly where the pair is invalid. The third and fourth bytes of longer
// sequences are checked apart, for being continuations.
//
// simdjson's validate_utf8 (Debian's libsimdjson-dev) runs the same algorithm. Measured against
// this one in bench/micro/json.cpp (BM_utf8_*), it is as fast and no faster: on a 7 MB content
// file and on its 20,000 texts one by one, the two medians are within 3% of each other, either
// way round. Taking it would add a shared library to the binary for no gain, so this one stays.
//
// Two classes share bit 6 on purpose. A bit only needs telling apart from the others where one
// nibble value stands for several errors; tooLarge1000 (a lead F5..FF, then 80..8F) and
// overlong4 (F0, then 80..8F) both come from the high nibble F of the earlier byte and the high
// nibble 8 of the later one, and differ only in the low nibble (0 for overlong4, 5..F for
// tooLarge1000), whose table sets bit 6 for exactly those values. Either way the pair is an
// error, so one bit serves both, and the nine classes fit in the eight bits of a byte.
constexpr unsigned char tooShort = 1 << 0;          // a lead byte not followed by a continuation
constexpr unsigned char tooLong = 1 << 1;           // ASCII followed by a continuation
constexpr unsigned char overlong3 = 1 << 2;         // E0 followed by 80..9F
constexpr unsigned char tooLarge = 1 << 3;          // F4 followed by 90..BF, or F5..FF
constexpr unsigned char surrogate = 1 << 4;         // ED followed by A0..BF
constexpr unsigned char overlong2 = 1 << 5;         // C0 or C1
constexpr unsigned char tooLarge1000 = 1 << 6;      // F5..FF followed by 80..8F (shares its bit, above)
constexpr unsigned char overlong4 = 1 << 6;         // F0 followed by 80..8F
constexpr unsigned char twoContinuations = 1 << 7;  // a continuation after a continuation
constexpr unsigned char carry = tooShort | tooLong | twoContinuations;

// The three lookup tables, indexed by a nibble: the high and low nibble of the earlier byte of
// each pair and the high nibble of the later one.
#define TOVIX_BYTE1_HIGH                                                                                \
    tooLong, tooLong, tooLong, tooLong, tooLong, tooLong, tooLong, tooLong,                             \
        static_cast<char>(twoContinuations), static_cast<char>(twoContinuations),                       \
        static_cast<char>(twoContinuations), static_cast<char>(twoContinuations), tooShort | overlong2, \
        tooShort, tooShort | overlong3 | surrogate, tooShort | tooLarge | tooLarge1000 | overlong4
#define TOVIX_BYTE1_LOW                                                                                 \
    static_cast<char>(carry | overlong3 | overlong2 | overlong4), static_cast<char>(carry | overlong2), \
        static_cast<char>(carry), static_cast<char>(carry), static_cast<char>(carry | tooLarge),        \
        static_cast<char>(carry | tooLarge | tooLarge1000),                                             \
        static_cast<char>(carry | tooLarge | tooLarge1000),                                             \
        static_cast<char>(carry | tooLarge | tooLarge1000),                                             \
        static_cast<char>(carry | tooLarge | tooLarge1000),                                             \
        static_cast<char>(carry | tooLarge | tooLarge1000),                                             \
        static_cast<char>(carry | tooLarge | tooLarge1000),                                             \
        static_cast<char>(carry | tooLarge | tooLarge1000),                                             \
        static_cast<char>(carry | tooLarge | tooLarge1000),                                             \
        static_cast<char>(carry | tooLarge | tooLarge1000 | surrogate),                                 \
        static_cast<char>(carry | tooLarge | tooLarge1000),                                             \
        static_cast<char>(carry | tooLarge | tooLarge1000)
#define TOVIX_BYTE2_HIGH                                                                                  \
    tooShort, tooShort, tooShort, tooShort, tooShort, tooShort, tooShort, tooShort,                       \
        static_cast<char>(tooLong | overlong2 | twoContinuations | overlong3 | tooLarge1000 | overlong4), \
        static_cast<char>(tooLong | overlong2 | twoContinuations | overlong3 | tooLarge),                 \
        static_cast<char>(tooLong | overlong2 | twoContinuations | surrogate | tooLarge),                 \
        static_cast<char>(tooLong | overlong2 | twoContinuations | surrogate | tooLarge), tooShort,       \
        tooShort, tooShort, tooShort
#define TOVIX_INCOMPLETE_LIMITS \
    static_cast<char>(0xF0 - 1), static_cast<char>(0xE0 - 1), static_cast<char>(0xC0 - 1)

// 16 bytes at a time (SSSE3).
__attribute__((target("ssse3"), always_inline)) inline __m128i nibbleHigh(__m128i v) {
    return _mm_and_si128(_mm_srli_epi16(v, 4), _mm_set1_epi8(0x0F));
}

__attribute__((target("ssse3"), always_inline)) inline __m128i blockErrors(__m128i input, __m128i previous) {
    const __m128i prev1 = _mm_alignr_epi8(input, previous, 15);
    const __m128i byte1High = _mm_shuffle_epi8(_mm_setr_epi8(TOVIX_BYTE1_HIGH), nibbleHigh(prev1));
    const __m128i byte1Low =
        _mm_shuffle_epi8(_mm_setr_epi8(TOVIX_BYTE1_LOW), _mm_and_si128(prev1, _mm_set1_epi8(0x0F)));
    const __m128i byte2High = _mm_shuffle_epi8(_mm_setr_epi8(TOVIX_BYTE2_HIGH), nibbleHigh(input));
    const __m128i special = _mm_and_si128(_mm_and_si128(byte1High, byte1Low), byte2High);
    // Bytes two and three places after a lead of a three- or four-byte sequence must be
    // continuations; special has bit 7 set exactly where a continuation follows a continuation.
    const __m128i prev2 = _mm_alignr_epi8(input, previous, 14);
    const __m128i prev3 = _mm_alignr_epi8(input, previous, 13);
    const __m128i third = _mm_subs_epu8(prev2, _mm_set1_epi8(static_cast<char>(0xE0 - 0x80)));
    const __m128i fourth = _mm_subs_epu8(prev3, _mm_set1_epi8(static_cast<char>(0xF0 - 0x80)));
    const __m128i must23 = _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(static_cast<char>(0x80)));
    return _mm_xor_si128(must23, special);
}

// Non-zero where the block ends inside a sequence that needs more bytes.
__attribute__((target("ssse3"), always_inline)) inline __m128i incompleteAtEnd(__m128i input) {
    return _mm_subs_epu8(
        input, _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, TOVIX_INCOMPLETE_LIMITS));
}

__attribute__((target("ssse3"), always_inline)) inline void step(__m128i block, __m128i& errors,
                                                                 __m128i& previous,
                                                                 __m128i& previousIncomplete) {
    if (_mm_movemask_epi8(block) == 0) {
        errors = _mm_or_si128(errors, previousIncomplete);
        previousIncomplete = _mm_setzero_si128();
    } else {
        errors = _mm_or_si128(errors, blockErrors(block, previous));
        previousIncomplete = incompleteAtEnd(block);
    }
    previous = block;
}

__attribute__((target("ssse3"))) bool isValidSSSE3(const unsigned char* p, const unsigned char* end) {
    __m128i errors = _mm_setzero_si128();
    __m128i previous = _mm_setzero_si128();
    __m128i previousIncomplete = _mm_setzero_si128();
    while (end - p >= 16) {
        step(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), errors, previous, previousIncomplete);
        p += 16;
    }
    if (p < end) {
        // The tail, padded with NUL bytes (ASCII), which also expose a sequence cut short.
        unsigned char tail[16] = {};
        std::memcpy(tail, p, static_cast<size_t>(end - p));
        step(_mm_loadu_si128(reinterpret_cast<const __m128i*>(tail)), errors, previous, previousIncomplete);
    }
    errors = _mm_or_si128(errors, previousIncomplete);
    return _mm_movemask_epi8(_mm_cmpeq_epi8(errors, _mm_setzero_si128())) == 0xFFFF;
}

// The same, 32 bytes at a time (AVX2); the lookups work per 16-byte lane, so the tables are
// repeated in both lanes, and the earlier bytes are taken across the lane boundary.
__attribute__((target("avx2"), always_inline)) inline __m256i earlier(__m256i input, __m256i previous,
                                                                      int n) {
    const __m256i shifted = _mm256_permute2x128_si256(previous, input, 0x21);
    switch (n) {
        case 1: return _mm256_alignr_epi8(input, shifted, 15);
        case 2: return _mm256_alignr_epi8(input, shifted, 14);
        default: return _mm256_alignr_epi8(input, shifted, 13);
    }
}

__attribute__((target("avx2"), always_inline)) inline __m256i nibbleHigh(__m256i v) {
    return _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F));
}

__attribute__((target("avx2"), always_inline)) inline __m256i blockErrors(__m256i input, __m256i previous) {
    const __m256i prev1 = earlier(input, previous, 1);
    const __m256i byte1High =
        _mm256_shuffle_epi8(_mm256_setr_epi8(TOVIX_BYTE1_HIGH, TOVIX_BYTE1_HIGH), nibbleHigh(prev1));
    const __m256i byte1Low = _mm256_shuffle_epi8(_mm256_setr_epi8(TOVIX_BYTE1_LOW, TOVIX_BYTE1_LOW),
                                                 _mm256_and_si256(prev1, _mm256_set1_epi8(0x0F)));
    const __m256i byte2High =
        _mm256_shuffle_epi8(_mm256_setr_epi8(TOVIX_BYTE2_HIGH, TOVIX_BYTE2_HIGH), nibbleHigh(input));
    const __m256i special = _mm256_and_si256(_mm256_and_si256(byte1High, byte1Low), byte2High);
    const __m256i third =
        _mm256_subs_epu8(earlier(input, previous, 2), _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
    const __m256i fourth =
        _mm256_subs_epu8(earlier(input, previous, 3), _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
    const __m256i must23 =
        _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
    return _mm256_xor_si256(must23, special);
}

__attribute__((target("avx2"), always_inline)) inline __m256i incompleteAtEnd(__m256i input) {
    return _mm256_subs_epu8(
        input, _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, TOVIX_INCOMPLETE_LIMITS));
}

__attribute__((target("avx2"), always_inline)) inline void step(__m256i block, __m256i& errors,
                                                                __m256i& previous,
                                                                __m256i& previousIncomplete) {
    if (_mm256_movemask_epi8(block) == 0) {
        errors = _mm256_or_si256(errors, previousIncomplete);
        previousIncomplete = _mm256_setzero_si256();
    } else {
        errors = _mm256_or_si256(errors, blockErrors(block, previous));
        previousIncomplete = incompleteAtEnd(block);
    }
    previous = block;
}

__attribute__((target("avx2"))) bool isValidAVX2(const unsigned char* p, const unsigned char* end) {
    __m256i errors = _mm256_setzero_si256();
    __m256i previous = _mm256_setzero_si256();
    __m256i previousIncomplete = _mm256_setzero_si256();
    while (end - p >= 32) {
        step(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), errors, previous, previousIncomplete);
        p += 32;
    }
    if (p < end) {
        unsigned char tail[32] = {};
        std::memcpy(tail, p, static_cast<size_t>(end - p));
        step(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(tail)), errors, previous,
             previousIncomplete);
    }
    errors = _mm256_or_si256(errors, previousIncomplete);
    return _mm256_testz_si256(errors, errors) != 0;
}

enum class Level { scalar, ssse3, avx2 };

Level detectLevel() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return Level::avx2;
    if (__builtin_cpu_supports("ssse3")) return Level::ssse3;
    return Level::scalar;
}

const Level level = detectLevel();
#endif

}  // namespace

bool isValid(const unsigned char* p, const unsigned char* end) {
#if TOVIX_UTF8_SSSE3
    // Short texts (keys, small strings) are not worth the set-up of the vector code.
    if (end - p < 16) return isValidScalar(p, end);
    if (level == Level::avx2) return isValidAVX2(p, end);
    if (level == Level::ssse3) return isValidSSSE3(p, end);
#endif
    return isValidScalar(p, end);
}

bool supported(int implementation) {
#if TOVIX_UTF8_SSSE3
    if (implementation == 1) return level >= Level::ssse3;
    if (implementation == 2) return level >= Level::avx2;
#endif
    return implementation == 0;
}

bool isValidUsing(int implementation, const unsigned char* p, const unsigned char* end) {
    if (!supported(implementation)) return isValid(p, end);
#if TOVIX_UTF8_SSSE3
    if (implementation == 1) return isValidSSSE3(p, end);
    if (implementation == 2) return isValidAVX2(p, end);
#endif
    return isValidScalar(p, end);
}

}  // namespace json::utf8
