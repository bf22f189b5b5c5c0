// Framing of answers: the framing decision (length rules, HEAD, persistence), the head written from
// it (status line, fields, Date), and the writer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http/request_reader.hpp"
#include "platform/http/response.hpp"

namespace {

using http::Request;
using http::ResponseWriter;
using http::WireAnswer;

// frameAnswer takes the date as an argument instead of reading a clock, which is what lets the
// tests compare whole heads byte for byte. It is the same moment as 784111777 in the
// FormatHTTPDate test.
const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
const std::string plain = "Content-Type: text/plain; charset=utf-8\r\n";
const std::string dateField = "Date: " + date + "\r\n";

// Builds by hand the few request fields that framing depends on, so no request text has to be
// parsed. A 1.0 request without keep-alive gets closeAfter set even when the caller leaves it
// false: ("GET", 0) closes, ("GET", 0, true) does not. A method other than HEAD becomes GET.
Request requestFor(const std::string& method, int minor, bool keepAlive = false, bool closeAfter = false) {
    Request r;
    r.method = method == "HEAD" ? "HEAD" : "GET";
    r.minorVersion = minor;
    r.keepAliveRequested = keepAlive;
    r.closeAfter = closeAfter || (minor == 0 && !keepAlive);
    return r;
}

// One request and writer combination with the exact head and close flag it must give. For a
// chunked answer the expected head also holds the size line of the first chunk, because
// frameAnswer puts it there.
struct Case {
    const char* name;
    std::string method;
    int minor;
    bool keepAlive;
    bool closeAfter;
    bool forceClose;
    size_t bodySize;  // the writer's body: that many 'x', with Content-Type text/plain when not 0
    std::string head;
    bool close;
};

// Checks the decision alone, on plain facts with no writer or text involved, so a wrong rule shows
// up here separately from a wrongly written head.
TEST(DecideFraming, LengthHeadAndPersistence) {
    using http::BodyEnd;
    using http::ConnectionField;
    using http::Framing;
    using http::FramingFacts;
    // Most rows list only the leading facts and leave the rest to the defaults of FramingFacts.
    // Those defaults have to mean a 1.1 request that is not HEAD and has no wish to close, or the
    // short rows would test something other than their names say.
    struct Row {
        const char* name;
        FramingFacts facts;  // status, body bytes, HEAD, 1.1, keep-alive asked, close wanted, preset length
        Framing framing;     // body end, Connection field, close, body sent
    };
    // The limit for a known length is 2048 bytes: at 2049 a 1.1 answer becomes chunked, while a
    // 1.0 answer, which cannot be chunked, ends with the connection. That is why 1.0 keep-alive
    // with 2049 bytes must close, yet the same request as HEAD may stay open: it sends no body
    // whose end needs marking. HEAD with nothing written gets no length unless the handler set
    // one, since zero written bytes do not tell what GET would send. 101, 204 and 304 drop
    // whatever was written.
    const std::vector<Row> rows = {
        {"1.1 small", {200, 3}, {BodyEnd::contentLength, ConnectionField::none, false, true}},
        {"1.1 empty", {200, 0}, {BodyEnd::contentLength, ConnectionField::none, false, true}},
        {"1.1 2048", {200, 2048}, {BodyEnd::contentLength, ConnectionField::none, false, true}},
        {"1.1 2049", {200, 2049}, {BodyEnd::chunked, ConnectionField::none, false, true}},
        {"1.1 close wanted",
         {200, 2049, false, true, false, true},
         {BodyEnd::chunked, ConnectionField::close, true, true}},
        {"1.1 HEAD small", {200, 3, true}, {BodyEnd::contentLength, ConnectionField::none, false, false}},
        {"1.1 HEAD empty", {200, 0, true}, {BodyEnd::none, ConnectionField::none, false, false}},
        {"1.1 HEAD empty, length set by the handler",
         {200, 0, true, true, false, false, true},
         {BodyEnd::contentLength, ConnectionField::none, false, false}},
        {"1.1 HEAD 2049", {200, 2049, true}, {BodyEnd::none, ConnectionField::none, false, false}},
        {"1.1 101", {101, 0}, {BodyEnd::none, ConnectionField::none, false, false}},
        {"1.1 204 with a body written", {204, 3}, {BodyEnd::none, ConnectionField::none, false, false}},
        {"1.1 304 with a long body written",
         {304, 4000},
         {BodyEnd::none, ConnectionField::none, false, false}},
        {"1.0 small", {200, 3, false, false}, {BodyEnd::contentLength, ConnectionField::none, true, true}},
        {"1.0 2049", {200, 2049, false, false}, {BodyEnd::connectionEnd, ConnectionField::none, true, true}},
        {"1.0 HEAD 2049", {200, 2049, true, false}, {BodyEnd::none, ConnectionField::none, true, false}},
        {"1.0 keep-alive small",
         {200, 3, false, false, true},
         {BodyEnd::contentLength, ConnectionField::keepAlive, false, true}},
        {"1.0 keep-alive 2049",
         {200, 2049, false, false, true},
         {BodyEnd::connectionEnd, ConnectionField::close, true, true}},
        {"1.0 keep-alive HEAD 2049",
         {200, 2049, true, false, true},
         {BodyEnd::none, ConnectionField::keepAlive, false, false}},
        {"1.0 keep-alive, close wanted",
         {200, 3, false, false, true, true},
         {BodyEnd::contentLength, ConnectionField::close, true, true}},
        {"1.0 keep-alive 304",
         {304, 0, false, false, true},
         {BodyEnd::none, ConnectionField::close, true, false}},
    };
    // Every row runs even after a failure, because EXPECT does not stop the loop; the trace puts
    // the row's name into the failure message.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Framing got = http::decideFraming(row.facts);
        EXPECT_EQ(got.bodyEnd, row.framing.bodyEnd);
        EXPECT_EQ(got.connection, row.framing.connection);
        EXPECT_EQ(got.close, row.framing.close);
        EXPECT_EQ(got.sendBody, row.framing.sendBody);
    }
}

// Takes the same rules through a real ResponseWriter down to the bytes. The fields come in a fixed
// order: the writer's own, then Connection, Date and the length or chunking field. The status line
// repeats the minor version of the request.
TEST(FrameAnswer, LengthHeadAndPersistence) {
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResponseWriter w;
        // 2049 bytes give the chunk size 801 in the expected heads, as 0x801 = 8 * 256 + 1.
        std::string body(c.bodySize, 'x');
        // Rows with an empty body set no Content-Type, which is why their expected heads have
        // none.
        if (!body.empty()) w.setHeader("Content-Type", "text/plain; charset=utf-8");
        w.write(body);
        WireAnswer out;
        http::frameAnswer(w, requestFor(c.method, c.minor, c.keepAlive, c.closeAfter), c.forceClose, date,
                          out);
        EXPECT_EQ(out.head, c.head);
        // Taken from the expected head, not from the result, so a wrong choice of framing cannot
        // adjust the check of the tail to itself.
        const bool chunked = c.head.find("Transfer-Encoding") != std::string::npos;
        // The body is handed over as the plain written bytes, also when chunked; the chunk framing
        // sits around it in head and tail. For HEAD it is empty although the head may still
        // announce a length.
        EXPECT_EQ(out.body, c.method == "HEAD" ? "" : body);
        // Sent in the order head, body, tail, a chunked answer reads "801", CRLF, 2049 bytes, then
        // this: the CRLF that ends the chunk, the zero chunk and the final empty line.
        EXPECT_EQ(out.tail, chunked ? "\r\n0\r\n\r\n" : "");
        EXPECT_EQ(out.close, c.close);
    }
}

// The three answers share one WireAnswer, so each call must replace what the previous one left in
// it.
TEST(FrameAnswer, StatusLinesAndTheRouterFields) {
    ResponseWriter w;
    w.setStatus(301);
    w.setHeader("content-type", "text/html; charset=utf-8");
    w.setHeader("location", "/5");
    // These are the 37 bytes of the expected Content-Length: 13 for the opening tag, 17 for the
    // text, 4 for the closing tag, the full stop and two newlines.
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
    // Neither the request nor the forceClose argument asks for a close here, so the writer's field
    // is the only possible cause.
    http::frameAnswer(bad, requestFor("GET", 1), false, date, out);
    EXPECT_EQ(out.head,
              "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n" + dateField + "Content-Length: 0\r\n\r\n");
    EXPECT_TRUE(out.close);

    ResponseWriter missing;
    missing.setStatus(404);
    missing.setHeader("x-content-type-options", "nosniff");
    http::frameAnswer(missing, requestFor("GET", 0, true), false, date, out);
    EXPECT_EQ(out.head,
              "HTTP/1.0 404 Not Found\r\nX-Content-Type-Options: nosniff\r\nConnection: keep-alive\r\n" +
                  dateField + "Content-Length: 0\r\n\r\n");
    // The previous answer left close at true, so this also shows that the flag is set afresh for
    // each answer.
    EXPECT_FALSE(out.close);
}

// The length, coding, date and persistence a handler writes are not copied to the wire: 99 becomes
// the real 3, gzip vanishes, and the passed date replaces "yesterday".
TEST(FrameAnswer, FramingFieldsAreTheServersOwn) {
    ResponseWriter w;
    w.setHeader("Content-Length", "99");
    w.setHeader("Transfer-Encoding", "gzip");
    w.setHeader("Date", "yesterday");
    // On 1.1 the connection stays open by default, so keep-alive is dropped instead of being sent
    // on; only a close from the writer has an effect.
    w.setHeader("Connection", "keep-alive");
    w.write("abc");
    WireAnswer out;
    http::frameAnswer(w, requestFor("GET", 1), false, date, out);
    EXPECT_EQ(out.head, "HTTP/1.1 200 OK\r\n" + dateField + "Content-Length: 3\r\n\r\n");
    EXPECT_FALSE(out.close);

    // OPTIONS * sets its length itself; kept for HEAD as well.
    ResponseWriter options;
    options.setHeader("Content-Length", "0");
    // Without the field set above, HEAD with an empty body would have no Content-Length at all, as
    // the "1.1 HEAD empty" row shows.
    http::frameAnswer(options, requestFor("HEAD", 1), false, date, out);
    EXPECT_EQ(out.head, "HTTP/1.1 200 OK\r\n" + dateField + "Content-Length: 0\r\n\r\n");
}

// A caller that keeps its WireAnswer between requests should not pay for a new head buffer each
// time, so the second call must write into the storage of the first.
TEST(FrameAnswer, ReusesTheHeadBuffer) {
    ResponseWriter w;
    w.setHeader("Content-Type", "text/plain; charset=utf-8");
    w.write("hello");
    WireAnswer out;
    http::frameAnswer(w, requestFor("GET", 1), false, date, out);
    // This has to be a copy, as the next call overwrites out.head.
    const std::string first = out.head;
    const char* storage = out.head.data();
    http::frameAnswer(w, requestFor("GET", 1), false, date, out);
    EXPECT_EQ(out.head, first);
    // Both sides are char pointers, so EXPECT_EQ compares addresses, not text.
    EXPECT_EQ(out.head.data(), storage);
}

// Names match without regard to letter case, and a replaced field keeps its place: content-type
// set first and again third is still entry 0, with the later value.
TEST(ResponseWriter, SetHeaderReplacesAndCanonicalises) {
    ResponseWriter w;
    w.setHeader("content-type", "text/html");
    w.setHeader("X-CONTENT-type-OPTIONS", "nosniff");
    w.setHeader("Content-Type", "text/plain; charset=utf-8");
    // The space makes this no valid field name, so its letters are left as they are. In the value
    // CR and LF each become one space, hence the two spaces expected below; the value thus cannot
    // start a field line of its own.
    w.setHeader("x-odd name", "a\r\nInjected: yes");
    // ASSERT, because the lines below index into the fields and must not run on a shorter list.
    ASSERT_EQ(w.headers().size(), 3u);
    EXPECT_EQ(w.headers()[0].first, "Content-Type");
    EXPECT_EQ(w.headers()[0].second, "text/plain; charset=utf-8");
    EXPECT_EQ(w.headers()[1].first, "X-Content-Type-Options");
    EXPECT_EQ(w.headers()[2].first, "x-odd name");
    EXPECT_EQ(w.headers()[2].second, "a  Injected: yes");
}

// A writer reused across requests must look new after reset and still hold on to its buffers. The
// test shows this by comparing data pointers from before and after.
TEST(ResponseWriter, ResetKeepsCapacity) {
    ResponseWriter w;
    w.setStatus(404);
    // Long enough not to fit inside the string object, so the pointer taken below refers to
    // allocated storage. The Location value set later is shorter, 41 characters against 45, and so
    // fits in that same storage.
    w.setHeader("Content-Type", "text/plain; charset=utf-8, and then some more");
    w.write(std::string(5000, 'x'));
    const char* value = w.headers()[0].second.data();
    const char* body = w.body().data();
    w.reset();
    EXPECT_EQ(w.status(), 200);
    EXPECT_TRUE(w.headers().empty());
    EXPECT_TRUE(w.body().empty());
    w.setHeader("Location", "/a/long/location/that/does/not/fit/inline");
    w.write("abc");
    EXPECT_EQ(w.headers()[0].second.data(), value);
    EXPECT_EQ(w.body().data(), body);
    // The new field took over the storage of the old Content-Type entry, so its name must have
    // been overwritten too.
    EXPECT_EQ(w.headers()[0].first, "Location");
    // The same field again, in other letter case, after a reset.
    w.reset();
    w.setHeader("location", "/");
    w.reset();
    // The leftover of an earlier round must neither count as a second field nor let its old value
    // or spelling show through.
    w.setHeader("LOCATION", "/x");
    ASSERT_EQ(w.headers().size(), 1u);
    EXPECT_EQ(w.headers()[0].first, "Location");
    EXPECT_EQ(w.headers()[0].second, "/x");
}

// Covers the ends of the range and the leap year rules: 2000 has a 29 February because it divides
// by 400, 2100 has none. The year 9999 is the last that fits the four digits of this form.
TEST(FormatHTTPDate, FixedLengthForm) {
    EXPECT_EQ(http::formatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(http::formatHTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(http::formatHTTPDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
    // Times before 1970 must round down to the day before. Division towards zero would put -1 on
    // day 0 and give 1 January instead.
    EXPECT_EQ(http::formatHTTPDate(-1), "Wed, 31 Dec 1969 23:59:59 GMT");
    EXPECT_EQ(http::formatHTTPDate(4102444799), "Thu, 31 Dec 2099 23:59:59 GMT");
    EXPECT_EQ(http::formatHTTPDate(253402300799), "Fri, 31 Dec 9999 23:59:59 GMT");
    EXPECT_EQ(http::formatHTTPDate(4107542400), "Mon, 01 Mar 2100 00:00:00 GMT");  // 2100 is no leap year
    EXPECT_EQ(http::formatHTTPDate(1709164800), "Thu, 29 Feb 2024 00:00:00 GMT");
}

TEST(ReasonPhrase, Registry) {
    EXPECT_EQ(http::reasonPhrase(200), "OK");
    EXPECT_EQ(http::reasonPhrase(301), "Moved Permanently");
    EXPECT_EQ(http::reasonPhrase(431), "Request Header Fields Too Large");
    EXPECT_EQ(http::reasonPhrase(505), "HTTP Version Not Supported");
    // A code without a registered phrase gives an empty text, not an error.
    EXPECT_EQ(http::reasonPhrase(299), "");
}

}  // namespace
