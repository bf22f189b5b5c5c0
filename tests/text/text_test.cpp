// Quoting, the number syntaxes and replace-all.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/text.hpp"

namespace {

// Both are std::string so that an input can hold zero bytes; the case that has one passes its
// length, as a plain literal would be cut at the zero.
struct QuoteCase {
    std::string input;
    std::string expected;
};

TEST(Quote, EscapesAndPassesThrough) {
    const QuoteCase cases[] = {
        {"", R"("")"},
        {"abc 123", R"("abc 123")"},
        {"a\"b\\c'", R"("a\"b\\c'")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string("\0\x01\x1b\x1f\x7f", 5), R"("\x00\x01\x1b\x1f\x7f")"},
        // Printable non-ASCII stays as it is.
        {"привет ü €", "\"привет ü €\""},
        {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // U+1F600
        {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},          // U+FFFD itself is printable
        // Non-printable code points: spaces other than U+0020, C1 controls, format, private use.
        {"\xC2\xA0", R"("\u00a0")"},
        {"\xC2\x80", R"("\u0080")"},
        {"\xC2\xAD", R"("\u00ad")"},
        {"\xE2\x80\x8B", R"("\u200b")"},
        {"\xE2\x80\xA8", R"("\u2028")"},
        {"\xE3\x80\x80", R"("\u3000")"},
        {"\xEF\xBB\xBF", R"("\ufeff")"},
        {"\xEE\x80\x80", R"("\ue000")"},
        {"\xF3\xA0\x80\x81", R"("\U000e0001")"},  // tag character, format
        {"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},  // noncharacter, unassigned
        // Bytes that are not valid UTF-8, one escape per byte.
        {"\xFF", R"("\xff")"},
        {"a\x80z", R"("a\x80z")"},
        {"\xC3", R"("\xc3")"},                          // truncated at the end
        {"\xC3(", R"("\xc3(")"},                        // bad continuation
        {"\xE2\x82", R"("\xe2\x82")"},                  // truncated three-byte sequence
        {"\xC0\xAF", R"("\xc0\xaf")"},                  // overlong "/"
        {"\xE0\x80\xAF", R"("\xe0\x80\xaf")"},          // overlong
        {"\xF0\x80\x80\xAF", R"("\xf0\x80\x80\xaf")"},  // overlong
        {"\xED\xA0\x80", R"("\xed\xa0\x80")"},          // surrogate U+D800
        {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
        {"\xF5\x80\x80\x80", R"("\xf5\x80\x80\x80")"},
        {"\xC3\xBC\xFF\xC3\xBC", "\"\xC3\xBC\\xff\xC3\xBC\""},
        {"ü\t\"", "\"ü\\t\\\"\""},
    };
    for (const auto& c : cases) {
        // The message gives the size and the expected text, since many of the inputs have no
        // readable form.
        EXPECT_EQ(quote(c.input), c.expected)
            << "input bytes of size " << c.input.size() << ": " << c.expected;
    }
}

// Reverses quote(): the bytes a quoted text stands for.
std::string unquote(const std::string& quoted) {
    // Expects well-formed output of quote(): a quote at both ends and complete escapes. Text
    // without hex digits where they belong would make stoul throw.
    std::string out;
    const auto hexValue = [&](size_t at, size_t digits) {
        return static_cast<uint32_t>(std::stoul(quoted.substr(at, digits), nullptr, 16));
    };
    // A local encoder, so that the round trip does not lean on the library's own appendUTF8. For
    // U+20AC the three-byte branch gives 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C, which is E2 82 AC.
    const auto appendUTF8 = [&](uint32_t r) {
        if (r < 0x80) {
            out.push_back(static_cast<char>(r));
        } else if (r < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (r >> 6)));
            out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
        } else if (r < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (r >> 12)));
            out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
        } else {
            // The lead byte takes the top three bits and each continuation six more: U+E0001
            // splits into 3, 0x20, 0 and 1, giving F3 A0 80 81.
            out.push_back(static_cast<char>(0xF0 | (r >> 18)));
            out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
        }
    };
    // The bounds leave out the surrounding quotes; for an empty quoted text of size 2 the body
    // never runs.
    for (size_t i = 1; i + 1 < quoted.size(); ++i) {
        if (quoted[i] != '\\') {
            out.push_back(quoted[i]);
            continue;
        }
        const char kind = quoted[++i];
        switch (kind) {
            case 'a': out.push_back('\a'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'v': out.push_back('\v'); break;
            case 'x':
                out.push_back(static_cast<char>(hexValue(i + 1, 2)));
                i += 2;
                break;
            case 'u':
                appendUTF8(hexValue(i + 1, 4));
                i += 4;
                break;
            case 'U':
                appendUTF8(hexValue(i + 1, 8));
                i += 8;
                break;
            // Reached by an escaped quote or backslash, which stand for themselves.
            default: out.push_back(kind); break;
        }
    }
    return out;
}

// Whether every byte of text belongs to a well-formed UTF-8 sequence, by the Unicode table.
bool validUTF8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        // Positions past the end read as 0, which is not a continuation byte, so a sequence cut
        // short fails the range checks without a length test of its own.
        const auto b = [&](size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0; };
        const unsigned char c = b(i);
        // Stays 0 when no branch accepts the bytes: a lone continuation, the leads C0, C1 and F5
        // to FF, or a wrong byte after a lead.
        size_t n = 0;
        if (c < 0x80)
            n = 1;
        else if (c >= 0xC2 && c <= 0xDF && b(i + 1) >= 0x80 && b(i + 1) <= 0xBF)
            n = 2;
        else if (c >= 0xE0 && c <= 0xEF) {
            // The second byte is where overlong forms and surrogates show. E0 80 AF fails because
            // E0 needs at least A0 next, and ED A0 80, which would be U+D800, fails because ED
            // allows at most 9F.
            const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
            if (b(i + 1) >= lo && b(i + 1) <= hi && b(i + 2) >= 0x80 && b(i + 2) <= 0xBF) n = 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            // F0 needs at least 90, or three bytes would have been enough; F4 allows at most 8F,
            // which makes F4 8F BF BF, U+10FFFF, the highest sequence accepted.
            const unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
            if (b(i + 1) >= lo && b(i + 1) <= hi && b(i + 2) >= 0x80 && b(i + 2) <= 0xBF &&
                b(i + 3) >= 0x80 && b(i + 3) <= 0xBF)
                n = 4;
        }
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// The seed is fixed and std::mt19937 has a defined sequence, so a failing input turns up again on
// the next run.
TEST(Quote, RandomBytesRoundTripAsValidPrintableText) {
    // Inputs biased towards UTF-8 lead and continuation bytes and the ASCII specials.
    std::mt19937 random(20261220);
    const unsigned char interesting[] = {0x00, 0x07, 0x1F, '"',  '\\', '\'', 'a',  ' ',
                                         0x7F, 0x80, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2, 0xDF,
                                         0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
    for (int round = 0; round < 20000; ++round) {
        // Lengths run from 0 to 11: the empty string is covered, and the longer ones have room for
        // several sequences, whole or broken, side by side.
        std::string input(random() % 12, '\0');
        for (char& c : input) {
            // About half of the bytes come from the table, because uniformly random ones would
            // seldom form multi-byte sequences or hit their limits. The rest can be any byte
            // value.
            c = static_cast<char>(random() % 2 ? interesting[random() % sizeof interesting] : random() % 256);
        }
        const std::string quoted = quote(input);
        // Assertions rather than expectations: the first bad input ends the test instead of
        // flooding the log over 20000 rounds.
        ASSERT_TRUE(validUTF8(quoted)) << quoted;
        ASSERT_EQ(quoted.front(), '"');
        ASSERT_EQ(quoted.back(), '"');
        for (size_t i = 1; i + 1 < quoted.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(quoted[i]);
            ASSERT_TRUE(c >= 0x20 && c != 0x7F) << quoted;
            // The character after a backslash is skipped, so an escaped quote is not taken for a
            // bare one, and the second half of an escaped backslash does not begin another escape.
            if (c == '\\')
                ++i;
            else
                ASSERT_NE(c, '"') << quoted;
        }
        // Getting the exact bytes back shows that no two of these inputs could share a quoted
        // form, even where malformed bytes stand next to valid text.
        ASSERT_EQ(unquote(quoted), input) << quoted;
    }
}

// The delimiter decides which quote is escaped: here the single quote is and the double quote is
// not, the reverse of quote(). Values that are no scalar value have no bytes to show, so they give
// U+FFFD instead of an escape.
TEST(QuoteRune, SingleQuotes) {
    const std::pair<char32_t, std::string> cases[] = {
        {U'a', "'a'"},
        {U'\'', R"('\'')"},
        {U'"', R"('"')"},
        {U'\\', R"('\\')"},
        {U'\n', R"('\n')"},
        {U'\0', R"('\x00')"},
        {0x7F, R"('\x7f')"},
        {U'ж', "'ж'"},
        {0xA0, R"('\u00a0')"},
        {0xFEFF, R"('\ufeff')"},
        {0xE0001, R"('\U000e0001')"},
        {0xD800, "'\xEF\xBF\xBD'"},  // not a scalar value: the replacement character
        {0x110000, "'\xEF\xBF\xBD'"},
    };
    for (const auto& [rune, expected] : cases) {
        EXPECT_EQ(quoteRune(rune), expected) << "rune " << static_cast<uint32_t>(rune);
    }
}

// The prefix picks the base, and a bare leading 0 means octal, so "010" is 8. One underscore may
// stand between digits or right after a prefix, as in "0x_1F". The minimum has a magnitude of
// 2^63, one more than INT64_MAX, so the sign must be taken into account before the range is
// judged.
TEST(ParseInteger, Accepts) {
    const std::pair<std::string, int64_t> cases[] = {
        {"0", 0},
        {"8080", 8080},
        {"+80", 80},
        {"-1", -1},
        {"-0", 0},
        {"0x1F", 31},
        {"0X1f", 31},
        {"0x_1F", 31},
        {"010", 8},
        {"0_1", 1},
        {"00", 0},
        {"0o17", 15},
        {"0O_7", 7},
        {"0b101", 5},
        {"0B1_0_1", 5},
        {"1_000", 1000},
        {"9_999", 9999},
        {"-0x10", -16},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"0x7fffffffffffffff", INT64_MAX},
        {"-0x8000000000000000", INT64_MIN},
        {"0777777777777777777777", INT64_MAX},
        {"00000000000000000000000000001", 1},
    };
    for (const auto& [text, expected] : cases) {
        // A start value that no case expects, so a parse that reports ok without storing anything
        // is caught.
        int64_t value = 12345;
        EXPECT_EQ(parseInteger(text, value), IntegerParse::ok) << text;
        EXPECT_EQ(value, expected) << text;
    }
}

// The range cases sit just past both limits and also far beyond them. 18446744073709551616 and a
// binary 1 with 64 zeros are both 2^64, which a 64-bit sum would wrap to 0 and so pass as a valid
// number.
TEST(ParseInteger, Rejects) {
    const std::pair<std::string, IntegerParse> cases[] = {
        {"", IntegerParse::syntax},
        {" 1", IntegerParse::syntax},
        {"1 ", IntegerParse::syntax},
        {"+", IntegerParse::syntax},
        {"-", IntegerParse::syntax},
        {"+-1", IntegerParse::syntax},
        {"--1", IntegerParse::syntax},
        {"abc", IntegerParse::syntax},
        {"09", IntegerParse::syntax},
        {"08", IntegerParse::syntax},
        {"0x", IntegerParse::syntax},
        {"0b", IntegerParse::syntax},
        {"0o", IntegerParse::syntax},
        {"0x_", IntegerParse::syntax},
        {"0xg", IntegerParse::syntax},
        {"0b2", IntegerParse::syntax},
        {"0o8", IntegerParse::syntax},
        {"1a", IntegerParse::syntax},
        {"1__0", IntegerParse::syntax},
        {"_1", IntegerParse::syntax},
        {"1_", IntegerParse::syntax},
        {"0_", IntegerParse::syntax},
        {"-_1", IntegerParse::syntax},
        {"0x__1", IntegerParse::syntax},
        {"_0x1", IntegerParse::syntax},
        {"1.0", IntegerParse::syntax},
        {"1e3", IntegerParse::syntax},
        {"\xD9\xA1", IntegerParse::syntax},  // Arabic-Indic digit one
        // Malformed beats out of range: the whole text is checked before the range.
        {"99999999999999999999x", IntegerParse::syntax},
        {"99999999999999999999_", IntegerParse::syntax},
        {"9223372036854775808", IntegerParse::range},
        {"-9223372036854775809", IntegerParse::range},
        {"0x8000000000000000", IntegerParse::range},
        {"18446744073709551616", IntegerParse::range},
        {"99_999_999_999_999_999_999", IntegerParse::range},
        {"0b1" + std::string(64, '0'), IntegerParse::range},
    };
    for (const auto& [text, expected] : cases) {
        int64_t value = 12345;
        EXPECT_EQ(parseInteger(text, value), expected) << text;
        // A rejected text must leave the caller's variable as it was, so a default stored there
        // beforehand survives.
        EXPECT_EQ(value, 12345) << "value written on failure for " << text;
    }
}

TEST(ReplaceAll, LeftToRightWithoutRescan) {
    struct Case {
        std::string text, from, to, expected;
    };
    // With "aaa" and "aa", the match at 0 is replaced and the search goes on at 2, where a single
    // "a" is left over: "ba".
    const Case cases[] = {
        {"", "a", "b", ""},
        {"abc", "x", "y", "abc"},
        {"aaaa", "aa", "b", "bb"},
        {"aaa", "aa", "b", "ba"},
        {"abab", "ab", "abab", "abababab"},  // the inserted text is not scanned again
        {"CURRENT_ANEK CURRENT_ANEK", "CURRENT_ANEK", "7", "7 7"},
        {"xAy", "A", "", "xy"},
        {"A", "A", "BB", "BB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(replaceAll(c.text, c.from, c.to), c.expected) << c.text << " / " << c.from;
    }
}

TEST(Decimal, ParseAndFormat) {
    int64_t value = 0;
    EXPECT_TRUE(parseDecimal("-9223372036854775808", value));
    EXPECT_EQ(value, INT64_MIN);
    EXPECT_EQ(decimal(value), "-9223372036854775808");
    EXPECT_TRUE(parseDecimal("+007", value));
    EXPECT_EQ(value, 7);
    EXPECT_FALSE(parseDecimal("9223372036854775808", value));
    EXPECT_FALSE(parseDecimal("0x1", value));
    EXPECT_FALSE(parseDecimal("1_0", value));
    EXPECT_FALSE(parseDecimal("", value));
    EXPECT_FALSE(parseDecimal("-", value));
    EXPECT_EQ(decimal(9999), "9999");
    // The sign goes before the digits, once.
    EXPECT_FALSE(parseDecimal("+-5", value));
    EXPECT_FALSE(parseDecimal("--5", value));
    EXPECT_FALSE(parseDecimal(" 5", value));
    EXPECT_TRUE(parseDecimal("9223372036854775807", value));
    EXPECT_EQ(value, INT64_MAX);
}

TEST(Digits, DigitsAloneWithin64Bits) {
    struct Case {
        const char* text;
        std::optional<uint64_t> value;
    };
    const Case cases[] = {
        {"0", 0},
        {"007", 7},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+1", std::nullopt},
        {"-0", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1,2", std::nullopt},
        {"0x10", std::nullopt},
        {"1_000", std::nullopt},
        {"\xd9\xa3", std::nullopt},  // a digit outside ASCII
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseDigits(c.text), c.value);
    }
}

TEST(Seconds, DigitsWithAnOptionalFraction) {
    struct Case {
        const char* text;
        std::optional<long long> millis;  // nullopt: invalid
    };
    const std::vector<Case> cases = {
        {"10", 10000},   {"0", 0},      {"2.5", 2500},
        {"0.25", 250},   {"007", 7000}, {".5", 500},
        {"3.", 3000},    {"0.0019", 1}, {"86400", 86400000},
        {"", {}},        {".", {}},     {"-1", {}},
        {"+1", {}},      {"1e3", {}},   {" 1", {}},
        {"1 ", {}},      {"1.2.3", {}}, {"10s", {}},
        {"86400.5", {}}, {"86401", {}}, {"99999999999999999999", {}},
        {"abc", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<std::chrono::milliseconds> result = parseSeconds(c.text);
        ASSERT_EQ(result.has_value(), c.millis.has_value());
        if (c.millis) {
            EXPECT_EQ(result->count(), *c.millis);
        }
    }
}

// The well-formed cases lie mostly at the edges of each length, such as U+07FF and U+0800, and on
// both sides of the surrogate gap, U+D7FF and U+E000. The malformed ones begin just beyond such
// edges.
TEST(UTF8, DecodesWellFormedSequencesOnly) {
    const struct {
        std::string bytes;
        size_t length;  // 0: not well formed
        char32_t rune;
    } cases[] = {
        {"\xC2\x80", 2, 0x80},
        {"\xDF\xBF", 2, 0x7FF},
        {"\xE0\xA0\x80", 3, 0x800},
        {"\xED\x9F\xBF", 3, 0xD7FF},
        {"\xEE\x80\x80", 3, 0xE000},
        {"\xEF\xBF\xBF", 3, 0xFFFF},
        {"\xF0\x90\x80\x80", 4, 0x10000},
        {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
        {"\xD0\x90rest", 2, 0x410},  // only the sequence at the start counts
        {"\xC0\x80", 0, 0},          // overlong forms
        {"\xC1\xBF", 0, 0},
        {"\xE0\x9F\xBF", 0, 0},
        {"\xF0\x8F\xBF\xBF", 0, 0},
        {"\xED\xA0\x80", 0, 0},      // a surrogate
        {"\xF4\x90\x80\x80", 0, 0},  // above U+10FFFF
        {"\xF5\x80\x80\x80", 0, 0},
        {"\x80", 0, 0},          // a continuation alone
        {"\xE2\x82", 0, 0},      // cut short
        {"\xE2\x28\xA1", 0, 0},  // a continuation missing
    };
    for (const auto& c : cases) {
        const auto* p = reinterpret_cast<const unsigned char*>(c.bytes.data());
        char32_t rune = 0;
        EXPECT_EQ(decodeUTF8(p, p + c.bytes.size(), rune), c.length) << testing::PrintToString(c.bytes);
        // For malformed bytes only the length 0 is required; what `rune` holds then is left open.
        if (c.length == 0) continue;
        EXPECT_EQ(rune, c.rune) << testing::PrintToString(c.bytes);
        std::string encoded;
        appendUTF8(encoded, rune);
        // Encoding must give back the same bytes, so decoder and encoder are checked against each
        // other. The cut drops trailing text such as "rest", which was not part of the sequence.
        EXPECT_EQ(encoded, c.bytes.substr(0, c.length));
    }
    // One-byte characters are missing from the table above. Two calls on one string also show that
    // appendUTF8 adds to what is there.
    std::string ascii;
    appendUTF8(ascii, U'A');
    appendUTF8(ascii, 0x7F);
    EXPECT_EQ(ascii, "A\x7F");
}

TEST(HexDigitValue, EveryByte) {
    const std::string digits = "0123456789abcdef";
    for (int c = 0; c < 256; ++c) {
        // Only A to F are folded to lower case: 'B' becomes 'b' and is found at 11, while 'G' is
        // looked up as it is and gives -1. Byte 0 is not found either, as find() does not look at
        // the terminator.
        const size_t at = digits.find(static_cast<char>(c >= 'A' && c <= 'F' ? c + ('a' - 'A') : c));
        const int expected = at != std::string::npos ? static_cast<int>(at) : -1;
        EXPECT_EQ(hexDigitValue(static_cast<unsigned char>(c)), expected) << "byte " << c;
    }
}

}  // namespace
