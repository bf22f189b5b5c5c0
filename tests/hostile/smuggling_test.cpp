// Request smuggling and malformed framing against the running binary. Every request carries a
// second one hidden behind it; where the framing is doubtful or broken, that second request
// must never be answered, the first answer must say "Connection: close" and the connection
// must end right after it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostile/hostile.hpp"

using namespace hostile;

namespace {

// Every kind shares the checks at the top of the loop in expectCases: a single answer, nothing
// behind it, connection ended. The kinds differ only in how closely that answer is compared.
enum class Expect {
    exact,           // the bytes received are exactly `answer`, then the end
    answeredClosed,  // one answer of status 200 with Connection: close, then the end
    endedAfterOne,   // one answer of status 200 (HTTP/1.0), then the end
    badRequest,      // one answer whose status line begins "HTTP/1.1 400 Bad Request", then the end
};

// One row of the table. `request` leaves out the hidden request, which expectCases appends, so a
// row must end exactly where its own bytes end.
struct Case {
    const char* name;
    std::string request;
    Expect expect;
    // Read only for Expect::exact; the default lets the other rows leave it out. An exact row
    // without it would be compared with an empty string and fail.
    std::string answer = {};
};

// Asks for /2, while the rows that expect status 200 ask for /3, so the body shows which of the
// two requests was answered.
const std::string hidden = curlGet(2);

// A literal that holds NUL bytes, taken whole.
template <size_t N>
std::string withNUL(const char (&literal)[N]) {
    // N counts the terminating NUL of the literal, hence N - 1. Building the string from a plain
    // pointer would stop at the first NUL and cut "GET /3\0 HTTP/1.1" down to "GET /3".
    return std::string(literal, N - 1);
}

// Each entry in `fields` must bring its own CRLF; the empty line that ends the head is added here.
// Nothing checks the body against the fields, so a row can make them disagree.
std::string post(const std::string& fields, const std::string& body) {
    return "POST /3 HTTP/1.1\r\nHost: h\r\nUser-Agent: curl/8.5.0\r\n" + fields + "\r\n" + body;
}

std::string chunkedPost(const std::string& body) { return post("Transfer-Encoding: chunked\r\n", body); }

// Compared byte for byte, so a change to the order or wording of the server's fields fails the
// exact rows. There is no length field: the body runs until the connection closes.
const std::string answer400 =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request";
const std::string answerInvalidName =
    "HTTP/1.1 400 Bad Request: invalid header name\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request: invalid header name";
const std::string answer501 =
    "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "Unsupported transfer encoding";

// Must stay below the strings and helpers above, since objects at namespace scope are initialized
// in order of definition and the rows copy them. The size 10000000000000000 is 2^64: cut to 64
// bits it would read as 0, the last chunk. With "Content-Length: 40" the body is only 5 bytes, so
// trusting the length would swallow 35 bytes from behind it. Literals such as "\x01" "b" are split
// because a hex escape takes every hex digit that follows.
const std::vector<Case> cases = {
    {"Content-Length with chunked", post("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"),
     Expect::answeredClosed},
    {"chunked with Content-Length", post("Transfer-Encoding: chunked\r\nContent-Length: 40\r\n", "0\r\n\r\n"),
     Expect::answeredClosed},
    {"two different Content-Length", post("Content-Length: 1\r\nContent-Length: 2\r\n", "ab"), Expect::exact,
     answer400},
    {"Content-Length list of two values", post("Content-Length: 1, 2\r\n", "ab"), Expect::exact, answer400},
    {"empty Content-Length", post("Content-Length: \r\n", ""), Expect::exact, answer400},
    {"Content-Length list of equal values", post("Content-Length: 5, 5\r\n", "hello"), Expect::exact,
     answer400},
    {"Content-Length 5 beside 05", post("Content-Length: 5\r\nContent-Length: 05\r\n", "hello"),
     Expect::exact, answer400},
    {"empty header field name", "GET /3 HTTP/1.1\r\nHost: h\r\n: value\r\n\r\n", Expect::exact, answer400},
    {"transfer coding gzip", post("Transfer-Encoding: gzip\r\n", "0\r\n\r\n"), Expect::exact, answer501},
    {"transfer codings gzip, chunked", post("Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n"),
     Expect::exact, answer501},
    {"transfer codings chunked, identity", post("Transfer-Encoding: chunked, identity\r\n", "0\r\n\r\n"),
     Expect::exact, answer501},
    {"chunked on HTTP/1.0",
     "POST /3 HTTP/1.0\r\nUser-Agent: curl/8.5.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
     "0\r\n\r\n",
     Expect::endedAfterOne},
    // A coding that is not supported is refused on HTTP/1.0 as on HTTP/1.1, whatever Connection says.
    {"gzip on HTTP/1.0",
     "POST /3 HTTP/1.0\r\nUser-Agent: curl/8.5.0\r\nConnection: keep-alive\r\nTransfer-Encoding: gzip\r\n\r\n",
     Expect::exact, answer501},
    {"chunk size line empty", chunkedPost("\r\n5\r\nhello\r\n0\r\n\r\n"), Expect::answeredClosed},
    {"chunk size line blank", chunkedPost(" \r\n5\r\nhello\r\n0\r\n\r\n"), Expect::answeredClosed},
    {"chunk size not hexadecimal", chunkedPost("zz\r\nhello\r\n0\r\n\r\n"), Expect::answeredClosed},
    {"chunk size beyond 64 bits", chunkedPost("10000000000000000\r\nhello\r\n0\r\n\r\n"),
     Expect::answeredClosed},
    {"chunk size line ended by LF alone", chunkedPost("5\nhello\r\n0\r\n\r\n"), Expect::answeredClosed},
    {"chunk data not followed by CRLF", chunkedPost("5\r\nhelloXX0\r\n\r\n"), Expect::answeredClosed},
    // The hidden request right behind the last chunk is no trailer section.
    {"request line as a trailer line", chunkedPost("5\r\nhello\r\n0\r\n"), Expect::answeredClosed},
    {"obs-fold in a header field", "GET /3 HTTP/1.1\r\nHost: h\r\nX-Folded: a\r\n b\r\n\r\n",
     Expect::badRequest},
    {"obs-fold by a tab", "GET /3 HTTP/1.1\r\nHost: h\r\nX-Folded: a\r\n\tb\r\n\r\n", Expect::badRequest},
    {"NUL in the request line", withNUL("GET /3\0 HTTP/1.1\r\nHost: h\r\n\r\n"), Expect::badRequest},
    {"control byte in the request line", "GET /\x01 HTTP/1.1\r\nHost: h\r\n\r\n", Expect::badRequest},
    {"NUL in a field value", withNUL("GET /3 HTTP/1.1\r\nHost: h\r\nX-A: a\0b\r\n\r\n"), Expect::badRequest},
    {"control byte in a field value",
     "GET /3 HTTP/1.1\r\nHost: h\r\nX-A: a\x01"
     "b\r\n\r\n",
     Expect::badRequest},
    {"CR alone in a field value", "GET /3 HTTP/1.1\r\nHost: h\r\nX-A: a\rb\r\n\r\n", Expect::badRequest},
    {"control byte in a field name",
     "GET /3 HTTP/1.1\r\nHost: h\r\nX\x7f"
     "A: a\r\n\r\n",
     Expect::badRequest},
    {"blank before the colon", "GET /3 HTTP/1.1\r\nHost: h\r\nX-A : a\r\n\r\n", Expect::exact,
     answerInvalidName},
    {"blank before the colon of Content-Length", post("Content-Length : 5\r\n", "hello"), Expect::exact,
     answerInvalidName},
    {"blank before the colon of Transfer-Encoding", post("Transfer-Encoding : chunked\r\n", "0\r\n\r\n"),
     Expect::exact, answerInvalidName},
    {"two equal Host fields", "GET /3 HTTP/1.1\r\nHost: h\r\nHost: h\r\n\r\n", Expect::exact, answer400},
    {"two different Host fields", "GET /3 HTTP/1.1\r\nHost: h\r\nHost: g\r\n\r\n", Expect::exact, answer400},
    {"empty line before the request line", "\r\nGET /3 HTTP/1.1\r\nHost: h\r\n\r\n", Expect::exact,
     answer400},
};

// The blank after the version matters: a status line has one there, while a request line ends with
// the version.
size_t answersIn(const std::string& bytes) {
    return countOf(bytes, "HTTP/1.1 ") + countOf(bytes, "HTTP/1.0 ");
}

// Sends each case with the hidden request behind it on a connection of its own.
void expectCases(const std::vector<Case>& table) {
    // One server takes the whole table, so damage done by one case can show up in a later one.
    TovixServer server(contentFile(), "<p>TEMPLATE_TEXT</p>");
    ASSERT_TRUE(server.started()) << server.failure();
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        Connection connection(server.port());
        ASSERT_TRUE(connection.connected());
        // The result of send is not checked, because the server may refuse the request and close
        // before taking all the bytes.
        connection.send(c.request + hidden);
        const std::string received = connection.readToEnd(scaled(10s));
        EXPECT_TRUE(connection.ended()) << "the connection was not closed";
        EXPECT_EQ(answersIn(received), 1u) << "answers received:\n" << received;
        // Receives the length of the first answer. This check alone is not enough: an answer
        // without a length field extends to the end, so a second one could pass as its body. The
        // count by answersIn covers that.
        size_t used = 0;
        const auto answer = parseAnswer(received, false, true, used);
        // Fatal, because the switch dereferences `answer`; it leaves the function, and the
        // remaining cases do not run.
        ASSERT_TRUE(answer) << received;
        EXPECT_EQ(used, received.size()) << "bytes behind the first answer:\n" << received.substr(used);
        switch (c.expect) {
            case Expect::exact: EXPECT_EQ(received, c.answer); break;
            case Expect::answeredClosed:
                EXPECT_EQ(answer->statusLine, "HTTP/1.1 200 OK");
                EXPECT_EQ(answer->body, plainBody(3));
                EXPECT_EQ(answer->field("Connection").value_or(""), "close");
                break;
            case Expect::endedAfterOne:
                EXPECT_EQ(answer->statusLine, "HTTP/1.0 200 OK");
                EXPECT_EQ(answer->body, plainBody(3));
                // HTTP/1.0 closes by default, so a missing Connection field is fine. Only agreeing
                // to the keep-alive that the request asked for is wrong.
                EXPECT_NE(answer->field("Connection").value_or(""), "keep-alive");
                break;
            case Expect::badRequest:
                // rfind with position 0 matches only at the start, so a reason may follow, as in
                // "400 Bad Request: invalid header name".
                EXPECT_EQ(answer->statusLine.rfind("HTTP/1.1 400 Bad Request", 0), 0u) << answer->statusLine;
                EXPECT_EQ(answer->field("Connection").value_or(""), "close");
                break;
        }
    }
    // Nothing of it ended the server.
    Connection connection(server.port());
    ASSERT_TRUE(connection.send(curlGet(1)));
    const auto answer = connection.readAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, plainBody(1));
}

}  // namespace

// The whole table is a single test; the name traced for each case tells which one failed.
TEST(Smuggling, DoubtfulFramingIsAnsweredOnceAndClosed) { expectCases(cases); }
