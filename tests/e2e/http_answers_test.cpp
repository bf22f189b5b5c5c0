// What clients see, against the real binary: one raw request per case and the exact answer
// (status line, the set of header fields with Date checked for its form, body), and whether the
// connection stays usable afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "support/server.hpp"
#include "support/shared_server.hpp"

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

const std::string plainType = "text/plain; charset=utf-8";
const std::string htmlType = "text/html; charset=utf-8";
const std::string invalidLine = "Ошибка: неверный Анек\n";

// A body is the label's 12 bytes, the digit, two line ends, the text and a last line end: 12 + 1 +
// 2 + 2032 + 1 = 2048.
const std::string text7(2032, 'x');  // a plain body of 2048 bytes
const std::string text8(2033, 'y');  // a plain body of 2049 bytes

// Nine messages: 4 is a list text, 6 holds neighbour placeholders, 7 and 8 sit at the length limit.
const std::string content = R"({"name":"e2e","id":1,"messages":[
  {"id":1,"text":"first"},
  {"id":2,"text":"<b>bold & co</b>"},
  {"id":3,"text":"abc"},
  {"id":4,"text":["a","b"]},
  {"id":5,"text":"five"},
  {"id":6,"text":"go to NEXT_ANEK or PREV_ANEK, not CURRENT_ANEK"},
  {"id":7,"text":")" + text7 +
                            R"("},
  {"id":8,"text":")" + text8 +
                            R"("},
  {"id":9,"text":"last"}
]})";

const std::string pageTemplate =
    "<title>CURRENT_ANEK</title><p>TEMPLATE_TEXT</p><a href=\"/PREV_ANEK\">prev</a> <a href=\"/NEXT_ANEK\">next</a>\n";

std::string plainBody(int id, const std::string& text) {
    return label + std::to_string(id) + "\n\n" + text + "\n";
}

// Fills in pageTemplate by hand, so the two have to be changed together. The neighbours are given
// by the caller rather than worked out, so that a case states the expected ring itself.
std::string page(int id, const std::string& text, int prev, int next) {
    return "<title>" + std::to_string(id) + "</title><p>" + text + "</p><a href=\"/" + std::to_string(prev) +
           "\">prev</a> <a href=\"/" + std::to_string(next) + "\">next</a>\n";
}

// An empty userAgent leaves the field out altogether instead of sending it empty. extra holds
// whole fields, each with its own CRLF, since the CRLF after it ends the head; it comes after
// User-Agent, which lets a case send a second agent field.
std::string get(const std::string& target, const std::string& userAgent, const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: test\r\n" +
           (userAgent.empty() ? "" : "User-Agent: " + userAgent + "\r\n") + extra + "\r\n";
}

bool isHTTPDate(const std::string& value) {
    static const std::regex form(
        "(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
        "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT");
    return std::regex_match(value, form);
}

// The fields in lower case and sorted, Date's value blanked once its form is checked.
Fields normalised(const Fields& fields, bool& dateOK) {
    Fields out;
    // Stays true when there is no Date at all; the comparison of the fields catches that, since
    // the expected lists have a Date entry.
    dateOK = true;
    for (auto [name, value] : fields) {
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        if (name == "date") {
            dateOK = dateOK && isHTTPDate(value);
            value.clear();
        }
        out.emplace_back(name, value);
    }
    // Sorting by name, then value, makes the order on the wire irrelevant. A repeated field stays
    // in the list twice, so one sent too often still fails the comparison.
    std::sort(out.begin(), out.end());
    return out;
}

// The tables fill this by position: a single true after the body sets head, while false and then
// true sets closes.
struct Case {
    std::string name;
    std::string request;
    std::string statusLine;
    Fields fields;  // "Date" with an empty value: any date of the right form
    std::string body;
    // The reader has to know this, since the answer to HEAD may announce a length, as 19 for /3,
    // with no body behind it.
    bool head = false;
    bool closes = false;  // the server ends the connection after the answer
};

// Sends one request on a new connection and compares the answer, then tests whether the connection
// ended or still serves. A failed ASSERT leaves only this function, so the caller's loop goes on
// to the next case.
void checkCase(int port, const Case& c) {
    SCOPED_TRACE(c.name);
    Connection connection(port);
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.send(c.request));
    const auto answer = connection.readAnswer(c.head);
    ASSERT_TRUE(answer) << "no complete answer";
    EXPECT_EQ(answer->statusLine, c.statusLine);
    bool dateOK = false;
    // Needed only for the call: the expected Date is empty, so its form check fails and the result
    // is not looked at.
    bool expectedDateOK = false;
    EXPECT_EQ(normalised(answer->fields, dateOK), normalised(c.fields, expectedDateOK));
    EXPECT_TRUE(dateOK) << "Date " << answer->field("Date").value_or("(none)");
    EXPECT_EQ(answer->body, c.body);
    if (c.closes) {
        EXPECT_TRUE(connection.endsWithoutData()) << "the connection should end after the answer";
        return;
    }
    // The connection is still usable: a second request gets its answer.
    ASSERT_TRUE(connection.send(get("/1", "curl")));
    // Bytes left over from the first answer, or an unread rest of the first request's body, would
    // spoil this exchange.
    const auto next = connection.readAnswer();
    ASSERT_TRUE(next) << "no answer to a second request on the same connection";
    EXPECT_EQ(next->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(next->body, plainBody(1, "first"));
}

// GoogleTest runs SetUpTestSuite once before the first test of the suite, so the tests here talk
// to one server, and its output builds up across them.
class HTTPAnswers : public SharedServer {
protected:
    static void SetUpTestSuite() { startServer(content, pageTemplate); }
};

TEST_F(HTTPAnswers, PlainTextAndPages) {
    // 19 is 12 for the label, 1 for the digit, 2 line ends, 3 for abc and the last line end; /5
    // with the text five gives 20.
    const Fields plain19 = {{"Content-Type", plainType}, {"Content-Length", "19"}, {"Date", ""}};
    const std::string page3 = page(3, "abc", 2, 4);
    const Fields html3 = {
        {"Content-Type", htmlType}, {"Content-Length", std::to_string(page3.size())}, {"Date", ""}};
    // An agent counts as curl when its value, without the blanks around it, starts with curl in
    // lower case; others, or none, get the page. In /%35 the escape is the digit 5. The ring
    // closes at both ends: 9 comes before 1, and 1 after 9. Message 6 fixes an order of filling
    // in: within its text NEXT_ANEK and PREV_ANEK become 7 and 5, but CURRENT_ANEK stays, although
    // the title has its number.
    const std::vector<Case> cases = {
        {"curl gets the 19-byte plain answer", get("/3", "curl/8.5.0"), "HTTP/1.1 200 OK", plain19,
         plainBody(3, "abc")},
        {"exactly curl", get("/3", "curl"), "HTTP/1.1 200 OK", plain19, plainBody(3, "abc")},
        {"blanks around the agent on the wire",
         "GET /3 HTTP/1.1\r\nHost: t\r\nUser-Agent: \t curl/8.5.0 \t\r\n\r\n", "HTTP/1.1 200 OK", plain19,
         plainBody(3, "abc")},
        {"Curl with a capital is a browser", get("/3", "Curl/8.5.0"), "HTTP/1.1 200 OK", html3, page3},
        {"libcurl is a browser", get("/3", "libcurl-agent/1.0"), "HTTP/1.1 200 OK", html3, page3},
        {"only the first agent field counts", get("/3", "Mozilla/5.0", "User-Agent: curl/8.5.0\r\n"),
         "HTTP/1.1 200 OK", html3, page3},
        {"agent field name in any case", "GET /3 HTTP/1.1\r\nHost: t\r\nuser-AGENT: curl/8.5.0\r\n\r\n",
         "HTTP/1.1 200 OK", plain19, plainBody(3, "abc")},
        {"no agent gets the page", get("/3", ""), "HTTP/1.1 200 OK", html3, page3},
        {"HEAD has the GET fields and no body",
         "HEAD /3 HTTP/1.1\r\nHost: t\r\nUser-Agent: curl/8.5.0\r\n\r\n", "HTTP/1.1 200 OK", plain19, "",
         true},
        {"POST with a body is answered like GET",
         "POST /3 HTTP/1.1\r\nHost: t\r\nUser-Agent: curl\r\nContent-Length: 5\r\n\r\nhello",
         "HTTP/1.1 200 OK", plain19, plainBody(3, "abc")},
        {"any method token reaches the handler", "BREW /3 HTTP/1.1\r\nHost: t\r\nUser-Agent: curl\r\n\r\n",
         "HTTP/1.1 200 OK", plain19, plainBody(3, "abc")},
        {"percent-encoded digit",
         get("/%35", "curl"),
         "HTTP/1.1 200 OK",
         {{"Content-Type", plainType}, {"Content-Length", "20"}, {"Date", ""}},
         plainBody(5, "five")},
        {"plus sign",
         get("/+5", "curl"),
         "HTTP/1.1 200 OK",
         {{"Content-Type", plainType}, {"Content-Length", "20"}, {"Date", ""}},
         plainBody(5, "five")},
        {"leading zeros",
         get("/005", "curl"),
         "HTTP/1.1 200 OK",
         {{"Content-Type", plainType}, {"Content-Length", "20"}, {"Date", ""}},
         plainBody(5, "five")},
        {"query is not part of the path",
         get("/5?page=2", "curl"),
         "HTTP/1.1 200 OK",
         {{"Content-Type", plainType}, {"Content-Length", "20"}, {"Date", ""}},
         plainBody(5, "five")},
        {"markup stands unescaped",
         get("/2", "Mozilla"),
         "HTTP/1.1 200 OK",
         {{"Content-Type", htmlType},
          {"Content-Length", std::to_string(page(2, "<b>bold & co</b>", 1, 3).size())},
          {"Date", ""}},
         page(2, "<b>bold & co</b>", 1, 3)},
        {"ring: first",
         get("/1", "Mozilla"),
         "HTTP/1.1 200 OK",
         {{"Content-Type", htmlType},
          {"Content-Length", std::to_string(page(1, "first", 9, 2).size())},
          {"Date", ""}},
         page(1, "first", 9, 2)},
        {"ring: last",
         get("/9", "Mozilla"),
         "HTTP/1.1 200 OK",
         {{"Content-Type", htmlType},
          {"Content-Length", std::to_string(page(9, "last", 8, 1).size())},
          {"Date", ""}},
         page(9, "last", 8, 1)},
        {"neighbour placeholders in the text",
         get("/6", "Mozilla"),
         "HTTP/1.1 200 OK",
         {{"Content-Type", htmlType},
          {"Content-Length", std::to_string(page(6, "go to 7 or 5, not CURRENT_ANEK", 5, 7).size())},
          {"Date", ""}},
         page(6, "go to 7 or 5, not CURRENT_ANEK", 5, 7)},
    };
    for (const Case& c : cases) checkCase(server->port(), c);
}

// How the end of a body is marked depends on its size and the version. At 2048 bytes there is a
// Content-Length; one byte more goes chunked on 1.1, while on 1.0 only the closing connection
// marks the end. The HEAD row can stay open without a length because no body follows.
TEST_F(HTTPAnswers, BodyLengthsVersionsAndPersistence) {
    const std::string body7 = plainBody(7, text7);
    const std::string body8 = plainBody(8, text8);
    // These hold the two texts to both sides of the limit: a change to the label's length would
    // otherwise turn the rows into tests of some other size.
    ASSERT_EQ(body7.size(), 2048u);
    ASSERT_EQ(body8.size(), 2049u);
    // A few rows on the wire; the framing table of every case is FrameAnswer.LengthHeadAndPersistence.
    const std::vector<Case> cases = {
        {"2048 bytes carry a length",
         get("/7", "curl"),
         "HTTP/1.1 200 OK",
         {{"Content-Type", plainType}, {"Content-Length", "2048"}, {"Date", ""}},
         body7},
        {"2049 bytes go chunked on 1.1",
         get("/8", "curl"),
         "HTTP/1.1 200 OK",
         {{"Content-Type", plainType}, {"Transfer-Encoding", "chunked"}, {"Date", ""}},
         body8},
        {"2049 bytes on 1.0 end with the connection",
         "GET /8 HTTP/1.0\r\nUser-Agent: curl\r\n\r\n",
         "HTTP/1.0 200 OK",
         {{"Content-Type", plainType}, {"Date", ""}},
         body8,
         false,
         true},
        {"HEAD on 1.0 with keep-alive stays open",
         "HEAD /8 HTTP/1.0\r\nUser-Agent: curl\r\nConnection: keep-alive\r\n\r\n",
         "HTTP/1.0 200 OK",
         {{"Content-Type", plainType}, {"Connection", "keep-alive"}, {"Date", ""}},
         "",
         true},
        {"1.0 with keep-alive stays open",
         "GET /3 HTTP/1.0\r\nUser-Agent: curl\r\nConnection: keep-alive\r\n\r\n",
         "HTTP/1.0 200 OK",
         {{"Content-Type", plainType}, {"Content-Length", "19"}, {"Connection", "keep-alive"}, {"Date", ""}},
         plainBody(3, "abc")},
        // The request pipelined behind it is answered before the second request of the check.
        {"Expect: 100-continue without a body stays open",
         get("/3", "curl", "Expect: 100-Continue\r\n") + get("/1", "curl"),
         "HTTP/1.1 200 OK",
         {{"Content-Type", plainType}, {"Content-Length", "19"}, {"Date", ""}},
         plainBody(3, "abc")},
        {"Expect: 100-continue with Content-Length 0 stays open",
         "POST /3 HTTP/1.1\r\nHost: t\r\nUser-Agent: curl\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 200 OK",
         {{"Content-Type", plainType}, {"Content-Length", "19"}, {"Date", ""}},
         plainBody(3, "abc")},
        {"Expect: 100-continue on 1.0 with keep-alive: the body is discarded",
         "POST /3 HTTP/1.0\r\nUser-Agent: curl\r\nConnection: keep-alive\r\nExpect: 100-continue\r\n"
         "Content-Length: 5\r\n\r\nhello",
         "HTTP/1.0 200 OK",
         {{"Content-Type", plainType}, {"Content-Length", "19"}, {"Connection", "keep-alive"}, {"Date", ""}},
         plainBody(3, "abc")},
        {"Expect: 100-continue with a body closes unread",
         "POST /3 HTTP/1.1\r\nHost: t\r\nUser-Agent: curl\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
         "HTTP/1.1 200 OK",
         {{"Content-Type", plainType}, {"Content-Length", "19"}, {"Connection", "close"}, {"Date", ""}},
         plainBody(3, "abc"),
         false,
         true},
        {"1.1 with Connection: close closes",
         get("/3", "curl", "Connection: close\r\n"),
         "HTTP/1.1 200 OK",
         {{"Content-Type", plainType}, {"Content-Length", "19"}, {"Connection", "close"}, {"Date", ""}},
         plainBody(3, "abc"),
         false,
         true},
    };
    // In the pipelined row the check reads the answer to the /1 already sent, which equals the one
    // it asks for itself. The row that announces 5 bytes and never sends them has to close: were
    // they to come later, they would stand where the next request is expected.
    for (const Case& c : cases) checkCase(server->port(), c);
}

TEST_F(HTTPAnswers, RouterAnswers) {
    // The body of a redirect for GET only: HEAD gets the type but neither body nor length, and
    // POST gets a length of 0 and no type.
    const std::string link5 = "<a href=\"/5\">Moved Permanently</a>.\n\n";
    // In the HTML the & of the query is escaped, while Location carries it as sent; %3C stays
    // encoded in both.
    const std::string linkQuery = "<a href=\"/5?a=1&amp;b=%3C\">Moved Permanently</a>.\n\n";
    // The paths //5, /./5 and /a/../5 all come down to /5, and the client is sent there rather
    // than served. Of the two requests for *, OPTIONS gets 200 and keeps the connection, while GET
    // gets 400 and loses it. CONNECT with the path /5 gets message 5, with a host and port a 404.
    const std::vector<Case> cases = {
        {"double slash",
         get("//5", "curl"),
         "HTTP/1.1 301 Moved Permanently",
         {{"Location", "/5"},
          {"Content-Type", htmlType},
          {"Content-Length", std::to_string(link5.size())},
          {"Date", ""}},
         link5},
        {"dot segment, HEAD",
         "HEAD /./5 HTTP/1.1\r\nHost: t\r\n\r\n",
         "HTTP/1.1 301 Moved Permanently",
         {{"Location", "/5"}, {"Content-Type", htmlType}, {"Date", ""}},
         "",
         true},
        {"dot-dot segment keeps the query",
         get("/a/../5?a=1&b=%3C", "Mozilla"),
         "HTTP/1.1 301 Moved Permanently",
         {{"Location", "/5?a=1&b=%3C"},
          {"Content-Type", htmlType},
          {"Content-Length", std::to_string(linkQuery.size())},
          {"Date", ""}},
         linkQuery},
        {"POST is redirected without a body",
         "POST //5 HTTP/1.1\r\nHost: t\r\n\r\n",
         "HTTP/1.1 301 Moved Permanently",
         {{"Location", "/5"}, {"Content-Length", "0"}, {"Date", ""}},
         ""},
        {"OPTIONS *",
         "OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n",
         "HTTP/1.1 200 OK",
         {{"Content-Length", "0"}, {"Date", ""}},
         ""},
        {"GET * on 1.1",
         "GET * HTTP/1.1\r\nHost: t\r\n\r\n",
         "HTTP/1.1 400 Bad Request",
         {{"Connection", "close"}, {"Content-Length", "0"}, {"Date", ""}},
         "",
         false,
         true},
        {"CONNECT to a host and port",
         "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n",
         "HTTP/1.1 404 Not Found",
         {{"Content-Type", plainType},
          {"X-Content-Type-Options", "nosniff"},
          {"Content-Length", "19"},
          {"Date", ""}},
         "404 page not found\n"},
        {"CONNECT with a path reaches the handler",
         "CONNECT /5 HTTP/1.1\r\nHost: t\r\nUser-Agent: curl\r\n\r\n",
         "HTTP/1.1 200 OK",
         {{"Content-Type", plainType}, {"Content-Length", "20"}, {"Date", ""}},
         plainBody(5, "five")},
    };
    for (const Case& c : cases) checkCase(server->port(), c);
}

// These answers are compared byte for byte instead of through checkCase: they have no Date and no
// Content-Length, and the body ends where the connection does.
TEST_F(HTTPAnswers, ServerRejections) {
    struct Rejection {
        // text appears twice in the expected answer, after HTTP/1.1 in the status line and again
        // as the body.
        std::string name, request, text;
    };
    // The answer names HTTP/1.1 even when the request names 1.2 or 2.0. The escape \x01 stops at
    // z, which is no hex digit, so that field value holds the single control byte 01.
    const std::vector<Rejection> cases = {
        {"no Host on 1.1", "GET / HTTP/1.1\r\n\r\n", "400 Bad Request: missing required Host header"},
        {"malformed Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", "400 Bad Request: malformed Host header"},
        {"invalid field name", "GET / HTTP/1.1\r\nHost: t\r\nBad Name: x\r\n\r\n",
         "400 Bad Request: invalid header name"},
        {"invalid field value", "GET / HTTP/1.1\r\nHost: t\r\nX-A: a\x01z\r\n\r\n",
         "400 Bad Request: invalid header value"},
        {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: t\r\n\r\n",
         "505 HTTP Version Not Supported: unsupported protocol version"},
        {"HTTP/1.2", "GET / HTTP/1.2\r\nHost: t\r\n\r\n",
         "505 HTTP Version Not Supported: unsupported protocol version"},
        {"garbage request line", "GARBAGE\r\n\r\n", "400 Bad Request"},
        {"bad percent escape", "GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", "400 Bad Request"},
    };
    for (const Rejection& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string raw = exchange(server->port(), c.request);
        EXPECT_EQ(raw, "HTTP/1.1 " + c.text +
                           "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                           c.text);
    }
    const std::string unsupported =
        exchange(server->port(), "GET / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n");
    EXPECT_EQ(
        unsupported,
        "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
        "Unsupported transfer encoding");

    // A head beyond 1 MiB + 4 KiB.
    std::string huge = "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(1052672, 'a') + "\r\n\r\n";
    // The value alone has 1052672 bytes, which is 1048576 + 4096; the request line, Host and the
    // field's name put the head over the limit.
    Connection connection(server->port());
    // The result is not checked: the server may answer and close before it has taken the whole
    // head, and a send cut short by that is no failure. What counts is the answer read below.
    connection.send(huge);
    const std::string raw = connection.readToEnd();
    EXPECT_EQ(raw,
              "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Connection: close\r\n\r\n431 Request Header Fields Too Large");
}

// A message whose text is a list still gets status 200, but with no body and no Content-Type, and
// one line goes to the server's output for each request, HEAD included.
TEST_F(HTTPAnswers, InvalidTextsGiveEmptyAnswersAndOneLine) {
    // The output is shared with the other tests, so only its growth from here on is counted.
    const size_t before = countOf(server->output(), invalidLine);
    const std::vector<Case> cases = {
        {"list text to curl",
         get("/4", "curl"),
         "HTTP/1.1 200 OK",
         {{"Content-Length", "0"}, {"Date", ""}},
         ""},
        {"list text to a browser",
         get("/4", "Mozilla"),
         "HTTP/1.1 200 OK",
         {{"Content-Length", "0"}, {"Date", ""}},
         ""},
        {"list text to HEAD",
         "HEAD /4 HTTP/1.1\r\nHost: t\r\nUser-Agent: curl\r\n\r\n",
         "HTTP/1.1 200 OK",
         {{"Date", ""}},
         "",
         true},
    };
    for (const Case& c : cases) checkCase(server->port(), c);
    // Waits, since a line may reach the output after the client has its answer. Three is the
    // number of cases above and has to change with them; the second request that checkCase sends
    // is for message 1, which is valid and adds no line.
    EXPECT_TRUE(server->waitForOutput(invalidLine, before + 3));
    EXPECT_EQ(countOf(server->output(), invalidLine), before + 3);
}

}  // namespace
