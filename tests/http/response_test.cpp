// Framing of answers: the head written for each combination of length, HEAD, status and
// persistence (status line, fields, Date), the body and tail sent behind it, and the writer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http/request_reader.hpp"
#include "platform/http/response.hpp"

namespace {

using http::Request;
using http::ResponseWriter;
using http::WireAnswer;

// frameAnswer takes the Date text as an argument, so one fixed value lets whole heads be compared
// byte for byte without a clock.
const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
const std::string plain = "Content-Type: text/plain; charset=utf-8\r\n";
// Must stay below date: constants of one source file are initialised in the order they are
// written, and this one is built from the other.
const std::string dateField = "Date: " + date + "\r\n";

// An HTTP/1.0 request that did not ask for keep-alive counts as closing even when closeAfter is
// not passed: requestFor("GET", 0) has closeAfter true, requestFor("GET", 0, true) has it false,
// and requestFor("GET", 1) has it false too.
Request requestFor(const std::string& method, int minor, bool keepAlive = false, bool closeAfter = false) {
    Request r;
    r.method = method == "HEAD" ? "HEAD" : "GET";
    r.minorVersion = minor;
    r.keepAliveRequested = keepAlive;
    r.closeAfter = closeAfter || (minor == 0 && !keepAlive);
    return r;
}

// Rows are filled by position, and three bools stand side by side, so a swapped pair still
// compiles and tests another case. The last two members have defaults, so that ordinary 200 rows
// can leave them out; new members belong at the end for the same reason.
struct Case {
    const char* name;
    std::string method;
    int minor;
    bool keepAlive;
    bool closeAfter;
    bool forceClose;
    size_t bodySize;  // the writer's body: that many 'x', with Content-Type text/plain when not 0
    // The exact bytes expected. For a chunked answer they run on past the blank line to the size
    // line of the first chunk, because the writer's body follows directly.
    std::string head;
    // Whether the connection has to end after this answer.
    bool close;
    int status = 200;
    bool bodyless = false;  // a status that has no body: what the writer holds is not sent
};

TEST(FrameAnswer, LengthHeadAndPersistence) {
    // The rows turn on two limits. A body of up to 2048 bytes gets a Content-Length; from 2049 on,
    // HTTP/1.1 uses one chunk, whose size line is hexadecimal (2049 = 8 * 256 + 1 = 801). HTTP/1.0
    // has no chunks, so there a long body ends with the connection, and even a requested
    // keep-alive is answered with close. A HEAD answer has no body to delimit, so the same 2049
    // bytes leave a kept-alive 1.0 connection open.
    const std::vector<Case> cases = {
        {"1.1 small", "GET", 1, false, false, false, 3,
         "HTTP/1.1 200 OK\r\n" + plain + dateField + "Content-Length: 3\r\n\r\n", false},
        {"1.1 empty", "GET", 1, false, false, false, 0,
         "HTTP/1.1 200 OK\r\n" + dateField + "Content-Length: 0\r\n\r\n", false},
        {"1.1 2048", "GET", 1, false, false, false, 2048,
         "HTTP/1.1 200 OK\r\n" + plain + dateField + "Content-Length: 2048\r\n\r\n", false},
        {"1.1 2049 chunked", "GET", 1, false, false, false, 2049,
         "HTTP/1.1 200 OK\r\n" + plain + dateField + "Transfer-Encoding: chunked\r\n\r\n801\r\n", false},
        {"1.1 HEAD small", "HEAD", 1, false, false, false, 3,
         "HTTP/1.1 200 OK\r\n" + plain + dateField + "Content-Length: 3\r\n\r\n", false},
        {"1.1 HEAD empty", "HEAD", 1, false, false, false, 0, "HTTP/1.1 200 OK\r\n" + dateField + "\r\n",
         false},
        {"1.1 HEAD 2049", "HEAD", 1, false, false, false, 2049,
         "HTTP/1.1 200 OK\r\n" + plain + dateField + "\r\n", false},
        {"1.1 close asked", "GET", 1, false, true, false, 3,
         "HTTP/1.1 200 OK\r\n" + plain + "Connection: close\r\n" + dateField + "Content-Length: 3\r\n\r\n",
         true},
        {"1.1 forced close", "GET", 1, false, false, true, 2049,
         "HTTP/1.1 200 OK\r\n" + plain + "Connection: close\r\n" + dateField +
             "Transfer-Encoding: chunked\r\n\r\n801\r\n",
         true},
        {"1.0 small", "GET", 0, false, false, false, 3,
         "HTTP/1.0 200 OK\r\n" + plain + dateField + "Content-Length: 3\r\n\r\n", true},
        {"1.0 2048", "GET", 0, false, false, false, 2048,
         "HTTP/1.0 200 OK\r\n" + plain + dateField + "Content-Length: 2048\r\n\r\n", true},
        {"1.0 2049", "GET", 0, false, false, false, 2049, "HTTP/1.0 200 OK\r\n" + plain + dateField + "\r\n",
         true},
        {"1.0 keep-alive small", "GET", 0, true, false, false, 3,
         "HTTP/1.0 200 OK\r\n" + plain + "Connection: keep-alive\r\n" + dateField +
             "Content-Length: 3\r\n\r\n",
         false},
        {"1.0 keep-alive empty", "GET", 0, true, false, false, 0,
         "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n" + dateField + "Content-Length: 0\r\n\r\n", false},
        {"1.0 keep-alive 2049 closes", "GET", 0, true, false, false, 2049,
         "HTTP/1.0 200 OK\r\n" + plain + "Connection: close\r\n" + dateField + "\r\n", true},
        {"1.0 keep-alive HEAD 2049", "HEAD", 0, true, false, false, 2049,
         "HTTP/1.0 200 OK\r\n" + plain + "Connection: keep-alive\r\n" + dateField + "\r\n", false},
        {"1.0 keep-alive HEAD empty", "HEAD", 0, true, false, false, 0,
         "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n" + dateField + "\r\n", false},
        {"1.0 keep-alive forced close", "GET", 0, true, false, true, 3,
         "HTTP/1.0 200 OK\r\n" + plain + "Connection: close\r\n" + dateField + "Content-Length: 3\r\n\r\n",
         true},
        {"1.0 HEAD without keep-alive", "HEAD", 0, false, false, false, 3,
         "HTTP/1.0 200 OK\r\n" + plain + dateField + "Content-Length: 3\r\n\r\n", true},
        {"1.0 HEAD 2049 without keep-alive", "HEAD", 0, false, false, false, 2049,
         "HTTP/1.0 200 OK\r\n" + plain + dateField + "\r\n", true},
        {"1.1 101: no length", "GET", 1, false, false, false, 0,
         "HTTP/1.1 101 Switching Protocols\r\n" + dateField + "\r\n", false, 101, true},
        {"1.1 204 with a body written: neither length nor body", "GET", 1, false, false, false, 3,
         "HTTP/1.1 204 No Content\r\n" + plain + dateField + "\r\n", false, 204, true},
        {"1.1 304 with a long body written: not chunked", "GET", 1, false, false, false, 4000,
         "HTTP/1.1 304 Not Modified\r\n" + plain + dateField + "\r\n", false, 304, true},
        {"1.0 keep-alive 304: no length, so it closes", "GET", 0, true, false, false, 0,
         "HTTP/1.0 304 Not Modified\r\nConnection: close\r\n" + dateField + "\r\n", true, 304, true},
    };
    for (const Case& c : cases) {
        // Names the row in each failure message, since all rows share the same expectations below.
        SCOPED_TRACE(c.name);
        ResponseWriter w;
        w.setStatus(c.status);
        std::string body(c.bodySize, 'x');
        // Content-Type depends on the body, which is why the rows with size 0 expect a head
        // without the plain field.
        if (!body.empty()) w.setHeader("Content-Type", "text/plain; charset=utf-8");
        w.write(body);
        WireAnswer out;
        http::frameAnswer(w, requestFor(c.method, c.minor, c.keepAlive, c.closeAfter), c.forceClose, date,
                          out);
        EXPECT_EQ(out.head, c.head);
        // Taken from the expected head, not from the output, so an answer that is wrongly chunked
        // cannot adjust its own check.
        const bool chunked = c.head.find("Transfer-Encoding") != std::string::npos;
        // HEAD still announces the length of a small body (Content-Length: 3) while sending none
        // of it; the statuses without a body drop both.
        EXPECT_EQ(out.body, c.method == "HEAD" || c.bodyless ? "" : body);
        // The first CRLF ends the data of the single chunk, the 0 line is the closing chunk of
        // size zero, and the last CRLF ends the empty trailer part. Without it a client would go
        // on waiting for chunks.
        EXPECT_EQ(out.tail, chunked ? "\r\n0\r\n\r\n" : "");
        EXPECT_EQ(out.close, c.close);
    }
}

TEST(FrameAnswer, StatusLinesAndTheRouterFields) {
    ResponseWriter w;
    w.setStatus(301);
    // Field names are given in lower case and expected in canonical case, in the order they were
    // set, with the server's own Date and length behind them.
    w.setHeader("content-type", "text/html; charset=utf-8");
    w.setHeader("location", "/5");
    // The length counts bytes after the escapes are resolved: 13 for the opening tag, 17 for the
    // phrase, 4 for the closing tag, 1 for the full stop and 2 newlines make 37.
    w.write("<a href=\"/5\">Moved Permanently</a>.\n\n");
    WireAnswer out;
    http::frameAnswer(w, requestFor("GET", 1), false, date, out);
    EXPECT_EQ(out.head,
              "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /5\r\n" +
                  dateField + "Content-Length: 37\r\n\r\n");

    // A Connection: close of the writer closes, and is sent once.
    ResponseWriter bad;
    bad.setStatus(400);
    bad.setHeader("Connection", "close");
    // The request neither asks for a close nor is one forced here, so out.close can only come from
    // the writer's field.
    http::frameAnswer(bad, requestFor("GET", 1), false, date, out);
    EXPECT_EQ(out.head,
              "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n" + dateField + "Content-Length: 0\r\n\r\n");
    EXPECT_TRUE(out.close);

    ResponseWriter missing;
    missing.setStatus(404);
    missing.setHeader("x-content-type-options", "nosniff");
    // The explicit Content-Length: 0 is what lets an HTTP/1.0 connection stay open after an empty
    // answer. The same out held close = true from the answer before, so this also shows the flag
    // being set back.
    http::frameAnswer(missing, requestFor("GET", 0, true), false, date, out);
    EXPECT_EQ(out.head,
              "HTTP/1.0 404 Not Found\r\nX-Content-Type-Options: nosniff\r\nConnection: keep-alive\r\n" +
                  dateField + "Content-Length: 0\r\n\r\n");
    EXPECT_FALSE(out.close);
}

TEST(FrameAnswer, FramingFieldsAreTheServersOwn) {
    // A handler that sets the framing fields itself must not be able to contradict what is sent:
    // none of these four values reaches the head. The length is counted from the body (3, not 99),
    // and keep-alive is left out because HTTP/1.1 persists by default. Connection: close is the
    // value that does have an effect, as the test above shows.
    ResponseWriter w;
    w.setHeader("Content-Length", "99");
    w.setHeader("Transfer-Encoding", "gzip");
    w.setHeader("Date", "yesterday");
    w.setHeader("Connection", "keep-alive");
    w.write("abc");
    WireAnswer out;
    http::frameAnswer(w, requestFor("GET", 1), false, date, out);
    EXPECT_EQ(out.head, "HTTP/1.1 200 OK\r\n" + dateField + "Content-Length: 3\r\n\r\n");
    EXPECT_FALSE(out.close);

    // OPTIONS * sets its length itself; kept for HEAD as well.
    ResponseWriter options;
    // The writer's length counts here because there is no body to measure. Without this field, an
    // empty HEAD answer carries no Content-Length at all, as the "1.1 HEAD empty" row expects.
    options.setHeader("Content-Length", "0");
    http::frameAnswer(options, requestFor("HEAD", 1), false, date, out);
    EXPECT_EQ(out.head, "HTTP/1.1 200 OK\r\n" + dateField + "Content-Length: 0\r\n\r\n");
}

TEST(FrameAnswer, FramingAgainReplacesTheWholeAnswer) {
    // One answer object serves every request of a connection (and, warm, allocates nothing:
    // RequestPath.NoAllocationsOnceWarm): each framing leaves nothing of the one before.
    ResponseWriter chunked;
    chunked.write(std::string(2049, 'x'));
    ResponseWriter small;
    small.write("hello");
    // The yardstick: the same small answer framed into an object that was never used before.
    WireAnswer fresh;
    http::frameAnswer(small, requestFor("GET", 1), false, date, fresh);
    WireAnswer out;
    // Long and forced to close, so that head, body, tail and close all hold something the next
    // framing has to replace.
    http::frameAnswer(chunked, requestFor("GET", 1), true, date, out);
    // Checked with ASSERT because the comparisons below would prove nothing if the first framing
    // had left tail and close at their initial values.
    ASSERT_TRUE(out.close);
    ASSERT_FALSE(out.tail.empty());
    http::frameAnswer(small, requestFor("GET", 1), false, date, out);
    EXPECT_EQ(out.head, fresh.head);
    EXPECT_EQ(out.body, "hello");
    EXPECT_EQ(out.tail, "");
    EXPECT_FALSE(out.close);
}

TEST(ResponseWriter, SetHeaderReplacesAndCanonicalises) {
    ResponseWriter w;
    w.setHeader("content-type", "text/html");
    w.setHeader("X-CONTENT-type-OPTIONS", "nosniff");
    // Same field as the first call in other letter case: the value is replaced in its old place,
    // so four calls leave three entries and Content-Type stays first.
    w.setHeader("Content-Type", "text/plain; charset=utf-8");
    // A name with a space in it is no valid field name and is kept as given instead of being
    // canonicalised. In the value, CR and LF each become one space, hence the two spaces expected
    // below; a line break kept there would start a new field in the head.
    w.setHeader("x-odd name", "a\r\nInjected: yes");
    ASSERT_EQ(w.headers().size(), 3u);
    EXPECT_EQ(w.headers()[0].first, "Content-Type");
    EXPECT_EQ(w.headers()[0].second, "text/plain; charset=utf-8");
    EXPECT_EQ(w.headers()[1].first, "X-Content-Type-Options");
    EXPECT_EQ(w.headers()[2].first, "x-odd name");
    EXPECT_EQ(w.headers()[2].second, "a  Injected: yes");
}

TEST(ResponseWriter, ResetStartsAnEmptyAnswer) {
    // Reset keeps the writer's memory for the next request (RequestPath.NoAllocationsOnceWarm);
    // what it held before is gone.
    ResponseWriter w;
    w.setStatus(404);
    w.setHeader("Content-Type", "text/plain; charset=utf-8, and then some more");
    w.write(std::string(5000, 'x'));
    w.reset();
    // 200 is the status of a writer on which none was set, the one the framing tests above rely
    // on.
    EXPECT_EQ(w.status(), 200);
    EXPECT_TRUE(w.headers().empty());
    EXPECT_TRUE(w.body().empty());
    w.setHeader("Location", "/a/long/location/that/does/not/fit/inline");
    w.write("abc");
    // One entry, not two: the Content-Type from before the reset must not reappear when its memory
    // is used again.
    ASSERT_EQ(w.headers().size(), 1u);
    EXPECT_EQ(w.headers()[0].first, "Location");
    EXPECT_EQ(w.headers()[0].second, "/a/long/location/that/does/not/fit/inline");
    EXPECT_EQ(w.body(), "abc");
    // The same field again, in other letter case, after a reset.
    w.reset();
    w.setHeader("location", "/");
    w.reset();
    w.setHeader("LOCATION", "/x");
    // The name comes out canonical again and the value is the new one, so nothing of the earlier
    // "/" entry shows through.
    ASSERT_EQ(w.headers().size(), 1u);
    EXPECT_EQ(w.headers()[0].first, "Location");
    EXPECT_EQ(w.headers()[0].second, "/x");
}

TEST(FormatHTTPDate, FixedLengthForm) {
    // The argument is in seconds since the start of 1970 in UTC. This is the moment that the date
    // constant above spells out.
    EXPECT_EQ(http::formatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(http::formatHTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    // 2000 is divisible by 400 and so is a leap year, unlike 2100 below.
    EXPECT_EQ(http::formatHTTPDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
    // Before the epoch the day has to be rounded down: -1 is second 86399 of day -1. Division that
    // truncates towards zero would give day 0 and a negative time.
    EXPECT_EQ(http::formatHTTPDate(-1), "Wed, 31 Dec 1969 23:59:59 GMT");
    EXPECT_EQ(http::formatHTTPDate(4102444799), "Thu, 31 Dec 2099 23:59:59 GMT");
    // The last second that a four-digit year can express, and a value far beyond 32 bits.
    EXPECT_EQ(http::formatHTTPDate(253402300799), "Fri, 31 Dec 9999 23:59:59 GMT");
    EXPECT_EQ(http::formatHTTPDate(4107542400), "Mon, 01 Mar 2100 00:00:00 GMT");  // 2100 is no leap year
    EXPECT_EQ(http::formatHTTPDate(1709164800), "Thu, 29 Feb 2024 00:00:00 GMT");
}

TEST(ReasonPhrase, Registry) {
    EXPECT_EQ(http::reasonPhrase(200), "OK");
    EXPECT_EQ(http::reasonPhrase(301), "Moved Permanently");
    EXPECT_EQ(http::reasonPhrase(431), "Request Header Fields Too Large");
    EXPECT_EQ(http::reasonPhrase(505), "HTTP Version Not Supported");
    // A code without a registered phrase gives an empty text, not a fault.
    EXPECT_EQ(http::reasonPhrase(299), "");
}

}  // namespace
