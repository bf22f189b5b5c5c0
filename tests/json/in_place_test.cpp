// Reading in place: string texts decoded within the input's own bytes must come out as the held
// read gives them, errors included, and stay there rather than in copies of their own.
#include <gtest/gtest.h>

#include <string>

#include "channel_json.hpp"
#include "platform/json/cursor.hpp"

namespace {

// Whether `text` lies within `bytes`.
bool within(std::string_view text, const std::string& bytes) {
    return text.data() >= bytes.data() && text.data() + text.size() <= bytes.data() + bytes.size();
}

struct InPlaceCase {
    std::string text;  // the text as written in the input
    bool borrowed;     // whether the read in place leaves it in the input's bytes
};

TEST(InPlace, TextsComeOutAsTheHeldReadGivesThem) {
    const InPlaceCase cases[] = {
        {R"("")", true},
        {R"("plain words")", true},
        {R"("a\"b\\c\/d\be\ff\ng\rh\ti")", true},
        {R"("\u0041\u00e9\u20AC\u0000")", true},
        {R"("\ud83d\ude00 and \uD83D\uDE00x")", true},
        {R"("\ud800 \udc00\ud800 \ud800\u0041 \ud800\ud800\udc00 \ud800\n")", true},
        {R"("\n")", true},
        {R"("\\\\\\\\")", true},
        {"\"\xD0\x90\xD0\xBD\xD0\xB5\xD0\xBA \\u003c\\u003e\\u0026 \xE2\x80\x94 \\\"\xD0\xB0\\\"\"", true},
        {"\"" + std::string(100, 'x') + "\\n" + std::string(100, 'y') + "\\u20ac\"", true},
        // A byte that is not valid UTF-8 becomes the three bytes of U+FFFD: no room for that.
        {"\"\xFF\"", false},
        {"\"a\\n\xE2\x82\"", false},
        {"\"\x80\\n\xBF\"", false},
        // Not strings: held as before.
        {"5", false},
        {"[\"a\\n\",{\"b\":\"c\\t\"}]", false},
        {"null", false},
    };
    for (const InPlaceCase& c : cases) {
        // The second message is plain, in a document that is not valid UTF-8 throughout when the
        // first text is not, so each string is judged on its own.
        const std::string input = R"({"name":"n\u00e9","messages":[{"id":1,"text":)" + c.text +
                                  R"(},{"id":2,"text":"\u0442\u0432\u043e"}],"id":3})";
        Channel held;
        ASSERT_FALSE(readChannel(input, held)) << input;
        std::string bytes = input;
        Channel inPlace;
        ASSERT_FALSE(readChannelInPlace(bytes, inPlace)) << input;
        EXPECT_EQ(inPlace, held) << input;
        ASSERT_EQ(inPlace.Messages.size(), 2u);
        const MessageText& first = inPlace.Messages[0].Text;
        EXPECT_EQ(first.Borrowed.data() != nullptr, c.borrowed) << input;
        if (c.borrowed) {
            EXPECT_TRUE(within(first.Borrowed, bytes)) << input;
            EXPECT_TRUE(first.Value.isNull()) << input;
        }
        EXPECT_TRUE(within(inPlace.Messages[1].Text.Borrowed, bytes)) << input;
        EXPECT_EQ(inPlace.Messages[1].Text.string(), "\xD1\x82\xD0\xB2\xD0\xBE");
        EXPECT_EQ(inPlace.Name, "n\xC3\xA9");
    }
}

TEST(InPlace, ALaterTextReplacesAnEarlierOneOfEitherKind) {
    const struct {
        std::string input;
        MessageText expected;
    } cases[] = {
        {R"({"messages":[{"text":"a\n","text":5}]})", json::Value(5.0)},
        {R"({"messages":[{"text":[1],"text":"b\t"}]})", json::Value("b\t")},
        {R"({"messages":[{"text":"a","text":null}]})", json::Value()},
        // A later list is read over the earlier one's messages.
        {R"({"messages":[{"text":"a"},{"text":[2]}],"messages":[{"id":4},{"text":"c"}]})", json::Value("a")},
    };
    for (const auto& c : cases) {
        std::string bytes = c.input;
        Channel channel;
        ASSERT_FALSE(readChannelInPlace(bytes, channel)) << c.input;
        ASSERT_FALSE(channel.Messages.empty());
        EXPECT_EQ(channel.Messages[0].Text, c.expected) << c.input;
        // A borrowed text never keeps a held value beside it.
        if (channel.Messages[0].Text.Borrowed.data()) {
            EXPECT_TRUE(channel.Messages[0].Text.Value.isNull());
        }
    }
}

TEST(InPlace, FaultsAreThoseOfTheHeldRead) {
    const std::string inputs[] = {
        // Syntax faults: nothing read, no byte changed.
        R"({"messages":[{"id":1,"text":"a\nb"}]} x)",
        R"({"messages":[{"id":1,"text":"a\nb"},]})",
        "{\"messages\":[{\"text\":\"a\\n\x01\"}]}",
        R"({"messages":[{"text":"a\n)",
        // Mismatches: the rest is read all the same.
        R"({"messages":[{"id":"x","text":"a\nb"},{"id":2,"text":"c\td"}]})",
        R"({"messages":[{"id":1,"text":1e999},{"id":2,"text":"c\td"}]})",
        R"({"name":5,"messages":[{"id":1,"text":"a\nb"}]})",
        R"(["a\n"])",
    };
    for (const std::string& input : inputs) {
        Channel held{"before", 8, {Message{1, json::Value("kept")}}};
        const MaybeError heldFault = readChannel(input, held);
        ASSERT_TRUE(heldFault) << input;
        Channel inPlace{"before", 8, {Message{1, json::Value("kept")}}};
        std::string bytes = input;
        const MaybeError fault = readChannelInPlace(bytes, inPlace);
        ASSERT_TRUE(fault) << input;
        EXPECT_EQ(fault->text, heldFault->text);
        EXPECT_EQ(inPlace, held) << input;
        const bool syntax = fault->text.rfind("json: ", 0) != 0;
        if (syntax) {
            EXPECT_EQ(bytes, input);
        }
    }
}

TEST(InPlace, TheCursorLeavesTheBytesBeforeItsLimit) {
    std::string bytes = R"(["x\ty", "p\tq"])";
    const std::string before = bytes;
    json::Document document;
    ASSERT_FALSE(json::openDocument(bytes, document));
    document.writable = bytes.data();
    json::Cursor cursor(document);
    ASSERT_EQ(cursor.peek(), '[');
    ASSERT_TRUE(cursor.enter());
    cursor.leaveBytesBefore(bytes.find("\"p"));
    ASSERT_EQ(cursor.peek(), '"');
    std::string_view view;
    EXPECT_FALSE(cursor.stringInPlace(view));
    EXPECT_EQ(bytes, before);
    std::string held;
    cursor.string(held);  // the cursor was left at the string
    EXPECT_EQ(held, "x\ty");
    ASSERT_TRUE(cursor.next());
    ASSERT_EQ(cursor.peek(), '"');
    ASSERT_TRUE(cursor.stringInPlace(view));
    EXPECT_EQ(view, "p\tq");
    EXPECT_TRUE(within(view, bytes));
    EXPECT_FALSE(cursor.next());
}

}  // namespace
