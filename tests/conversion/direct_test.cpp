// convertDirectly against convertThroughChannel: the same bytes for every export it takes on,
// the same fault for a syntax error, and a refusal for what it leaves to the general way.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "conversion.hpp"
#include "platform/piece_stream.hpp"

namespace {

// The document as a writer gets it: the pieces made on three threads ahead of it, in two
// buffers used again and again; then all asked for again from the first, as a second way of
// writing the file asks for them.
std::string joined(const ConvertedExport& converted) {
    const size_t count = converted.pieces.size();
    std::string first, again;
    streamPieces(
        count, [&](size_t i, std::string& buffer) { return pieceOf(converted, i, buffer); },
        [&](const PieceFeed& feed) {
            // Each piece is copied into the result before the next is asked for, because its
            // buffer will be filled again.
            for (size_t i = 0; i < count; ++i) first += feed.next(i);
            // Going back to index 0 after the last piece makes the feed start over, with pieces
            // whose buffers have long been used for others.
            for (size_t i = 0; i < count; ++i) again += feed.next(i);
        },
        {.makers = 2, .ahead = 2});
    // pieceOf has to give the same bytes for the same index each time, whatever the buffer held
    // before.
    EXPECT_EQ(again, first) << "a piece made again differs";
    return first;
}

// The two documents byte for byte; where they differ, the bytes around the first difference
// (a whole diff of megabytes would take gigabytes to make).
void expectSameBytes(const std::string& direct, const std::string& general) {
    if (direct == general) return;
    // Only the length of the shorter document is compared, so when one is the beginning of the
    // other, the difference is placed at the end of the shorter.
    const size_t at = static_cast<size_t>(
        std::mismatch(direct.begin(),
                      direct.begin() + static_cast<ptrdiff_t>(std::min(direct.size(), general.size())),
                      general.begin())
            .first -
        direct.begin());
    // Starts 40 bytes before the difference, or at 0 when there are fewer; the subtraction is
    // unsigned and would wrap around. `from` lies within both documents, as substr requires.
    const size_t from = at < 40 ? 0 : at - 40;
    ADD_FAILURE() << "the direct way differs from byte " << at << " (sizes " << direct.size() << " and "
                  << general.size() << ")\n  direct:  " << direct.substr(from, 80)
                  << "\n  general: " << general.substr(from, 80);
}

// A message list long enough to be read in parts on several threads, with every text form.
std::string longExport(size_t count, const std::string& extra = "") {
    // The number of the channel and two unknown keys stand before the list and the name after it,
    // so fields on both sides have to be gathered.
    std::string s = R"({"type": "x", "other": [[1], {"a": 2}], "id": 12, "messages": [)";
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) s += ",\n ";
        const std::string n = std::to_string(i);
        // The form repeats every seven messages: a plain text, an empty one that is dropped, a
        // list to join, a list with nothing to join and its number behind it, a text with escapes,
        // a message without any fields, and a repeated text whose later value, an object, wins.
        switch (i % 7) {
            case 0: s += R"({"id": )" + n + R"(, "text": "plain )" + n + R"( текст", "date": "d"})"; break;
            case 1: s += R"({"id": )" + n + R"(, "text": ""})"; break;
            case 2:
                s += R"({"id": )" + n + R"(, "text": ["a\n", {"type": "bold", "text": "b"}, "", "<)" + n +
                     R"(>"], "text_entities": [{"type": "plain", "text": "a"}]})";
                break;
            case 3: s += R"({"text": ["", 5, {"x": [1.5, null]}], "id": )" + n + "}"; break;
            case 4: s += R"({"id": )" + n + R"(, "text": "esc \"q\" \u00e9 \ud83d\ude00 \/ &"})"; break;
            // Seven is odd, so the two alternate: message 5 is null and message 12 is an empty
            // object.
            case 5: s += i % 2 ? "null" : "{}"; break;
            default: s += R"({"id": )" + n + R"(, "text": 1.50, "text": {"b": 1, "a": [true]}})"; break;
        }
    }
    // `extra` goes between the list and the name, which lets a caller add a second list after the
    // long one.
    return s + "]" + extra + R"(, "name": "Long <&>"})";
}

TEST(DirectConversion, WritesWhatTheGeneralWayWrites) {
    struct Case {
        const char* name;
        std::string exported;
    };
    // Each of these has to be accepted by the direct way, however odd its contents. Most expected
    // results are not spelled out: the general way's document is the measure, so a change to the
    // output format needs no change here.
    const std::vector<Case> cases = {
        {"the usual forms", R"({"name": "N", "id": 7, "type": "public_channel", "messages": [
            {"id": 10, "type": "message", "text": "a"}, {"id": 11, "text": ""},
            {"id": 12, "text": ["b", {"type": "bold", "text": "c"}, "d"]}, {"id": 13, "text": []},
            {"id": 14, "text": null}, {"id": 15, "date": "2020-01-01", "text": "e"}]})"},
        {"escapes, surrogates and the characters the writer escapes",
         R"({"name": "\u003c\/n\u2028", "id": -9223372036854775808, "messages": [
            {"id": 1, "text": "\b\f\n\r\t\u0001\u001f <>& \u2028\u2029 raw: \u00e2\u0080\u00a8"},
            {"id": 2, "text": "lone \ud800 pair \ud83d\ude00 low \udc00 end"},
            {"id": 3, "text": ["\"q\"", "\\", "", "\u0000", "x\/y"]},
            {"id": 4, "text": "  "}, {"id": -0, "text": "minus zero id"}]})"},
        {"only the escapes the writer writes the same way, beside bytes it escapes",
         "{\"messages\": [{\"id\": 1, \"text\": \"a \\\"q\\\"\\nb\\t\\\\ <&> \xE2\x80\xA8 \xE2\x80\x94\\r\"},"
         " {\"id\": 2, \"text\": [\"x\\n\", {\"text\": \"\\\"y\\\"\"}, \"\\\\\", \"z\\u0041\"]}]}"},
        {"raw U+2028 and other letters beyond ASCII",
         "{\"messages\": [{\"text\": \"a\xE2\x80\xA8"
         "b\xE2\x80\xA9"
         "c \xE2\x82\xAC\"}, "
         "{\"text\": [\"\xE2\x80\xA8\", \"\xF0\x9F\x98\x80\"]}]}"},
        {"bytes that are not valid UTF-8",
         "{\"name\": \"bad \xFF\", \"messages\": [{\"id\": 1, \"text\": \"x\xC3\"}, "
         "{\"text\": [\"\xE2\x80\", \"ok\"]}, {\"text\": \"fine\"}]}"},
        {"texts kept as they were",
         R"({"messages": [{"id": 9, "text": 5.0}, {"id": 8, "text": {"b": 1, "a": true, "b": [2]}},
            {"id": 7, "text": [[], {}, [["deep"]], -0.0, 1e20, 1e21, 5e-7, 123456789012345678901]},
            {"id": 6, "text": false}, {"id": 5}, {}, null, {"text": ["", ""]}]})"},
        {"formatted runs among the parts",
         R"({"messages": [{"text": ["Часть один, ", {"type": "bold", "text": "жирная"}, " часть два"]},
            {"text": [{"type": "link", "text": "a\"b\u00e9 <&>", "href": "h"}, "x", "y", {"text": "z"}]},
            {"text": ["a", {"text": ""}, "b", {"text": 1}, "c", {"Text": "d"}, {"text": ["e"]}]},
            {"text": [{"text": "first", "text": "later"}, {"text": "gone", "text": null}, {}]},
            {"text": [{"text": ""}, {"href": "only"}, [{"text": "nested"}]]},
            {"text": [{"text": "lone \ud800", "n": [1e300, {"text": "deep"}]}, "\u0000"]}]})"},
        {"a formatted run with bytes that are not valid UTF-8",
         "{\"messages\": [{\"text\": [{\"text\": \"x\xC3\"}, \"ok\", {\"text\": \"\xE2\x80\"}]}]}"},
        {"keys written with escapes, beside the same keys without",
         R"({"n\u0061me": "N", "\u0069d": 5, "messages": [{"\u0069d": 1, "te\u0078t": "escaped keys"},
            {"text": "a", "t\u0065xt": "the later, escaped"}, {"id": 2, "\u0074ext": ["x", "y"]}]})"},
        {"a key that folds to no key of the records",
         "{\"messages\": [{\"te\xC5\xBFt\": \"a\", \"text\": \"b\"}]}"},
        {"repeated keys in a message: the later wins",
         R"({"messages": [{"id": 1, "text": "", "text": "kept", "id": 2}, {"text": "x", "text": ""},
            {"id": 3, "id": null, "text": "id stays 3"}]})"},
        {"name and id after the list, null, repeated", R"({"messages": [{"text": "t"}], "name": null,
            "id": 4, "name": "later", "id": null, "name": "last"})"},
        {"no list", R"({"name": "X", "other": [1, 2]})"},
        {"messages null", R"({"name": "X", "id": 2, "messages": null})"},
        {"an empty list", R"({"messages": [], "id": 3})"},
        {"every text empty", R"({"messages": [{"id": 1, "text": ""}, {"text": ""}]})"},
        {"keys that resemble the record's but match nothing", R"({"names": 1, "i d": 2, "messages": [
            {"ids": "x", "texts": 1, "idd": [], "text": "t"}], "messages_": {}})"},
        {"a long list in parts", longExport(20000)},
        {"a long list whose first parts keep nothing",
         [] {
             // The first 5000 messages are dropped and the last 4000 kept. The comma between
             // messages and the count from 1 therefore have to start with the first message kept,
             // in whichever part it lies, and not with the first part.
             std::string s = R"({"messages": [)";
             for (int i = 0; i < 9000; ++i) {
                 s += std::string(i ? "," : "") + (i < 5000 ? R"({"text": ""})" : R"({"text": "kept"})");
             }
             return s + "]}";
         }()},
        {"a list long enough to be checked in parts, with bytes that are not valid UTF-8 far in",
         [] {
             // Over 8 MiB, the least that is cut into parts; the faulty bytes in texts, in a
             // formatted run, in the key and value of a text kept as it was, and in a key that is
             // skipped, each after the first part.
             std::string s = R"({"messages": [)";
             // With the filler a message takes about 180 bytes, so 60000 of them come to over 10
             // million.
             const std::string filler(150, 'f');
             for (int i = 0; i < 60000; ++i) {
                 if (i) s += ",\n  ";
                 switch (i) {
                     // C3 opens a sequence of two bytes but a blank follows it, E2 80 lacks its
                     // third byte, and FF and FE never occur in UTF-8. Each kind has to be treated
                     // the same by both ways wherever it stands.
                     case 31000: s += "{\"text\": \"bad \xC3 text\"}"; break;
                     case 42000: s += "{\"text\": [{\"text\": \"run \xE2\x80\"}, \"ok\"]}"; break;
                     case 53000: s += "{\"id\": 5, \"text\": {\"k\xFF\": \"v\xFE\", \"ok\": 1}}"; break;
                     case 59000: s += "{\"x\xFF\": 1, \"text\": \"after a bad key\"}"; break;
                     default: s += R"({"id": 1, "text": ")" + filler + std::to_string(i) + "\"}";
                 }
             }
             return s + "]}";
         }()},
        {"a long list that keeps nothing",
         [] {
             // With no message kept in any part, the list still has to be written, and written as
             // an empty one.
             std::string s = R"({"messages": [)";
             for (int i = 0; i < 9000; ++i) s += std::string(i ? "," : "") + R"({"text": ""})";
             return s + "]}";
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConvertedExport general = convertThroughChannel(c.exported, {});
        // Fatal, because without a good reference document there is nothing to compare.
        ASSERT_EQ(general.fault, ConvertedExport::Fault::none) << general.faultText;
        ConvertedExport direct;
        // True says only that the direct way has settled the export; whether it succeeded is told
        // by `fault`, which is checked separately.
        ASSERT_TRUE(convertDirectly(c.exported, direct));
        EXPECT_EQ(direct.fault, ConvertedExport::Fault::none);
        expectSameBytes(joined(direct), joined(general));
    }
}

TEST(DirectConversion, LeavesOtherExportsToTheGeneralWay) {
    // Valid JSON throughout, refused for what it holds: keys that match a field only when case is
    // ignored, values of the wrong type, numbers out of range, a repeated list, or a document that
    // is no object. C5 BF is the long s, which folds to s, so that key matches "messages".
    // 9223372036854775808 is one more than int64_t can hold, and 1e400 is beyond a double.
    const std::vector<std::string> cases = {
        R"({"Messages": [{"text": "a"}]})",
        R"({"messages": [{"TEXT": "a"}]})",
        R"({"NAME": "x", "messages": []})",
        R"({"messages": [{"Id": 1, "text": "a"}]})",
        "{\"me\xC5\xBF\xC5\xBF"
        "ages\": [{\"text\": \"a\"}]}",
        R"({"messages": [{"text": ["a", {"text": "b", "x": 1e400}]}]})",
        R"({"messages": [{"id": 1.0, "text": "a"}]})",
        R"({"messages": [{"id": "1", "text": "a"}]})",
        R"({"id": 9223372036854775808})",
        R"({"name": 5})",
        R"({"messages": [{"text": 1e400}]})",
        R"({"messages": [{"text": [{"n": -1e400}]}]})",
        R"({"messages": [{"text": "a"}], "messages": [{"text": "b"}]})",
        R"({"messages": [], "messages": null})",
        R"({"messages": ["a"]})",
        R"({"messages": {}})",
        R"(["a"])",
        "null",
        longExport(20000, R"(, "x": 1, "messages": [])"),
        [] {
            // A mismatch far into the list, read by another thread than the first part.
            std::string s = longExport(20000);
            // The last message: 19999 is 7 times 2857, so it has the plain form and this text is
            // sure to be found.
            const std::string text = R"("text": "plain 19999 текст")";
            return s.replace(s.find(text), text.size(), R"("text": 1e999)");
        }(),
    };
    for (const std::string& exported : cases) {
        SCOPED_TRACE(exported.substr(0, 80));
        ConvertedExport direct;
        // A mark to show that a refusal writes nothing into the result, not even an empty fault
        // text.
        direct.faultText = "untouched";
        EXPECT_FALSE(convertDirectly(exported, direct));
        EXPECT_EQ(direct.faultText, "untouched");
        // Parts converted before the obstacle was met must not be left in the result.
        EXPECT_TRUE(direct.pieces.empty());
    }
}

TEST(DirectConversion, ReportsSyntaxFaultsAsTheGeneralWayDoes) {
    // An empty document, an unclosed object, a comma with no message after it, a byte order mark
    // before the object, and text behind it. The list holds char pointers, and each becomes a
    // std::string in the loop variable.
    for (const std::string exported :
         {"", "{", R"({"messages": [{"text": "a"},]})", "\xEF\xBB\xBF{}", "{} x"}) {
        SCOPED_TRACE(exported);
        const ConvertedExport general = convertThroughChannel(exported, {});
        ConvertedExport direct;
        // A syntax fault counts as settled, not as a refusal: the general way would only find the
        // same one again.
        ASSERT_TRUE(convertDirectly(exported, direct));
        EXPECT_EQ(direct.fault, ConvertedExport::Fault::decoding);
        EXPECT_EQ(general.fault, ConvertedExport::Fault::decoding);
        // The wording has to agree too, since it is printed to the user whichever way found the
        // fault.
        EXPECT_EQ(direct.faultText, general.faultText);
        // A result with a fault carries no part of a document that could be written by mistake.
        EXPECT_TRUE(direct.pieces.empty());
    }
}

}  // namespace
