// The writer: the indented layout byte for byte, number forms, escapes, and round trips.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "channel_json.hpp"
#include "platform/json/writer.hpp"

namespace {

using json::Array;
using json::Object;
using json::Value;

// Writes a channel and hands back the text for comparison. A failed write is recorded with its
// error text, but the helper still returns, so the calling test goes on with whatever the result
// holds.
std::string write(const Channel& channel) {
    Result<std::string> written = writeChannel(channel);
    EXPECT_TRUE(written.ok()) << (written.error ? written.error->text : "");
    return written.value;
}

// Used in both directions by the sample test: as the exact output of the writer and as input for
// the reader. There is no line feed after the last brace, and the ampersand must appear as an
// escape.
const char* const sampleFile =
    "{\n"
    "  \"name\": \"Demo\",\n"
    "  \"id\": 7,\n"
    "  \"messages\": [\n"
    "    {\n"
    "      \"id\": 1,\n"
    "      \"text\": \"A \\u0026 B\\nsaid \\\"hi\\\"\"\n"
    "    },\n"
    "    {\n"
    "      \"id\": 2,\n"
    "      \"text\": null\n"
    "    },\n"
    "    {\n"
    "      \"id\": 3,\n"
    "      \"text\": []\n"
    "    }\n"
    "  ]\n"
    "}";

TEST(Writer, SampleFileByteForByte) {
    // The three messages tell apart a string, a null and an empty list; the last two must stay
    // different on the way out and back.
    const Channel channel{"Demo", 7, {{1, Value("A & B\nsaid \"hi\"")}, {2, Value()}, {3, Value(Array{})}}};
    EXPECT_EQ(write(channel), sampleFile);
    // And reading the sample gives that channel back.
    Channel read;
    // readChannel returns an error that is empty on success, so false here means that the sample
    // was read.
    ASSERT_FALSE(readChannel(sampleFile, read));
    EXPECT_EQ(read, channel);
}

TEST(Writer, EmptyChannelAndNestedTexts) {
    // Fields left at their defaults are still written, and an empty list stays on its line as []
    // instead of being opened over two lines.
    EXPECT_EQ(write(Channel{}), "{\n  \"name\": \"\",\n  \"id\": 0,\n  \"messages\": []\n}");
    const Value nested(Array{
        Value("a"), Value(Object{{"k", Value(Array{Value(true), Value(Object{})})}, {"z", Value(false)}}),
        Value(Array{})});
    // The lowest 64-bit id is built as a subtraction because 9223372036854775808 without its sign
    // does not fit a signed 64-bit literal.
    EXPECT_EQ(write(Channel{"", -5, {{-9223372036854775807 - 1, nested}}}),
              "{\n"
              "  \"name\": \"\",\n"
              "  \"id\": -5,\n"
              "  \"messages\": [\n"
              "    {\n"
              "      \"id\": -9223372036854775808,\n"
              "      \"text\": [\n"
              "        \"a\",\n"
              "        {\n"
              "          \"k\": [\n"
              "            true,\n"
              "            {}\n"
              "          ],\n"
              "          \"z\": false\n"
              "        },\n"
              "        []\n"
              "      ]\n"
              "    }\n"
              "  ]\n"
              "}");
}

TEST(Writer, ObjectKeysInByteOrder) {
    // A hand-built object that is not sorted is still written in key byte order.
    const Value text(
        Object{{"b", Value(1.0)}, {"\xC3\xA9", Value(2.0)}, {"B", Value(3.0)}, {"a", Value(4.0)}});
    const std::string out = write(Channel{"", 0, {{1, text}}});
    // Byte order puts B (0x42) before a (0x61) and b (0x62), and é last because its UTF-8 form
    // starts with 0xC3. The missing comma after the 2 shows that it is the last member.
    EXPECT_NE(out.find("\"B\": 3,\n        \"a\": 4,\n        \"b\": 1,\n        \"\xC3\xA9\": 2\n"),
              std::string::npos)
        << out;
}

struct NumberCase {
    double value;
    const char* written;
};

// Plain digits are expected from 1e-6 up to just below 1e21 in magnitude, and an exponent outside
// that range: 1e20 is spelled out while 1e21 becomes 1e+21. Digits are the fewest that still name
// the same double. The literal 9007199254740993 is 2^53 + 1, which no double can hold, so it is
// already 9007199254740992 before the writer sees it.
TEST(Writer, NumbersInTheirShortestForm) {
    const NumberCase cases[] = {
        {0.0, "0"},
        {-0.0, "-0"},
        {1.0, "1"},
        {-3.0, "-3"},
        {100.5, "100.5"},
        {0.1, "0.1"},
        {123456789.125, "123456789.125"},
        {1e20, "100000000000000000000"},
        {1e21, "1e+21"},
        {-1.5e21, "-1.5e+21"},
        {1e-6, "0.000001"},
        {1.234e-6, "0.000001234"},
        {1e-7, "1e-7"},
        {1.5e-7, "1.5e-7"},
        {-2.5e-10, "-2.5e-10"},
        {9007199254740993.0, "9007199254740992"},
        {1.2345678901234568e+29, "1.2345678901234568e+29"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {0.30000000000000004, "0.30000000000000004"},
        // Large whole numbers: the shortest digits, then zeros up to the point.
        {18446744073709551616.0, "18446744073709552000"},
        {-18446744073709551616.0, "-18446744073709552000"},
        {1152921504606846976.0, "1152921504606847000"},
        {9.999999999999999e20, "999999999999999900000"},
        {123456789012345678.0, "123456789012345680"},
        {1.5e20, "150000000000000000000"},
        {0.000001234567890123456, "0.000001234567890123456"},
    };
    for (const NumberCase& c : cases) {
        std::string out;
        // The returned error is empty for a finite number; the digits are appended to the string
        // passed in.
        EXPECT_FALSE(json::appendNumber(out, c.value));
        EXPECT_EQ(out, c.written) << "value " << c.value;
    }
}

TEST(Writer, NumbersWithoutJSONFormFailTheWrite) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double value;
        const char* error;
    } cases[] = {{inf, "json: unsupported value: +Inf"},
                 {-inf, "json: unsupported value: -Inf"},
                 {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"}};
    for (const auto& c : cases) {
        // The bad number sits in an object inside a list, so the error has to come up through both
        // containers before writeChannel can report it.
        Result<std::string> written =
            writeChannel(Channel{"", 0, {{1, Value(Array{Value(Object{{"x", Value(c.value)}})})}}});
        ASSERT_FALSE(written.ok());
        EXPECT_EQ(written.error->text, c.error);
    }
}

// The input is a std::string because one case starts with a zero byte, which would end a C string
// at once.
struct EscapeCase {
    std::string text;
    std::string written;
};

TEST(Writer, StringEscapes) {
    const EscapeCase cases[] = {
        {"plain text", "\"plain text\""},
        {"\"\\", R"("\"\\")"},
        {"\n\r\t", R"("\n\r\t")"},
        {"\b\f", R"("\u0008\u000c")"},
        {std::string("\0\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")"},
        {"\x7f/ ", "\"\x7f/ \""},
        {"<a href>&amp;", R"("\u003ca href\u003e\u0026amp;")"},
        {"\xE2\x80\xA8|\xE2\x80\xA9|\xE2\x80\xAA", "\"\\u2028|\\u2029|\xE2\x80\xAA\""},
        {"\xD0\x90\xD0\xBD\xD0\xB5\xD0\xBA \xF0\x9F\x98\x80",
         "\"\xD0\x90\xD0\xBD\xD0\xB5\xD0\xBA \xF0\x9F\x98\x80\""},
        {"a\xFF"
         "b\xE2\x82"
         "c\xED\xA0\x80",
         R"("a\ufffdb\ufffd\ufffdc\ufffd\ufffd\ufffd")"},
    };
    for (const EscapeCase& c : cases) {
        std::string out;
        json::appendString(out, c.text);
        EXPECT_EQ(out, c.written) << "text " << testing::PrintToString(c.text);
    }
    // Keys inside a text are escaped the same way.
    const std::string out = write(Channel{"<n>", 0, {{1, Value(Object{{"a<b", Value("&")}})}}});
    // The channel's name goes through the same escaping as keys and strings within a text.
    EXPECT_NE(out.find("\"name\": \"\\u003cn\\u003e\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"a\\u003cb\": \"\\u0026\""), std::string::npos) << out;
}

// A literal whose escapes the writer writes the same way is copied as it stands, giving what its
// decoded text would give; one with any other escape is left to be decoded, nothing appended.
TEST(Writer, LiteralsWithTheWritersOwnEscapesAreTakenAsTheyStand) {
    struct Case {
        std::string literal;  // the bytes between the quotes
        std::string text;     // what they decode to; empty: not taken
    };
    const std::vector<Case> cases = {
        {"plain", "plain"},
        {R"(a \"quoted\" line\nnext\r\tand \\ end\\)", "a \"quoted\" line\nnext\r\tand \\ end\\"},
        {"<b> & \xE2\x80\xA8 \xE2\x80\x94 \xD0\x90", "<b> & \xE2\x80\xA8 \xE2\x80\x94 \xD0\x90"},
        {R"(\\n<)", "\\n<"},
        {R"(a\/b)", ""},
        {R"(\b)", ""},
        {R"(x\f)", ""},
        {R"(\u00e9)", ""},
        {R"(ok\n then \u000a)", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.literal);
        std::string out = "kept|";
        const bool taken = json::appendLiteralBody(out, c.literal);
        EXPECT_EQ(taken, !c.text.empty());
        std::string expected = "kept|";
        // The decoded text is escaped afresh to get the expected bytes, so raw characters such as
        // < in a literal that is taken must come out just as they do on the ordinary path.
        if (taken) json::appendValidStringBody(expected, c.text);
        EXPECT_EQ(out, expected);
    }
}

// A plain escaper to check long texts against, where the writer takes its vector path.
std::string referenceEscape(const std::string& s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // These two separators are tested first, since their lead byte 0xE2 would otherwise send
        // them to the last branch, which copies characters unchanged. Near the end of the text
        // compare sees fewer than three bytes and simply finds no match.
        if (s.compare(i, 3, "\xE2\x80\xA8") == 0 || s.compare(i, 3, "\xE2\x80\xA9") == 0) {
            out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 3;
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c == '\n') {
            out += "\\n", ++i;
        } else if (c == '\r') {
            out += "\\r", ++i;
        } else if (c == '\t') {
            out += "\\t", ++i;
        } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            // Six characters and the closing zero need seven bytes, so eight are enough.
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
            out += buffer;
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c), ++i;
        } else {
            // The test pieces are whole characters; 0xFF stands alone and is invalid.
            const size_t n = c >= 0xF0 && c <= 0xF4  ? 4
                             : c >= 0xE0 && c < 0xF0 ? 3
                             : c >= 0xC2 && c < 0xE0 ? 2
                                                     : 0;
            // Only the lead byte is looked at, not the bytes after it. This is enough for the
            // pieces used here, but a cut or malformed sequence added to them would be copied as
            // if it were valid.
            if (n == 0) {
                out += "\\ufffd", ++i;
            } else {
                out += s.substr(i, n), i += n;
            }
        }
    }
    return out + "\"";
}

TEST(Writer, LongTextsEscapedLikeShortOnes) {
    // The fixed seed gives the same texts on every run, so a failure can be repeated.
    std::mt19937 random(3);
    const std::vector<std::string> pieces = {"a",
                                             "bc",
                                             " ",
                                             "\xD0\x96",
                                             "\xE2\x82\xAC",
                                             "\xE2\x80\xA8",
                                             "\xE2\x80\xA9",
                                             "\xE2\x80\xAA",
                                             "<",
                                             ">",
                                             "&",
                                             "\"",
                                             "\\",
                                             "\n",
                                             "\x01",
                                             "\x1f",
                                             "/",
                                             "\x7f",
                                             "\xF0\x9F\x98\x80"};
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        // Up to 149 pieces of one to four bytes each make texts from empty to several hundred
        // bytes, so special characters fall at many different offsets.
        const int length = static_cast<int>(random() % 150);
        // Every third round gets one invalid byte, at a position from 0 to length inclusive; -1
        // matches no index and means none.
        const int invalidAt = round % 3 == 0 ? static_cast<int>(random() % (length + 1)) : -1;
        // The loop runs one step past the last piece so that the invalid byte can also stand at
        // the very end.
        for (int i = 0; i <= length; ++i) {
            if (i == invalidAt) text += "\xFF";  // between whole characters, so the reference knows it
            if (i < length) text += pieces[random() % pieces.size()];
        }
        std::string out;
        json::appendString(out, text);
        ASSERT_EQ(out, referenceEscape(text)) << testing::PrintToString(text);
    }
}

// The messages include a repeated id, both ends of the 64-bit range and texts of every JSON kind,
// so nothing may be merged, reordered or changed in type.
TEST(Writer, WriteThenReadGivesTheSameChannel) {
    const Channel channel{
        "Канал <&>",
        -42,
        {
            {1, Value("Анекдот < & > \xC3\xA9 \"q\" \\ \n\t\b\f\x01 \xE2\x80\xA8")},
            {1, Value()},
            {0, Value(true)},
            {-7, Value(5.0)},
            {INT64_MAX,
             Value(Array{Value("part"), Value(1e-7), Value(-0.0), Value(1e21), Value(0.1), Value(Array{})})},
            {INT64_MIN,
             Value(Object{{"A", Value()}, {"a", Value(Object{{"", Value("")}})}, {"z\n", Value(false)}})},
            {3, Value(Array{})},
            {4, Value(Object{})},
            {5, Value(std::string(""))},
        }};
    const std::string once = write(channel);
    Channel back;
    ASSERT_FALSE(readChannel(once, back));
    EXPECT_EQ(back, channel);
    // Writing what was read must give the same bytes again, which also catches differences that
    // comparing the values could miss.
    EXPECT_EQ(write(back), once);
    const Value& negativeZero = back.Messages[4].Text.Value.array()->at(2);
    // Negative zero compares equal to zero as a double, so its sign needs a check of its own.
    EXPECT_TRUE(std::signbit(std::get<double>(negativeZero.data)));
}

TEST(Writer, ReadThenWriteNormalisesNumbersAndKeys) {
    Channel channel;
    // The input exercises several rules at once: "ID" is accepted for "id", the unknown member "x"
    // is dropped, the later of two "a" members wins, and the absent name becomes an empty string.
    // The channel's id comes after the messages here but is written before them.
    ASSERT_FALSE(readChannel(
        R"({"messages":[{"ID":1,"text":[1.0,100.50,1e20,1E-7,-0.0,{"b":1,"a":2,"a":3}],"x":1}],"id":5})",
        channel));
    EXPECT_EQ(
        write(channel),
        "{\n  \"name\": \"\",\n  \"id\": 5,\n  \"messages\": [\n    {\n      \"id\": 1,\n      \"text\": [\n"
        "        1,\n        100.5,\n        100000000000000000000,\n        1e-7,\n        -0,\n        {\n"
        "          \"a\": 3,\n          \"b\": 1\n        }\n      ]\n    }\n  ]\n}");
}

// Runs `work` on a thread of its own with a stack of `stackBytes`, and waits for it.
void runWithStack(size_t stackBytes, const std::function<void()>& work) {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, stackBytes), 0);
    pthread_t thread;
    // A lambda without captures converts to the plain function pointer that pthread_create takes,
    // so the work travels through the void pointer instead.
    auto start = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    // The cast only fits the parameter type, as the thread turns the pointer back into a const
    // one. A failed assertion leaves this helper alone, not the calling test.
    ASSERT_EQ(pthread_create(&thread, &attributes, start, const_cast<std::function<void()>*>(&work)), 0);
    // The thread holds only a pointer to the caller's function object, so it must have ended
    // before this returns.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

TEST(Writer, DeepestTextOnASmallStack) {
    // A text of lists nested 9,997 deep fills the 10,000 open lists and objects that a file may
    // have; it is read, written and let go on a 256 KiB stack.
    const size_t depth = 9997;
    const std::string file =
        R"({"messages":[{"id":1,"text":)" + std::string(depth, '[') + std::string(depth, ']') + "}]}";
    std::string expected =
        "{\n  \"name\": \"\",\n  \"id\": 0,\n  \"messages\": [\n    {\n      \"id\": 1,\n"
        "      \"text\": ";
    // Every list but the innermost opens a new line for its one element, two spaces deeper each
    // time. With a depth of 3 the indents would be 8 and 10, followed by the innermost [].
    for (size_t level = 0; level + 1 < depth; ++level) {
        expected += "[\n" + std::string(8 + 2 * level, ' ');
    }
    expected += "[]";
    // The brackets close from the inside out, each at the indent of the line its list began on.
    // The decrement in the condition makes the first level depth - 2; for a depth of 3 the indents
    // are 8 and then 6.
    for (size_t level = depth - 1; level-- > 0;) expected += "\n" + std::string(6 + 2 * level, ' ') + "]";
    expected += "\n    }\n  ]\n}";
    std::string written;
    runWithStack(256 * 1024, [&] {
        // The channel is local to this function so that its destruction also happens on the small
        // stack; only the written text is moved out.
        Channel channel;
        MaybeError read = readChannel(file, channel);
        EXPECT_FALSE(read) << read->text;
        Result<std::string> out = writeChannel(channel);
        EXPECT_TRUE(out.ok());
        written = std::move(out.value);
    });
    // The indentation alone comes to about 200 million bytes, as it grows with the square of the
    // depth.
    EXPECT_EQ(written, expected);
}

}  // namespace
