// The UTF-8 validity check behind the reader: every implementation against a plain reference,
// with the tricky sequences placed across the 16- and 32-byte block boundaries.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/json/utf8.hpp"

namespace {

// Reference: decode code points and check the ranges of RFC 3629.
bool referenceValid(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n;
        char32_t r;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 2, r = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 3, r = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            // Lead bytes 0xF5 to 0xF7 pass this test too; the range check below turns them away,
            // since 0xF5 already decodes to 0x140000 or more.
            n = 4, r = c & 0x07;
        } else {
            return false;
        }
        // The length is checked before any continuation byte is read, so a sequence cut off by the
        // end of the text, such as a final E2 82, is invalid and nothing past the end is touched.
        if (i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k) {
            const unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            r = (r << 6) | (d & 0x3F);
        }
        // The smallest value that needs n bytes. It catches overlong forms: C0 80 decodes to 0,
        // below 0x80. The other two limits catch ED A0 80, which gives 0xD800, and F4 90 80 80,
        // which gives 0x110000.
        const char32_t minimum = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
        if (r < minimum || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return false;
        i += n;
    }
    return true;
}

bool valid(int implementation, const std::string& s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    return json::utf8::isValidUsing(implementation, p, p + s.size());
}

// Works out the expected answer once, then asks each implementation by number and finally the
// ordinary entry point. A failed ASSERT leaves only this function, so the caller's loops go on
// with the next text.
void expectAllAgree(const std::string& s) {
    const bool expected = referenceValid(s);
    for (int implementation = 0; implementation < 3; ++implementation) {
        ASSERT_EQ(valid(implementation, s), expected)
            << "implementation " << implementation << " on " << testing::PrintToString(s);
    }
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    ASSERT_EQ(json::utf8::isValid(p, p + s.size()), expected) << testing::PrintToString(s);
}

// The sequences that decide validity: boundaries of each length, overlongs, surrogates,
// values above U+10FFFF, stray and missing continuations.
std::vector<std::string> probes() {
    std::vector<std::string> out;
    for (int a = 0x80; a < 0x100; ++a) {
        out.push_back(std::string(1, static_cast<char>(a)));
        for (int b : {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2, 0xE0, 0xF0, 0xFF}) {
            // The brace list builds exactly two characters, so a second byte of 0x00 stays in the
            // text instead of ending it.
            const std::string two{static_cast<char>(a), static_cast<char>(b)};
            out.push_back(two);
            for (int c : {0x41, 0x80, 0xBF, 0xC0}) {
                out.push_back(two + static_cast<char>(c));
                out.push_back(two + static_cast<char>(c) + '\x80');
                // Five bytes leave a stray continuation even after a complete four-byte character:
                // F0 90 80 BF is whole, and the 80 behind it is the fault.
                out.push_back(two + static_cast<char>(c) + '\xBF' + '\x80');
            }
        }
    }
    return out;
}

TEST(UTF8, EveryImplementationAgreesWithTheReference) {
    for (int implementation = 1; implementation < 3; ++implementation) {
        if (!json::utf8::supported(implementation)) {
            std::printf("note: vector implementation %d not supported here; it falls back\n", implementation);
        }
    }
    const std::string cyrillic = "\xD0\x90\xD0\xBD\xD0\xB5\xD0\xBA";  // four two-byte letters
    for (const std::string& probe : probes()) {
        // Forty offsets slide the probe over the block edges at 16 and 32 bytes.
        for (size_t offset = 0; offset < 40; ++offset) {
            // Here the probe ends the input, so a cut sequence must be noticed at the end; in the
            // next call letters follow it, and the fault lies inside the text.
            expectAllAgree(std::string(offset, 'a') + probe);
            expectAllAgree(std::string(offset, 'a') + probe + std::string(40, 'b'));
            // The prefix grows by 8 bytes at a time and so may overshoot: offsets 1 to 8 all give
            // 8 bytes, 33 to 39 give 40.
            std::string mixed;
            while (mixed.size() < offset) mixed += cyrillic;
            expectAllAgree(mixed + probe + cyrillic + cyrillic);
        }
    }
}

TEST(UTF8, RandomTextsWithRareFaults) {
    // A fixed seed, so a failing round comes back on the next run.
    std::mt19937 random(7);
    const std::vector<std::string> pieces = {"a",
                                             " ",
                                             "\xD0\x96",
                                             "\xE2\x82\xAC",
                                             "\xF0\x9F\x98\x80",
                                             "\xEF\xBF\xBD",
                                             "\xF4\x8F\xBF\xBF",
                                             "\xED\x9F\xBF",
                                             "\xEE\x80\x80"};
    const std::vector<std::string> faults = {"\x80",     "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                                             "\xE2\x82", "\xF8",     "\xFF",         "\xC3"};
    for (int round = 0; round < 3000; ++round) {
        std::string s;
        const int length = static_cast<int>(random() % 120);
        for (int i = 0; i < length; ++i) s += pieces[random() % pieces.size()];
        // Only odd rounds get a fault, at any byte position from the start to the very end,
        // perhaps in the middle of a character. The modulus is size plus one, which also keeps it
        // from being zero for an empty text.
        if (round % 2 == 1) s.insert(random() % (s.size() + 1), faults[random() % faults.size()]);
        expectAllAgree(s);
    }
}

}  // namespace
