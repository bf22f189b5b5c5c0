// The handler's own logic, called directly: the ring of neighbours, the four placeholder passes,
// the number taken from the path, the random draw and the two answers' bytes.
#include <gtest/gtest.h>

#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "collection.hpp"
#include "options.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"
#include "platform/random.hpp"
#include "service.hpp"
#include "support/server.hpp"

namespace {

// The handler works on the program's shared collection, so a test replaces it whole.
// determineMaxID has to follow each replacement; without it the numbers would still be judged by
// the previous list.
void useCollection(std::vector<Message> list) {
    messages = Channel{"test", 1, std::move(list)};
    determineMaxID();
}

// Messages 1..count, each with the text "text N".
void useNumbered(int64_t count) {
    std::vector<Message> list;
    for (int64_t id = 1; id <= count; ++id)
        list.push_back(Message{id, json::Value("text " + std::to_string(id))});
    useCollection(std::move(list));
}

std::optional<std::string> headerOf(const http::ResponseWriter& w, std::string_view name) {
    // Returns the first field with that name, ignoring case. The lengths are compared first
    // because strncasecmp looks at no more than the given count and would accept a longer name
    // that merely starts the same way.
    for (const auto& [n, v] : w.headers()) {
        if (n.size() == name.size() && strncasecmp(n.c_str(), name.data(), name.size()) == 0) return v;
    }
    return std::nullopt;
}

// contentType is empty when the handler set no such header, which the tests tell apart from a
// header with an empty value.
struct Served {
    std::string body;
    std::optional<std::string> contentType;
};

Served serve(const std::string& path, const std::string& userAgent) {
    http::Request request;
    request.method = "GET";
    request.target = path;
    request.path = path;
    // An empty userAgent means a request without the field, not a field with an empty value.
    if (!userAgent.empty()) request.fields.push_back({"User-Agent", userAgent});
    http::ResponseWriter w;
    handleRequest(w, request);
    return Served{w.body(), headerOf(w, "Content-Type")};
}

// The number of a plain-text answer, or -1 when the body is not one.
int64_t numberOf(const std::string& body) {
    if (body.rfind(label, 0) != 0) return -1;
    const size_t gap = body.find("\n\n");
    if (gap == std::string::npos) return -1;
    // The number lies between the label and the first blank line; for a body of label, 3, blank
    // line and abc this gives 3.
    return std::stoll(body.substr(label.size(), gap - label.size()));
}

TEST(PrevNext, NumbersRunInARing) {
    struct Case {
        int64_t maxID, id, prev, next;
    };
    // Number 1 leads back to maxID and maxID on to 1, and a ring of one message is its own
    // neighbour on both sides. The rows with INT64_MAX require the wrap to be decided before
    // adding, since id + 1 would overflow.
    const std::vector<Case> cases = {
        {5, 1, 5, 2},
        {5, 3, 2, 4},
        {5, 5, 4, 1},
        {1, 1, 1, 1},
        {2, 1, 2, 2},
        {2, 2, 1, 1},
        {INT64_MAX, INT64_MAX, INT64_MAX - 1, 1},
        {INT64_MAX, 1, INT64_MAX, 2},
    };
    for (const Case& c : cases) {
        // The variable is set directly, without any messages, because the neighbours depend only
        // on the highest number. The value stays behind after the test, so the handler tests set
        // up their own collection.
        maxID = c.maxID;
        const PrevNext ids = getPrevNextIDs(c.id);
        EXPECT_EQ(ids.prevID, c.prev) << "maxID " << c.maxID << " id " << c.id;
        EXPECT_EQ(ids.nextID, c.next) << "maxID " << c.maxID << " id " << c.id;
    }
}

// The order of the passes shows in the result. The number and the text are put in before the two
// neighbours, so a PREV_ANEK or NEXT_ANEK that comes with the text is replaced while a
// CURRENT_ANEK stays. The later passes also see names formed at the seams: NEX, the text T_AN and
// EK join to NEXT_ANEK, which becomes 8. A pass does not look again at what it has itself put in,
// so TEMPLATE_TEXT within the text stays as well.
TEST(HTMLContent, FourPassesInOrder) {
    struct Case {
        std::string name, htmlTemplate, text, expected;
    };
    // id 7, prev 6, next 8 throughout.
    const std::vector<Case> cases = {
        {"all four", "<h1>CURRENT_ANEK</h1><p>TEMPLATE_TEXT</p><a>PREV_ANEK</a><a>NEXT_ANEK</a>", "joke",
         "<h1>7</h1><p>joke</p><a>6</a><a>8</a>"},
        {"repeated", "CURRENT_ANEK CURRENT_ANEK NEXT_ANEKNEXT_ANEK", "x", "7 7 88"},
        {"no placeholders", "plain \xFF bytes\r\n", "x", "plain \xFF bytes\r\n"},
        {"empty template", "", "x", ""},
        {"case matters", "current_anek Template_Text next_anek", "x", "current_anek Template_Text next_anek"},
        {"overlapping occurrences match once", "TEMPLATE_TEXTEMPLATE_TEXT", "X", "XEMPLATE_TEXT"},
        {"markup stays unescaped", "TEMPLATE_TEXT", "<b>a & b</b> \"q\"", "<b>a & b</b> \"q\""},
        {"neighbour placeholders inside the text are replaced", "[TEMPLATE_TEXT]", "PREV_ANEK and NEXT_ANEK",
         "[6 and 8]"},
        {"earlier placeholders inside the text stay", "[TEMPLATE_TEXT]", "CURRENT_ANEK TEMPLATE_TEXT",
         "[CURRENT_ANEK TEMPLATE_TEXT]"},
        {"joined at the text's end", "TEMPLATE_TEXT_ANEK", "NEXT", "8"},
        {"joined at the text's start", "PREV_TEMPLATE_TEXT", "ANEK", "6"},
        {"joined across both edges", "NEXTEMPLATE_TEXTEK", "T_AN", "8"},
        {"inserted numbers form nothing", "CURRENT_ANEK_ANEK", "x", "7_ANEK"},
        {"empty text", "<TEMPLATE_TEXT>", "", "<>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(generateHTMLContent(c.htmlTemplate, 7, c.text, 6, 8), c.expected) << c.name;
    }
}

TEST(PlainText, BodyIsLabelNumberGapTextLineFeed) {
    http::ResponseWriter w;
    writePlainTextResponse(w, "abc", 3);
    EXPECT_EQ(w.body(), label + "3\n\nabc\n");
    // Counted in bytes: the label has 12 (eight for the four letters, one space, three for the
    // sign), then one digit, two line feeds, three letters and the last line feed make 19.
    EXPECT_EQ(w.body().size(), 19u);
    EXPECT_EQ(headerOf(w, "Content-Type"), "text/plain; charset=utf-8");

    // With an empty text the blank line and the closing line feed stand together as three line
    // feeds.
    http::ResponseWriter big;
    writePlainTextResponse(big, "", INT64_MAX);
    EXPECT_EQ(big.body(), label + "9223372036854775807\n\n\n");
}

TEST(Handler, NumberFromThePath) {
    useNumbered(1000);
    struct Case {
        std::string path;
        int64_t id;  // 0: drawn at random
    };
    // A plus sign and leading zeros are accepted, but the whole rest of the path must be a decimal
    // number, so 5/ and 1_0 are not. Anything that is no number, lies outside 1 to 1000 or does
    // not fit 64 bits leads to a draw instead of an error.
    const std::vector<Case> cases = {
        {"/5", 5},
        {"/+5", 5},
        {"/005", 5},
        {"/1000", 1000},
        {"/1", 1},
        {"/0", 0},
        {"/-1", 0},
        {"/1001", 0},
        {"/abc", 0},
        {"/", 0},
        {"/1_0", 0},
        {"/0x5", 0},
        {"/1e1", 0},
        {"/5.0", 0},
        {"/ 5", 0},
        {"/5/", 0},
        {"/++5", 0},
        {"/+", 0},
        {"/99999999999999999999", 0},
        {"/plain", 0},
        {"/-0", 0},
    };
    for (const Case& c : cases) {
        if (c.id != 0) {
            // The curl agent asks for the plain form, the only one numberOf can read.
            const Served served = serve(c.path, "curl/8.5.0");
            EXPECT_EQ(numberOf(served.body), c.id) << c.path;
            EXPECT_EQ(served.body, label + std::to_string(c.id) + "\n\ntext " + std::to_string(c.id) + "\n")
                << c.path;
            continue;
        }
        // A drawn number: always in range, and not the same every time.
        std::set<int64_t> seen;
        // Thirty draws from 1000 numbers give more than five different ones all but certainly,
        // while a handler stuck on one number gives a single one.
        for (int i = 0; i < 30; ++i) {
            const int64_t id = numberOf(serve(c.path, "curl/8.5.0").body);
            ASSERT_GE(id, 1) << c.path;
            ASSERT_LE(id, 1000) << c.path;
            seen.insert(id);
        }
        EXPECT_GT(seen.size(), 5u) << c.path;
    }
}

TEST(Handler, DrawCoversTheWholeRangeEvenly) {
    useNumbered(7);
    // Indexed by the number itself, so slot 0 stays unused. The ASSERTs in the loop keep the index
    // within the vector.
    std::vector<int> counts(9, 0);
    const int draws = 70000;
    for (int i = 0; i < draws; ++i) {
        const int64_t id = numberOf(serve("/", "curl").body);
        ASSERT_GE(id, 1);
        ASSERT_LE(id, 7);
        ++counts[static_cast<size_t>(id)];
    }
    // 10000 expected per number; the standard deviation is about 93.
    for (int id = 1; id <= 7; ++id) {
        // The limits lie more than ten standard deviations from the mean, so a fair draw
        // practically never fails here, while a share that is a tenth too high or low does.
        EXPECT_GT(counts[id], 9000) << id;
        EXPECT_LT(counts[id], 11000) << id;
    }

    useNumbered(1);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(numberOf(serve("/x", "curl").body), 1);
}

// The draw at the edges of its range: one number only, a few numbers each met, and ranges so
// wide that a product's low word often falls below the redraw bound.
TEST(Handler, DrawsStayWithinTheirRange) {
    seedRandom(777);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(drawUniform(1), 1);
    std::set<int64_t> seen;
    for (int i = 0; i < 1000; ++i) {
        const int64_t n = drawUniform(3);
        ASSERT_GE(n, 1);
        ASSERT_LE(n, 3);
        seen.insert(n);
    }
    EXPECT_EQ(seen.size(), 3u);
    const int64_t wide[] = {INT64_MAX, INT64_MAX / 3 * 2 + 1, (int64_t{1} << 62) + 1};
    for (const int64_t upper : wide) {
        int64_t highest = 0;
        for (int i = 0; i < 10000; ++i) {
            const int64_t n = drawUniform(upper);
            ASSERT_GE(n, 1) << upper;
            ASSERT_LE(n, upper) << upper;
            highest = std::max(highest, n);
        }
        EXPECT_GT(highest, upper / 2) << upper;  // the upper half is reached, not just the low one
    }
}

TEST(Handler, EachThreadDrawsItsOwnSequence) {
    useNumbered(100000);
    // One seed is set for both threads. If each thread started its generator from that seed alone,
    // the two lists would be equal.
    seedRandom(12345);
    auto drawSome = [](std::vector<int64_t>& out) {
        for (int i = 0; i < 16; ++i) out.push_back(numberOf(serve("/", "curl").body));
    };
    std::vector<int64_t> first, second;
    std::thread a(drawSome, std::ref(first));
    // The first thread has ended before the second starts, so a new thread must not begin the
    // sequence again either. The join also makes the list complete before it is read.
    a.join();
    std::thread b(drawSome, std::ref(second));
    b.join();
    ASSERT_EQ(first.size(), 16u);
    EXPECT_NE(first, second);
}

TEST(Handler, PlainOrHTMLByUserAgentAndPath) {
    useNumbered(10);
    TempDir dir;
    // html holds the path of the template, not its text, so the test points it at a file of its
    // own.
    html = dir.write("t.html", "<p>CURRENT_ANEK:TEMPLATE_TEXT:PREV_ANEK:NEXT_ANEK</p>");
    struct Case {
        std::string path, userAgent;
        bool plain;
    };
    // The plain form needs an agent that starts with curl in small letters, or the exact path
    // /plain. The word further inside the name, another case or a trailing slash all lead to the
    // page.
    const std::vector<Case> cases = {
        {"/3", "curl/8.5.0", true},   {"/3", "curl", true},
        {"/3", "Curl/8.5.0", false},  {"/3", "libcurl-agent/1.0", false},
        {"/3", "Mozilla/5.0", false}, {"/3", "", false},
        {"/3", "cur", false},         {"/plain", "Mozilla/5.0", true},
        {"/plain", "", true},         {"/PLAIN", "", false},
        {"/plain/", "", false},
    };
    for (const Case& c : cases) {
        const Served served = serve(c.path, c.userAgent);
        if (c.plain) {
            EXPECT_EQ(served.contentType, "text/plain; charset=utf-8") << c.path << " " << c.userAgent;
            // The path /plain carries no number and is answered with a drawn one, so only its
            // range can be checked.
            EXPECT_GE(numberOf(served.body), 1) << c.path << " " << c.userAgent;
        } else {
            EXPECT_EQ(served.contentType, "text/html; charset=utf-8") << c.path << " " << c.userAgent;
            EXPECT_EQ(served.body.rfind("<p>", 0), 0u) << c.path << " " << c.userAgent;
        }
    }
    EXPECT_EQ(serve("/3", "").body, "<p>3:text 3:2:4</p>");
    // The last message's next neighbour wraps round to 1.
    EXPECT_EQ(serve("/10", "").body, "<p>10:text 10:9:1</p>");

    // Only the first User-Agent field counts.
    http::Request request;
    request.method = "GET";
    request.path = "/3";
    request.fields = {{"User-Agent", "Mozilla/5.0"}, {"User-Agent", "curl/8.5.0"}};
    http::ResponseWriter w;
    handleRequest(w, request);
    EXPECT_EQ(w.body(), "<p>3:text 3:2:4</p>");
}

TEST(Handler, TemplateIsReadForEveryPage) {
    useNumbered(3);
    TempDir dir;
    html = dir.write("t.html", "one CURRENT_ANEK");
    EXPECT_EQ(serve("/2", "").body, "one 2");
    // The file is replaced under the same path and html stays as it is, so the new text can appear
    // only if the handler reads the file again.
    dir.write("t.html", "two CURRENT_ANEK");
    EXPECT_EQ(serve("/2", "").body, "two 2");
    // A long page, then short ones: the buffers kept (or let go) between pages carry nothing over.
    const std::string filler((size_t{2} << 20) + 1, 'x');  // beyond what a worker keeps
    // Placeholders stand at both ends of the long page, so a cut at either end would show.
    dir.write("t.html", "PREV_ANEK" + filler + "TEMPLATE_TEXT");
    EXPECT_EQ(serve("/2", "").body, "1" + filler + "text 2");
    // Short pages follow the long one, down to an empty template; a buffer that was not cleared
    // would leave part of the old page behind them.
    dir.write("t.html", "<NEXT_ANEK>");
    EXPECT_EQ(serve("/2", "").body, "<3>");
    dir.write("t.html", "");
    EXPECT_EQ(serve("/2", "").body, "");
    std::remove(html.c_str());
    // With the template gone the page is empty but still has its HTML content type. The texts in
    // the next test that cannot be served set no header at all.
    const Served gone = serve("/2", "");
    EXPECT_EQ(gone.body, "");
    EXPECT_EQ(gone.contentType, "text/html; charset=utf-8");
}

TEST(Handler, UnservableTextsWriteNothing) {
    TempDir dir;
    html = dir.write("t.html", "page CURRENT_ANEK");
    // 2 is a list text, 3 is a number, 5 is servable; 4 has no message.
    useCollection({Message{1, json::Value("one")}, Message{2, json::Value(json::Array{json::Value("a")})},
                   Message{3, json::Value(3.0)}, Message{5, json::Value("five")}});
    for (const std::string path : {"/2", "/3"}) {
        for (const std::string userAgent : {"curl", "Mozilla"}) {
            const Served served = serve(path, userAgent);
            EXPECT_EQ(served.body, "") << path << " " << userAgent;
            EXPECT_FALSE(served.contentType) << path << " " << userAgent;
        }
    }
    EXPECT_EQ(serve("/5", "").body, "page 5");
}

// A collection in which no number has a message with a string text answers every request, asked
// number or not, plain or HTML, with 503 and the server's kind of short plain body.
TEST(Handler, NothingToServeAnswers503) {
    TempDir dir;
    html = dir.write("t.html", "page CURRENT_ANEK");
    const std::vector<std::pair<const char*, std::vector<Message>>> collections = {
        {"no messages", {}},
        {"numbers below 1 only", {Message{0, json::Value("zero")}, Message{-4, json::Value("minus")}}},
        {"list texts only",
         {Message{1, json::Value(json::Array{json::Value("a"), json::Value("b")})},
          Message{2, json::Value(json::Array{})}}},
        {"nothing, numbers and objects",
         {Message{1, {}}, Message{2, json::Value(2.0)}, Message{3, json::Value(json::Object{})}}},
    };
    for (const auto& [name, list] : collections) {
        useCollection(list);
        for (const std::string path : {"/1", "/2", "/", "/plain", "/0"}) {
            for (const std::string userAgent : {"curl", "Mozilla", ""}) {
                SCOPED_TRACE(std::string(name) + " " + path + " " + userAgent);
                http::Request request;
                request.method = "GET";
                request.path = path;
                if (!userAgent.empty()) request.fields.push_back({"User-Agent", userAgent});
                http::ResponseWriter w;
                handleRequest(w, request);
                EXPECT_EQ(w.status(), 503);
                EXPECT_EQ(w.body(), "503 Service Unavailable");
                EXPECT_EQ(headerOf(w, "Content-Type"), "text/plain; charset=utf-8");
                EXPECT_EQ(headerOf(w, "Cache-Control"), "no-store");
            }
        }
    }
}

// A number within 1..maxID that no message has, asked for or drawn, is answered like a number
// out of range: a number is drawn evenly from those whose message has a string text. A number
// asked for whose message has another text still gets the empty answer.
TEST(Handler, DrawsLandOnlyOnServableMessages) {
    // Servable: 2, 5 and 9 (5 twice, the first counts). 3, 4 and 7 have texts that are no
    // strings, 6 a list first and a string later (the first counts); 1 and 8 have no message;
    // 0 and -3 are never valid.
    useCollection({Message{9, json::Value("text 9")}, Message{0, json::Value("zero")},
                   Message{3, json::Value(json::Array{json::Value("a")})}, Message{4, {}},
                   Message{5, json::Value("text 5")}, Message{-3, json::Value("minus")},
                   Message{6, json::Value(json::Array{})}, Message{7, json::Value(7.0)},
                   Message{2, json::Value("text 2")}, Message{5, json::Value("again")},
                   Message{6, json::Value("later six")}});
    ASSERT_EQ(maxID, 9);
    const std::set<int64_t> servable = {2, 5, 9};
    for (const std::string path : {"/1", "/8", "/", "/10", "/0", "/-3", "/plain"}) {
        std::set<int64_t> seen;
        for (int i = 0; i < 300; ++i) {
            const Served served = serve(path, "curl");
            const int64_t id = numberOf(served.body);
            ASSERT_TRUE(servable.count(id)) << path << " gave " << served.body;
            EXPECT_EQ(served.body, label + std::to_string(id) + "\n\ntext " + std::to_string(id) + "\n");
            seen.insert(id);
        }
        EXPECT_EQ(seen, servable) << path;
    }
    EXPECT_EQ(numberOf(serve("/5", "curl").body), 5);
    for (const std::string path : {"/3", "/4", "/6", "/7"}) {
        const Served served = serve(path, "curl");
        EXPECT_EQ(served.body, "") << path;
        EXPECT_FALSE(served.contentType) << path;
    }

    std::vector<int> counts(10, 0);
    const int draws = 30000;
    for (int i = 0; i < draws; ++i) ++counts[static_cast<size_t>(numberOf(serve("/", "curl").body))];
    // 10000 expected for each; the standard deviation is about 82.
    for (const int64_t id : servable) {
        EXPECT_GT(counts[id], 9000) << id;
        EXPECT_LT(counts[id], 11000) << id;
    }
    EXPECT_EQ(counts[2] + counts[5] + counts[9], draws) << "no draw landed elsewhere";
}

}  // namespace
