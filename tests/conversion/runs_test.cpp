// convertInRuns against convertThroughChannel: the same bytes wherever the runs are cut, and
// LeftToOtherWays from the pieces, never a wrong piece, for whatever the runs do not take.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conversion.hpp"
#include "platform/piece_stream.hpp"

namespace {

// The run sizes tried: cuts fall in every part of the elements, and a run may hold none or many.
const size_t runSizes[] = {1, 40, 97, 300, 4096, runBytes};

// The document as the writer gets it, its pieces made on three threads ahead of it.
std::string streamed(const ConvertedExport& converted) {
    const size_t count = converted.pieces.size();
    std::string document;
    streamPieces(
        count, [&](size_t i, std::string& buffer) { return pieceOf(converted, i, buffer); },
        [&](const PieceFeed& feed) {
            // Pieces are asked for in index order, so appending them gives the document even if
            // the three threads finish them out of order.
            for (size_t i = 0; i < count; ++i) document += feed.next(i);
        },
        {.makers = 3, .ahead = 4});
    return document;
}

// An export laid out as exports are, a line for each message's start, with every text form.
std::string linedExport(size_t count, const std::string& before = "", const std::string& after = "") {
    // before lands between two members, so a non-empty one has to end in a comma; after follows
    // the list's closing bracket, so it has to begin with one.
    std::string s =
        "{\n \"name\": \"Long <&>\",\n \"type\": \"x\",\n \"id\": 12," + before + "\n \"messages\": [\n  ";
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) s += ",\n  ";
        const std::string n = std::to_string(i);
        // The forms repeat every nine messages, so a number tells its form: 396 is 44 * 9 and gets
        // the plain text, 399 leaves 3 and gets the list with a number in it. Elements 5 and 14
        // share a form, but the odd one is null and the even one {}.
        switch (i % 9) {
            case 0: s += R"({"id": )" + n + R"(, "text": "plain )" + n + R"( текст", "date": "d"})"; break;
            case 1: s += R"({"id": )" + n + R"(, "text": ""})"; break;
            case 2:
                // All lines of this message but its closing brace are indented deeper than the two
                // spaces at which elements start.
                s +=
                    "{\n   \"id\": " + n +
                    ",\n   \"text\": [\n    \"a\\n\",\n    {\n     \"type\": \"bold\",\n     \"text\": \"b\"\n"
                    "    },\n    \"\",\n    \"<" +
                    n + ">\"\n   ],\n   \"text_entities\": [{\"type\": \"plain\", \"text\": \"a\"}]\n  }";
                break;
            case 3: s += R"({"text": ["", 5, {"x": [1.5, null]}], "id": )" + n + "}"; break;
            case 4: s += R"({"id": )" + n + R"(, "text": "esc \"q\" \u00e9 \ud83d\ude00 \/ &"})"; break;
            case 5: s += i % 2 ? "null" : "{}"; break;
            case 6: s += R"({"id": )" + n + R"(, "text": 1.50, "text": {"b": 1, "a": [true]}})"; break;
            case 7: s += "{\"te\\u0078t\": \"escaped key\", \"x\xFF\": 1, \"id\": " + n + "}"; break;
            // C3 opens a two-byte UTF-8 sequence, but a space follows; texts only begins like the
            // key text.
            default: s += "{\"text\": \"bad \xC3 byte\", \"id\": " + n + ", \"texts\": [\"\\n\"]}"; break;
        }
    }
    return s + "\n ]" + after + "\n}\n";
}

TEST(RunsConversion, WritesWhatTheGeneralWayWrites) {
    struct Case {
        const char* name;
        std::string exported;
    };
    const std::vector<Case> cases = {
        {"every text form, keys to look at closely, null elements", linedExport(3000)},
        {"a list of one", linedExport(1)},
        {"several elements to a line, and lines within them", R"({"messages": [
  {"id": 1, "text": "a"}, {"id": 2, "text": "b"},
  {"id": 3, "text": [
    "c", {"text": "d"}]}, null, {"id": 4},
  {"text": "", "id": 5}
]})"},
        {"repeated keys in a message: the later wins",
         "{\"messages\": [\n {\"id\": 1, \"text\": \"\", \"text\": \"kept\", \"id\": 2},\n {\"text\": \"x\", "
         "\"text\": \"\"},\n {\"id\": 3, \"id\": null, \"text\": \"id stays 3\"}]}"},
        {"nothing kept", "{\"messages\": [\n  {\"text\": \"\"},\n  {\"text\": \"\"}\n]}"},
        {"line ends of every kind",
         "{\"name\": \"n\",\r\n\t\"messages\":\r\n\t[\r\n\t{\"text\": \"a\"},\r\n\t"
         "{\"text\": \"b\"}\r\n\t]\r\n}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The expected document does not depend on the run size, so it is made once per case; it
        // is whole in pieces[0].
        const ConvertedExport general = convertThroughChannel(c.exported, {});
        ASSERT_EQ(general.fault, ConvertedExport::Fault::none) << general.faultText;
        for (const size_t size : runSizes) {
            SCOPED_TRACE(size);
            ConvertedExport runs;
            // True says only that the export was taken on: a refusal can still come later as
            // LeftToOtherWays, when a piece is made.
            ASSERT_TRUE(convertInRuns(c.exported, runs, size));
            try {
                EXPECT_EQ(streamed(runs), general.pieces[0]);
            } catch (const LeftToOtherWays&) {
                ADD_FAILURE() << "refused";
            }
        }
    }
}

TEST(RunsConversion, LeavesWhatItDoesNotTakeToTheOtherWays) {
    const std::string good = linedExport(400);
    // Changes one place in a copy of good. The search runs from the end, so the change falls in
    // one of the last messages, 396 or 399 of 0 to 399, with hundreds of unchanged ones before it.
    auto replaced = [&good](const std::string& what, const std::string& with) {
        std::string s = good;
        const size_t at = s.rfind(what);
        // EXPECT, because ASSERT cannot be used in a lambda that returns a value; if the text is
        // missing, replace throws std::out_of_range on npos.
        EXPECT_NE(at, std::string::npos) << what;
        return s.replace(at, what.size(), with);
    };
    struct Case {
        const char* name;
        std::string exported;
        bool refused = true;  // false: refused only where a run is cut at the wrong place
    };
    // Some rows are broken JSON, others are valid but laid out so that a cut may mislead: in the
    // list closed early the elements from 396 on belong to x, and the last row has a line within
    // message 399 that starts like an element. Cutting three bytes off the end removes the outer
    // closing brace and leaves the list closed.
    const std::vector<Case> cases = {
        {"a syntax fault far in", replaced(R"("text": "plain 396 текст")", R"("text": "plain",)")},
        {"a raw line end in a string far in", replaced("plain 396", "plain\n  {396")},
        {"a control character in a string", replaced("plain 396", "plain\t396")},
        {"a bad escape", replaced("plain 396", "plain\\x396")},
        {"a comma missing between two messages", replaced(",\n  {\"id\": 396,", "\n  {\"id\": 396,")},
        {"the end missing", good.substr(0, good.size() - 3)},
        {"more after the document", good + "{}"},
        {"a list closed early", replaced(R"({"id": 396, "text")", R"(null], "x": [{"id": 396, "text")")},
        {"a key that matches only without regard to case",
         replaced(R"({"id": 396, "text")", R"({"id": 396, "TEXT")")},
        {"a number beyond the double range", replaced(R"("text": ["", 5,)", R"("text": ["", 5e999,)")},
        {"a message number that is a string", replaced(R"({"id": 396,)", R"({"id": "396",)")},
        {"an element that is no object",
         replaced(R"({"id": 396, "text": "plain 396 текст", "date": "d"})", "7")},
        {"members after the list", linedExport(400, "", ",\n \"name\": \"later\"")},
        {"a list before the messages", linedExport(400, "\n \"tags\": [\n  {\"a\": 1}\n ],")},
        {"an object before the messages", linedExport(400, "\n \"about\": {\"a\": 1},")},
        {"lines at the elements' depth within a message",
         replaced(R"("text": ["", 5, {"x": [1.5, null]}])", "\"text\": [\n  {\"text\": \"inner\"}\n  ]"),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const size_t size : runSizes) {
            SCOPED_TRACE(size);
            ConvertedExport runs;
            ASSERT_TRUE(convertInRuns(c.exported, runs, size));
            // Made in order on one thread: once a piece is refused, so is every later one, and
            // none is ever taken that the other ways would not write the same.
            const size_t count = runs.pieces.size();
            std::string made, buffer;
            // count stands for no refusal yet, as piece numbers stay below it.
            size_t refused = count;
            for (size_t i = 0; i < count; ++i) {
                try {
                    made += pieceOf(runs, i, buffer);
                    EXPECT_EQ(refused, count)
                        << "piece " << i << " made after piece " << refused << " was refused";
                } catch (const LeftToOtherWays&) {
                    if (refused == count) refused = i;
                }
            }
            if (c.refused) {
                EXPECT_LT(refused, count);
            }
            const ConvertedExport general = convertThroughChannel(c.exported, {});
            // With no piece refused, the pieces must join into what the general way writes. This
            // matters for the row with refused set to false, where the run size may decide between
            // a refusal and a whole document.
            if (general.fault == ConvertedExport::Fault::none && refused == count) {
                EXPECT_EQ(made, general.pieces[0]);
            }
        }
    }
}

TEST(RunsConversion, DeclinesExportsNotLaidOutInLines) {
    // Declined up front, before a piece is made: among them an export all on one line, a null
    // first element, an empty list, an object in place of the list and an array at the top.
    for (const std::string exported : {
             R"({"messages": [{"text": "a"}, {"text": "b"}]})",
             "{\"messages\": [\n  null,\n  {\"text\": \"a\"}\n]}",
             "{\"messages\": []}",
             "{\"messages\": {\n \"a\": 1}}",
             "[\n {\"text\": \"a\"}]",
             "",
         }) {
        SCOPED_TRACE(exported);
        ConvertedExport runs;
        // A marker value: declining has to leave this field of the result as it was.
        runs.faultText = "untouched";
        EXPECT_FALSE(convertInRuns(exported, runs, 16));
        EXPECT_EQ(runs.faultText, "untouched");
    }
}

}  // namespace
