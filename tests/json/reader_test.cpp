// The reader: syntax faults, mismatches and what a successful read puts into the records.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "channel_json.hpp"

namespace {

// The error text of reading `input` into a fresh Channel, or "" on success.
std::string readError(std::string_view input) {
    // A fresh Channel for each call keeps one input's values from showing up in the next case.
    Channel channel;
    MaybeError fault = readChannel(input, channel);
    // Only the text is handed on, so "" stands for success here. The tables below compare the
    // whole string, which makes the exact wording of a fault part of what is tested.
    return fault ? fault->text : "";
}

// Reads an input that is expected to be accepted. A fault is recorded as a non-fatal failure and
// whatever was read is still returned, so callers that index into Messages check the size first
// where a wrong count is plausible. The input is printed because the failure is located in this
// helper, not in the test that called it.
Channel readOK(std::string_view input) {
    Channel channel;
    MaybeError fault = readChannel(input, channel);
    EXPECT_FALSE(fault) << "input: " << input << "\nerror: " << (fault ? fault->text : "");
    return channel;
}

// The text of the single message of `{"messages":[{"text": <text>}]}`.
json::Value readText(const std::string& text) {
    // The text is pasted into the document as it stands, so it must already be JSON: a string
    // needs its own quotes, and a list or object its own brackets.
    Channel channel = readOK(R"({"messages":[{"text":)" + text + "}]}");
    // Indexing an empty list would be undefined behaviour. A wrong count is recorded as a failure
    // and a null value is returned, so the calling test goes on to its own checks.
    if (channel.Messages.size() != 1) {
        ADD_FAILURE() << "expected one message for text " << text;
        return {};
    }
    // Value alone is enough here because readChannel is the held read. Borrowed is filled by the
    // read in place, which then leaves Value null.
    return channel.Messages[0].Text.Value;
}

// One input with the full error text it must give.
struct ErrorCase {
    std::string input;
    std::string error;
};

// Each input breaks the syntax at one point, and the text must name both the offending character
// and the state it was met in. Input that simply stops has a text of its own, whatever construct
// was open at the time.
TEST(ReaderSyntax, FaultsNameTheCharacterAndWhereItWasMet) {
    const ErrorCase cases[] = {
        {"", "unexpected end of JSON input"},
        {" \t\r\n ", "unexpected end of JSON input"},
        {"{\"a\":1", "unexpected end of JSON input"},
        {"{\"a\"", "unexpected end of JSON input"},
        {"[1,", "unexpected end of JSON input"},
        {"\"abc", "unexpected end of JSON input"},
        {"\"\\u12", "unexpected end of JSON input"},
        {"-", "unexpected end of JSON input"},
        {"tru", "unexpected end of JSON input"},
        {"[1,]", "invalid character ']' looking for beginning of value"},
        {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
        {"01", "invalid character '1' after top-level value"},
        {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value"},
        {"{} x", "invalid character 'x' after top-level value"},
        {"{}{}", "invalid character '{' after top-level value"},
        {"{\"a\":1}/*c*/", "invalid character '/' after top-level value"},
        {"{\"a\" 1}", "invalid character '1' after object key"},
        {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
        {"[1 2]", "invalid character '2' after array element"},
        {"[01]", "invalid character '1' after array element"},
        {"{'a':1}", "invalid character '\\'' looking for beginning of object key string"},
        {"'a'", "invalid character '\\'' looking for beginning of value"},
        {"{1:2}", "invalid character '1' looking for beginning of object key string"},
        {"\x0c{}", "invalid character '\\f' looking for beginning of value"},
        {"[\x80]", "invalid character '\\u0080' looking for beginning of value"},
        {"[+1]", "invalid character '+' looking for beginning of value"},
        {"[.5]", "invalid character '.' looking for beginning of value"},
        {"\"a\x01\"", "invalid character '\\x01' in string literal"},
        {"\"a\tb\"", "invalid character '\\t' in string literal"},
        {"\"\\x\"", "invalid character 'x' in string escape code"},
        {"\"\\'\"", "invalid character '\\'' in string escape code"},
        {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
        {"-a", "invalid character 'a' in numeric literal"},
        {"[-]", "invalid character ']' in numeric literal"},
        {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
        {"1ex", "invalid character 'x' in exponent of numeric literal"},
        {"1e+x", "invalid character 'x' in exponent of numeric literal"},
        {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
        {"tx", "invalid character 'x' in literal true (expecting 'r')"},
        {"trux", "invalid character 'x' in literal true (expecting 'e')"},
        {"fx", "invalid character 'x' in literal false (expecting 'a')"},
        {"fax", "invalid character 'x' in literal false (expecting 'l')"},
        {"falx", "invalid character 'x' in literal false (expecting 's')"},
        {"fals0", "invalid character '0' in literal false (expecting 'e')"},
        {"nUll", "invalid character 'U' in literal null (expecting 'u')"},
        {"nux", "invalid character 'x' in literal null (expecting 'l')"},
        {"nulx", "invalid character 'x' in literal null (expecting 'l')"},
        {"truex", "invalid character 'x' after top-level value"},
        {"[1\"]", "invalid character '\"' after array element"},
    };
    for (const ErrorCase& c : cases) {
        // PrintToString escapes control and non-ASCII bytes, which would otherwise garble the
        // failure message.
        EXPECT_EQ(readError(c.input), c.error) << "input: " << testing::PrintToString(c.input);
    }
}

// Short strings are looked at 32 bytes at a time where that much input follows: what lies
// before, at and past the end of that window is found as it is at the end of the input.
TEST(ReaderSyntax, ShortStringsFollowedByMoreInput) {
    // Forty spaces are more than the 32-byte window, so a string followed by this padding always
    // has enough input after it to be looked at that way.
    const std::string pad(40, ' ');
    // Thirty letters bring the next byte to the edge of the window. Counting from 0 after the
    // opening quote, that byte is at offset 30; one or two more letters move it to 31 or 32, the
    // last byte of 32 and the first one past them.
    const std::string a30(30, 'a');
    // The texts are the same as for strings at the very end of the input, so the two ways of
    // looking at a string must agree on both the character and its description.
    const ErrorCase faults[] = {
        {"\"a\x01\"", "invalid character '\\x01' in string literal"},
        {"\"a\tb\"", "invalid character '\\t' in string literal"},
        {"\"ab\\x\"", "invalid character 'x' in string escape code"},
        {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
        {"\"" + a30 + "\x01\"", "invalid character '\\x01' in string literal"},
        {"\"" + a30 + "a\x01\"", "invalid character '\\x01' in string literal"},
        {"\"" + a30 + "aa\x01\"", "invalid character '\\x01' in string literal"},
    };
    for (const ErrorCase& c : faults) {
        // The same literal is tried as a list element here and as an object key below, since
        // strings occur in both places and the fault must not depend on which.
        EXPECT_EQ(readError("[" + c.input + pad + "]"), c.error)
            << "input: " << testing::PrintToString(c.input);
        EXPECT_EQ(readError("{" + c.input + pad + ":1}"), c.error)
            << "key: " << testing::PrintToString(c.input);
    }
    // The closing quote is moved over offsets 30, 31 and 32 in the same way. In the case with an
    // escaped quote the backslash is at 30, the quote it escapes at 31 and the real end at 32, so
    // taking the first quote as the end would cut the text short. In the last case the backslash
    // before the quote is itself escaped, so that quote does close the string.
    const struct {
        std::string literal;
        std::string text;
    } texts[] = {
        {"\"\"", ""},
        {"\"" + a30 + "\"", a30},
        {"\"" + a30 + "a\"", a30 + "a"},
        {"\"" + a30 + "aa\"", a30 + "aa"},
        {"\"" + a30 + "\\\"\"", a30 + "\""},
        {"\"a\\\"b\"", "a\"b"},
        {"\"a\\\\\"", "a\\"},
    };
    for (const auto& t : texts) {
        SCOPED_TRACE(t.literal);
        // The "pad" member puts more than 32 bytes after the text. It is an unknown key and is
        // skipped.
        Channel c = readOK(R"({"messages":[{"text":)" + t.literal + R"(, "pad": ")" + pad + R"("}]})");
        ASSERT_EQ(c.Messages.size(), 1u);
        EXPECT_EQ(c.Messages[0].Text.Value, json::Value(t.text));
        // As a key the literal is followed by the padding as well. None of these keys names a
        // field, the empty one included, so the member is skipped and the read succeeds.
        const std::string key = "{" + t.literal + ":" + pad + "1}";
        EXPECT_EQ(readError(key), "");
    }
}

TEST(ReaderSyntax, DepthLimitIsTenThousandOpenListsAndObjects) {
    const std::string deepest = std::string(10000, '[') + std::string(10000, ']');
    // A mismatch rather than a syntax fault is the proof that 10000 levels pass: the syntax was
    // accepted, and only then was the list refused as a Channel.
    EXPECT_EQ(readError(deepest), "json: cannot unmarshal array into value of type Channel");
    // The fault is the bracket that opens the 10001st, even before the input ends.
    EXPECT_EQ(readError(std::string(10001, '[')), "invalid character '[' exceeded max depth");
    std::string objects;
    // This opens 10000 objects and closes none, so the "{}" added below is the 10001st level.
    for (int i = 0; i < 10000; ++i) objects += "{\"a\":";
    EXPECT_EQ(readError(objects + "{}"), "invalid character '{' exceeded max depth");
    // A number opens no level, so the same nesting around a 1 is within the limit. The key "a" is
    // unknown and its value is skipped, hence no mismatch either.
    EXPECT_EQ(readError(objects + "1" + std::string(10000, '}')), "");
}

TEST(ReaderSyntax, SyntaxFaultAnywhereLeavesTheTargetUntouched) {
    // Every field starts with a value other than its default, so a write to any of them would show
    // in the comparison.
    Channel channel{"keep", 3, {Message{1, json::Value("t")}}};
    const Channel before = channel;
    // The stray x comes after a complete object with a new name, a new id and an empty list. For
    // the target to stay as it was, the syntax has to be checked to the end before anything is
    // stored.
    MaybeError fault = readChannel(R"({"name":"new","id":9,"messages":[]} x)", channel);
    ASSERT_TRUE(fault);
    EXPECT_EQ(channel, before);
    // A syntax fault late in the file wins over a mismatch that comes before it.
    fault = readChannel(R"({"id":"x","messages":[{"id":1},]})", channel);
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->text, "invalid character ']' looking for beginning of value");
    EXPECT_EQ(channel, before);
}

TEST(ReaderMismatch, TextsNameTheKindTheFieldAndTheType) {
    // A field is named by the type that holds it and then the path of keys, so a message's id is
    // Message.messages.id. A list element that is no object is reported against the list's own
    // field, with type Message. The digits are quoted when a number was acceptable but this one
    // does not fit, as with 1.5 for an id; where no number could fit, only the kind is named. For
    // an id 1.0 and 1e3 are refused although their values are whole. The name is the field's own
    // spelling, so "ID" is reported as id.
    const ErrorCase cases[] = {
        {R"({"messages":[{"id":"1"}]})",
         "json: cannot unmarshal string into field Message.messages.id of type int64"},
        {R"({"name":5})", "json: cannot unmarshal number into field Channel.name of type string"},
        {R"({"name":true})", "json: cannot unmarshal bool into field Channel.name of type string"},
        {R"({"name":{"a":1}})", "json: cannot unmarshal object into field Channel.name of type string"},
        {R"({"name":["a"]})", "json: cannot unmarshal array into field Channel.name of type string"},
        {R"({"id":"5"})", "json: cannot unmarshal string into field Channel.id of type int64"},
        {R"({"id":false})", "json: cannot unmarshal bool into field Channel.id of type int64"},
        {R"({"id":[1]})", "json: cannot unmarshal array into field Channel.id of type int64"},
        {R"({"id":1.5})", "json: cannot unmarshal number 1.5 into field Channel.id of type int64"},
        {R"({"messages":{}})", "json: cannot unmarshal object into field Channel.messages of type []Message"},
        {R"({"messages":"x"})",
         "json: cannot unmarshal string into field Channel.messages of type []Message"},
        {R"({"messages":7})", "json: cannot unmarshal number into field Channel.messages of type []Message"},
        {R"({"messages":["x"]})",
         "json: cannot unmarshal string into field Channel.messages of type Message"},
        {R"({"messages":[[]]})", "json: cannot unmarshal array into field Channel.messages of type Message"},
        {R"({"messages":[true]})", "json: cannot unmarshal bool into field Channel.messages of type Message"},
        {R"({"messages":[{"id":1.0}]})",
         "json: cannot unmarshal number 1.0 into field Message.messages.id of type int64"},
        {R"({"messages":[{"id":1e3}]})",
         "json: cannot unmarshal number 1e3 into field Message.messages.id of type int64"},
        {R"({"messages":[{"ID":1E3}]})",
         "json: cannot unmarshal number 1E3 into field Message.messages.id of type int64"},
        {R"({"messages":[{"id":9223372036854775808}]})",
         "json: cannot unmarshal number 9223372036854775808 into field Message.messages.id of type int64"},
        {R"({"messages":[{"id":-9223372036854775809}]})",
         "json: cannot unmarshal number -9223372036854775809 into field Message.messages.id of type int64"},
        {R"({"messages":[{"id":{}}]})",
         "json: cannot unmarshal object into field Message.messages.id of type int64"},
        {R"({"messages":[{"text":1e400}]})",
         "json: cannot unmarshal number 1e400 into value of type float64"},
        {R"({"messages":[{"text":[1,{"a":-1E+400}]}]})",
         "json: cannot unmarshal number -1E+400 into value of type float64"},
        {"[]", "json: cannot unmarshal array into value of type Channel"},
        {"\"x\"", "json: cannot unmarshal string into value of type Channel"},
        {" 5 ", "json: cannot unmarshal number into value of type Channel"},
        {"1e400", "json: cannot unmarshal number into value of type Channel"},
        {"true", "json: cannot unmarshal bool into value of type Channel"},
    };
    for (const ErrorCase& c : cases) {
        EXPECT_EQ(readError(c.input), c.error) << "input: " << c.input;
    }
}

TEST(ReaderMismatch, ReadingGoesOnAndTheFirstMismatchIsReported) {
    Channel channel;
    // There are five mismatches in input order: the channel's id, its name, the element 7, the id
    // "y" and the overflowing 1e999. The first one is reported, and everything that does fit is
    // still stored.
    MaybeError fault = readChannel(
        R"({"id":"x","name":5,"messages":[7,{"id":"y","text":"kept"},{"id":3,"text":1e999}],"name":"N"})",
        channel);
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->text, "json: cannot unmarshal string into field Channel.id of type int64");
    // The later "name" is read normally even though an earlier one did not fit.
    EXPECT_EQ(channel.Name, "N");
    ASSERT_EQ(channel.Messages.size(), 3u);
    // An element that is no message still takes up its place with default values, so the ones
    // after it keep their positions.
    EXPECT_EQ(channel.Messages[0], Message{});
    EXPECT_EQ(channel.Messages[1].Text, json::Value("kept"));
    // The id was read before the text overflowed and stays.
    EXPECT_EQ(channel.Messages[2].ID, 3);
}

TEST(ReaderValues, NullsAbsentKeysAndTopLevelNull) {
    Channel channel{"keep", 3, {Message{1, json::Value("t")}}};
    const Channel before = channel;
    // A top-level null is accepted and changes nothing, unlike the other non-object values, which
    // are mismatches.
    EXPECT_FALSE(readChannel(" null ", channel));
    EXPECT_EQ(channel, before);
    // For a name or an id, null means the same as an absent key: the earlier value stays.
    EXPECT_FALSE(readChannel(R"({"name":null,"id":null})", channel));
    EXPECT_EQ(channel, before);
    EXPECT_FALSE(readChannel(R"({})", channel));
    EXPECT_EQ(channel, before);
    // For the list null is not the same as absent: it empties the list.
    EXPECT_FALSE(readChannel(R"({"messages":null})", channel));
    EXPECT_TRUE(channel.Messages.empty());

    // Fields that a message leaves out have their defaults, and a null element counts as a message
    // with nothing set, so four elements give four messages.
    Channel fresh = readOK(R"({"messages":[{"id":4},{"text":"x"},null,{}]})");
    ASSERT_EQ(fresh.Messages.size(), 4u);
    EXPECT_EQ(fresh.Messages[0], (Message{4, {}}));
    EXPECT_EQ(fresh.Messages[1], (Message{0, json::Value("x")}));
    EXPECT_EQ(fresh.Messages[2], Message{});
    EXPECT_EQ(fresh.Messages[3], Message{});
    // A text can itself be null, so here null replaces the earlier "a" instead of leaving it, as
    // it would for an id.
    EXPECT_EQ(readOK(R"({"messages":[{"id":1,"text":"a","text":null}]})").Messages[0].Text, json::Value());
}

TEST(ReaderValues, IntegerIDs) {
    EXPECT_EQ(readOK(R"({"id":-0})").ID, 0);
    // These are the two ends of the int64 range. One step beyond either is a mismatch, as the
    // table of mismatches above shows.
    EXPECT_EQ(readOK(R"({"id":9223372036854775807})").ID, INT64_MAX);
    EXPECT_EQ(readOK(R"({"id":-9223372036854775808})").ID, INT64_MIN);
    EXPECT_EQ(readOK(R"({"messages":[{"id":-17}]})").Messages[0].ID, -17);
}

TEST(ReaderKeys, ExactThenCaseInsensitiveAndUnknownKeysSkipped) {
    // The 1e400 under "extra" would be a mismatch inside a text, but values of unknown keys are
    // skipped without being converted. Matching covers the whole key: "id " with a trailing space
    // and the shortened "nam" are both unknown, so neither overwrites the values read before.
    Channel c =
        readOK(R"({"NAME":"n","Id":2,"MESSAGES":[{"ID":5,"Text":"t","extra":{"deep":[1e400,{"x":null}]}}],)"
               R"("other":[{"id":1}],"id ":99,"nam":"no"})");
    EXPECT_EQ(c.Name, "n");
    EXPECT_EQ(c.ID, 2);
    ASSERT_EQ(c.Messages.size(), 1u);
    EXPECT_EQ(c.Messages[0], (Message{5, json::Value("t")}));
    // Escapes are resolved before matching; the long s folds to s; the Kelvin sign folds to k
    // and so matches none of these keys; other non-ASCII letters never match.
    EXPECT_EQ(readOK(R"({"\u0069d":4})").ID, 4);
    // C5 BF is the long s, put here in place of all three letters s. The literal is split because
    // the a of "age" is a hex digit and would otherwise be taken into the escape \xBF.
    EXPECT_EQ(readOK("{\"me\xC5\xBF\xC5\xBF"
                     "age\xC5\xBF\":[{\"id\":1}]}")
                  .Messages.size(),
              1u);
    EXPECT_EQ(readOK(R"({"me\u017fsages":[{"id":1}]})").Messages.size(), 1u);
    EXPECT_EQ(readOK("{\"\xE2\x84\xAAid\":4}").ID, 0);
    // The D is written as \x44 because a plain D would be read as another digit of \xB0.
    EXPECT_EQ(readOK("{\"\xC4\xB0\x44\":4}").ID, 0);  // U+0130 is not a form of i
    // Two keys matching the same field: the later value is read over the earlier.
    EXPECT_EQ(readOK(R"({"ID":1,"id":2})").ID, 2);
    EXPECT_EQ(readOK(R"({"id":2,"ID":1})").ID, 1);
    // Keys inside a text stay as written.
    const json::Value text = readText(R"({"ID":1,"id":2})");
    // The pointer is null when the value is no object, so this must stop the test before it is
    // dereferenced.
    ASSERT_NE(text.object(), nullptr);
    EXPECT_EQ(text.object()->size(), 2u);
    // A key inside a text is decoded, escapes and all, beside keys read as they stand.
    const json::Value escaped = readText(R"({"b":1,"\u0061\n":2,"c":3})");
    ASSERT_NE(escaped.object(), nullptr);
    ASSERT_EQ(escaped.object()->size(), 3u);
    // Members are kept in key order, so the key written second comes first: its decoded form
    // begins with a, which sorts before b and c.
    EXPECT_EQ((*escaped.object())[0].key, "a\n");
    EXPECT_EQ((*escaped.object())[1].key, "b");
    EXPECT_EQ((*escaped.object())[2].key, "c");
}

TEST(ReaderKeys, RepeatedMessagesListIsReadOverTheEarlierOne) {
    // The second list is shorter, so the result has one message. That message is read over the
    // first one of the earlier list: it has no id of its own and keeps 1, while its text becomes
    // "c".
    Channel c = readOK(R"({"messages":[{"id":1,"text":"a"},{"id":2,"text":"b"}],"messages":[{"text":"c"}]})");
    ASSERT_EQ(c.Messages.size(), 1u);
    EXPECT_EQ(c.Messages[0], (Message{1, json::Value("c")}));

    // The other way round, element 0 gets the id 5 and keeps the text "a". The two elements beyond
    // the earlier list start from defaults.
    c = readOK(R"({"messages":[{"id":1,"text":"a"}],"messages":[{"id":5},null,{"text":"z"}]})");
    ASSERT_EQ(c.Messages.size(), 3u);
    EXPECT_EQ(c.Messages[0], (Message{5, json::Value("a")}));
    EXPECT_EQ(c.Messages[1], Message{});
    EXPECT_EQ(c.Messages[2], (Message{0, json::Value("z")}));

    // Shrunk by one list, then grown by another: the new elements start fresh.
    c = readOK(R"({"messages":[{"id":1},{"id":2},{"id":3}],"messages":[{}],"messages":[{},{},{"text":1}]})");
    ASSERT_EQ(c.Messages.size(), 3u);
    EXPECT_EQ(c.Messages[0].ID, 1);
    EXPECT_EQ(c.Messages[1], Message{});
    EXPECT_EQ(c.Messages[2], (Message{0, json::Value(1.0)}));

    EXPECT_TRUE(readOK(R"({"messages":[{"id":1}],"messages":[]})").Messages.empty());
    // A text is replaced whole, never merged.
    c = readOK(R"({"messages":[{"text":{"a":1}}],"messages":[{"text":{"b":2}}]})");
    // The key "a" of the earlier object must be gone. Messages are read over one another field by
    // field, but the text is a single value in that respect.
    EXPECT_EQ(c.Messages[0].Text, json::Value(json::Object{{"b", json::Value(2.0)}}));
}

TEST(ReaderText, ValuesOfEveryKind) {
    EXPECT_EQ(readText("5"), json::Value(5.0));
    EXPECT_EQ(readText("1.0"), json::Value(1.0));
    EXPECT_EQ(readText("-2.5e-3"), json::Value(-2.5e-3));
    // This is 2^53 + 1, which a double cannot hold. It lies halfway between two neighbours and is
    // rounded to the even one, without a fault.
    EXPECT_EQ(readText("9007199254740993"), json::Value(9007199254740992.0));
    // A number too small for a double becomes zero and is accepted, whereas one too large is a
    // mismatch.
    EXPECT_EQ(readText("1e-400"), json::Value(0.0));
    const json::Value negativeTiny = readText("-1e-400");
    // Comparing with 0.0 would not do, since -0.0 equals it; the sign bit has to be looked at. The
    // kind is checked first because std::get throws when the value holds something other than a
    // double.
    ASSERT_EQ(negativeTiny.kind(), json::Kind::number);
    EXPECT_TRUE(std::signbit(std::get<double>(negativeTiny.data)));
    // This is the smallest positive double, a subnormal, and it must not be flushed to zero.
    EXPECT_EQ(readText("4.9e-324"), json::Value(4.9e-324));
    EXPECT_EQ(readText("true"), json::Value(true));
    EXPECT_EQ(readText("false"), json::Value(false));
    EXPECT_TRUE(readText("null").isNull());
    EXPECT_EQ(readText("\"\""), json::Value(""));
    EXPECT_EQ(readText("[]"), json::Value(json::Array{}));
    EXPECT_EQ(readText("{}"), json::Value(json::Object{}));
    EXPECT_EQ(readText(R"([1,"a",[null,{}],{"k":[true]}])"),
              json::Value(json::Array{
                  json::Value(1.0), json::Value("a"),
                  json::Value(json::Array{json::Value(), json::Value(json::Object{})}),
                  json::Value(json::Object{{"k", json::Value(json::Array{json::Value(true)})}})}));
    // Object members come sorted by key bytes; of a repeated key the later value wins.
    EXPECT_EQ(readText(R"({"b":1,"a":2,"b":3,"B":4,"\u00e9":5})"),
              json::Value(json::Object{{"B", json::Value(4.0)},
                                       {"a", json::Value(2.0)},
                                       {"b", json::Value(3.0)},
                                       {"\xC3\xA9", json::Value(5.0)}}));
}

TEST(ReaderText, DeeplyNestedTextUpToTheDepthLimit) {
    // Root object, messages list and message object take three of the 10000 levels.
    const int levels = 10000 - 3;
    // This is the deepest text that can be read: 9997 lists here and three levels around them make
    // exactly 10000.
    const json::Value text = readText(std::string(levels, '[') + std::string(levels, ']'));
    int depth = 0;
    // Walks down by pointer in a loop, one list per level, so the check itself needs no recursion
    // however deep the value is.
    const json::Value* v = &text;
    while (const json::Array* list = v->array()) {
        // The level is counted before the test for an empty list, because the innermost list is
        // empty and has to be counted too.
        ++depth;
        if (list->empty()) break;
        v = &list->front();
    }
    EXPECT_EQ(depth, levels);
    // One more list makes 10001 levels, and the fault is again a syntax fault at the bracket that
    // goes too far.
    EXPECT_EQ(readError(R"({"messages":[{"text":)" + std::string(levels + 1, '[') +
                        std::string(levels + 1, ']') + "}]}"),
              "invalid character '[' exceeded max depth");
}

struct StringCase {
    std::string json;      // the string literal as written in the input, quotes included
    std::string expected;  // the decoded bytes
};

TEST(ReaderText, StringEscapesSurrogatesAndInvalidUTF8) {
    const std::string fffd = "\xEF\xBF\xBD";
    const StringCase cases[] = {
        {R"("a\"b\\c\/d\be\ff\ng\rh\ti")", "a\"b\\c/d\be\ff\ng\rh\ti"},
        {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
        {R"("\u0000")", std::string(1, '\0')},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {R"("\uD83D\uDE00x")", "\xF0\x9F\x98\x80x"},
        {R"("\ud800")", fffd},
        {R"("\ud800x")", fffd + "x"},
        {R"("\ud800\u0041")", fffd + "A"},
        {R"("\udc00\ud800")", fffd + fffd},
        {R"("\ud800\ud800\udc00")", fffd + "\xF0\x90\x80\x80"},
        {R"("\ud800\n")", fffd + "\n"},
        {"\"\xFF\"", fffd},
        {"\"a\xE2\x82\"", "a" + fffd + fffd},
        {"\"\xC0\xAF\"", fffd + fffd},
        {"\"\xED\xA0\x80\"", fffd + fffd + fffd},
        {"\"\xF4\x90\x80\x80\"", fffd + fffd + fffd + fffd},
        {"\"\x80\\n\xBF\"", fffd + "\n" + fffd},
        {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F/\"", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F/"},
        {"\"" + std::string(100, 'x') + "\xE2\x82\xAC" + std::string(100, 'y') + "\"",
         std::string(100, 'x') + "\xE2\x82\xAC" + std::string(100, 'y')},
    };
    for (const StringCase& c : cases) {
        EXPECT_EQ(readText(c.json), json::Value(c.expected)) << "input: " << testing::PrintToString(c.json);
        // The same decoding applies to the channel's name and to keys.
        EXPECT_EQ(readOK(R"({"name":)" + c.json + "}").Name, c.expected);
        // The literal is the only key of this object, so front() below is its member whatever the
        // key sorts as.
        const json::Value object = readText("{" + c.json + ":1}");
        ASSERT_NE(object.object(), nullptr);
        EXPECT_EQ(object.object()->front().key, c.expected);
    }
}

}  // namespace
