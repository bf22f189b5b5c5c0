// What a worker counts and logs for each kind of answer: the handler's, the router's, the
// server's own rejections, with odd bytes in the request.
#include "platform/metrics/observe.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/http/request_reader.hpp"
#include "platform/http/router.hpp"
#include "support/server.hpp"

namespace {

using metrics::AnswerKind;

// Plays one worker: it takes raw request bytes through reading, routing, a handler and framing,
// then hands the result to the observer, which counts it and writes to a real log file. Tests call
// answer() as often as they need, look at worker.counters, and call lines() last, because that
// stops the log. The object must not be moved, since facts.peer points into its own address
// member.
struct Observed {
    Observed() {
        auto opened = metrics::AccessLog::open(path, 1);
        EXPECT_TRUE(opened.ok());
        log = std::move(opened.value);
        // The worker gets a plain pointer; the log stays owned by this object.
        worker.log = log.get();
        // An IPv4 client seen through an IPv6 socket has this mapped form; the log is expected to
        // show it as plain 127.0.0.1.
        address.ss_family = AF_INET6;
        ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &reinterpret_cast<sockaddr_in6&>(address).sin6_addr);
        // The peer is a pointer, not a copy, so a test can change the client by rewriting address
        // in place.
        facts.peer = reinterpret_cast<const sockaddr*>(&address);
        facts.started = std::chrono::steady_clock::now();
    }

    // Reads `bytes` as a request, routes it, lets `handler` answer when it is routed, frames and
    // observes the answer; or observes the rejection.
    void answer(const std::string& bytes, void (*handler)(http::ResponseWriter&)) {
        http::Request request;
        const http::ReadResult read = http::readRequestHead(bytes, request);
        // A rejection has no routed request or framed answer, so the observer gets the ready
        // answer and the raw bytes. It returns before wireBytes is added to; a test that compares
        // bytes must add the rejection's size itself.
        if (read.status == http::ReadStatus::rejected) {
            metrics::observeRejection(worker, read.answer, bytes, facts);
            return;
        }
        ASSERT_EQ(read.status, http::ReadStatus::complete) << bytes;
        http::ResponseWriter w;
        // False means that the router has answered by itself, as for a redirect or "OPTIONS *".
        // The handler must then stay out, and the observer has to find the kind without a note
        // from it.
        const bool handled = http::routeRequest(request, w);
        if (handled) handler(w);
        http::WireAnswer wire;
        http::frameAnswer(w, request, false, "Fri, 01 Jan 2027 18:12:27 GMT", wire);
        // This is what goes over the wire, head and chunk framing included. The byte counter is
        // compared with it, whereas the log shows the size of the body alone.
        wireBytes += wire.head.size() + wire.body.size() + wire.tail.size();
        metrics::observeAnswer(worker, request, handled, w.status(), wire, facts);
    }

    std::vector<std::string> lines() {
        // Stopping comes first so that lines still waiting are written before the file is read;
        // nothing can be logged afterwards.
        log->stop(scaled(5s));
        std::ifstream in(path, std::ios::binary);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    // The order matters: path is made from dir, and since members are destroyed in reverse, the
    // log goes before the directory that holds its file.
    TempDir dir;
    std::string path = dir.file("access.log");
    std::unique_ptr<metrics::AccessLog> log;
    metrics::WorkerObserver worker;
    sockaddr_storage address{};
    metrics::AnswerFacts facts;
    uint64_t wireBytes = 0;
};

void plainAnswer(http::ResponseWriter& w) {
    // The note must be left on the thread that observes the answer, before it does so; without it
    // the answer would count as "other".
    metrics::noteHandlerAnswer(AnswerKind::plain);
    w.setHeader("Content-Type", "text/plain; charset=utf-8");
    // 19 bytes, the size the log lines show: the four Cyrillic letters take two bytes each and the
    // number sign three, so 8 + 1 + 3 + 1 for the first line, then 2 newlines, 3 letters and 1
    // newline.
    w.write("Анек №3\n\nabc\n");
}

void pageAnswer(http::ResponseWriter& w) {
    metrics::noteHandlerAnswer(AnswerKind::page);
    w.setHeader("Content-Type", "text/html; charset=utf-8");
    w.write(std::string(3000, 'p'));  // chunked: the log counts the body alone
}

TEST(Observe, EachKindCountedAndLogged) {
    Observed o;
    o.answer("GET /3 HTTP/1.1\r\nHost: x\r\nUser-Agent: curl/8.5.0\r\n\r\n", plainAnswer);
    o.answer("GET /7?x=1 HTTP/1.0\r\nUser-Agent: Mozilla/5.0\r\nReferer: http://e.example/a\r\n\r\n",
             pageAnswer);
    o.answer("GET //5 HTTP/1.1\r\nHost: x\r\n\r\n", plainAnswer);  // redirected: the handler does not run
    o.answer("GET /5 HTTP/1.1\r\n\r\n", plainAnswer);              // no Host: rejected
    // Another client, over IPv4: its own address, not the last one's.
    o.address = {};
    auto& v4 = reinterpret_cast<sockaddr_in&>(o.address);
    v4.sin_family = AF_INET;
    ::inet_pton(AF_INET, "192.0.2.9", &v4.sin_addr);
    o.answer("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", plainAnswer);
    // Builds the same answer that the reader gives for the missing Host, to learn its full size;
    // wireBytes does not contain it.
    const std::string rejection = http::rejectionAnswer(400, "missing required Host header");
    const metrics::WorkerCounters& c = o.worker.counters;
    EXPECT_EQ(c.requests[static_cast<size_t>(AnswerKind::plain)].get(), 1u);
    EXPECT_EQ(c.requests[static_cast<size_t>(AnswerKind::page)].get(), 1u);
    EXPECT_EQ(c.requests[static_cast<size_t>(AnswerKind::redirect)].get(), 1u);
    EXPECT_EQ(c.requests[static_cast<size_t>(AnswerKind::rejected)].get(), 1u);
    EXPECT_EQ(c.requests[static_cast<size_t>(AnswerKind::other)].get(), 1u);
    // The plain answer, the page and "OPTIONS *" make three. The last is answered by the router
    // with 200, so it counts as "other" although it was not handled.
    EXPECT_EQ(c.answers[200 - metrics::lowestStatus].get(), 3u);
    EXPECT_EQ(c.answers[301 - metrics::lowestStatus].get(), 1u);
    EXPECT_EQ(c.rejections[400 - metrics::lowestStatus].get(), 1u);
    EXPECT_EQ(c.answerBytes.get(), o.wireBytes + rejection.size());

    const std::vector<std::string> lines = o.lines();
    ASSERT_EQ(lines.size(), 5u);
    const std::string time = R"(\[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d \+0000\])";
    const std::string taken = R"( \d+\.\d{6}$)";
    // The sizes are those of the bodies: 3000 for the page, and 45 for "400 Bad Request: missing
    // required Host header". An empty body is logged as 0, while a missing Referer or User-Agent
    // becomes "-".
    const char* expected[] = {
        R"(127\.0\.0\.1 - - TIME "GET /3 HTTP/1\.1" 200 19 "-" "curl/8\.5\.0")",
        R"(127\.0\.0\.1 - - TIME "GET /7\?x=1 HTTP/1\.0" 200 3000 "http://e\.example/a" "Mozilla/5\.0")",
        R"(127\.0\.0\.1 - - TIME "GET //5 HTTP/1\.1" 301 \d+ "-" "-")",
        R"(127\.0\.0\.1 - - TIME "GET /5 HTTP/1\.1" 400 45 "-" "-")",
        R"(192\.0\.2\.9 - - TIME "OPTIONS \* HTTP/1\.1" 200 0 "-" "-")",
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string pattern = expected[i];
        // TIME stands in for the long time pattern. With "^" in front and the seconds ending in
        // "$", the whole line has to match, so extra fields would fail.
        pattern.replace(pattern.find("TIME"), 4, time);
        EXPECT_TRUE(std::regex_search(lines[i], std::regex("^" + pattern + taken))) << lines[i];
    }
}

// Bytes that would break a line or a field come out escaped, and the rejection of a request line
// with them is logged as the line came.
TEST(Observe, OddBytesStayInTheirFields) {
    Observed o;
    o.answer("GET /3 HTTP/1.1\r\nHost: x\r\nUser-Agent: a\"b\\c \xff\xfe Анек\r\nReferer: x\xc3y\r\n\r\n",
             plainAnswer);
    o.answer("GET /\x01\"x HTTP/1.1\r\nHost: x\r\n\r\n", plainAnswer);
    o.answer("\xff\xfe\r\n\r\n", plainAnswer);
    const std::vector<std::string> lines = o.lines();
    ASSERT_EQ(lines.size(), 3u);
    // Quote and backslash get a backslash, and bytes that are not valid UTF-8 become \x and two
    // hex digits: 0xC3 opens a two-byte character, but "y" cannot complete it. The valid Cyrillic
    // word stays readable.
    EXPECT_NE(lines[0].find("\"GET /3 HTTP/1.1\" 200 19 \"x\\xC3y\" \"a\\\"b\\\\c \\xFF\\xFE Анек\" "),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("\"GET /\\x01\\\"x HTTP/1.1\" 400 "), std::string::npos) << lines[1];
    // This line has no method, target or version to pick out, so the raw bytes of the line fill
    // the request field.
    EXPECT_NE(lines[2].find("\"\\xFF\\xFE\" 400 "), std::string::npos) << lines[2];
}

TEST(Observe, WithoutALogOnlyCounts) {
    // No log is set here, which the observer must accept; the empty facts passed below are enough
    // for counting.
    metrics::WorkerObserver w;
    http::Request request;
    ASSERT_EQ(http::readRequestHead("GET /3 HTTP/1.1\r\nHost: x\r\n\r\n", request).status,
              http::ReadStatus::complete);
    http::WireAnswer wire;
    // Body and tail stay empty, so the byte count must equal the head's size.
    wire.head = "HTTP/1.1 200 OK\r\n\r\n";
    metrics::noteHandlerAnswer(AnswerKind::page);
    metrics::observeAnswer(w, request, true, 200, wire, {});
    EXPECT_EQ(w.counters.requests[static_cast<size_t>(AnswerKind::page)].get(), 1u);
    EXPECT_EQ(w.counters.answerBytes.get(), wire.head.size());
    EXPECT_EQ(metrics::answerStatus("HTTP/1.1 431 Request Header Fields Too Large\r\n"), 431);
    // A status that is not three digits gives 0 as a whole, not the 4 read before the bad
    // character; an empty answer gives 0 too.
    EXPECT_EQ(metrics::answerStatus("HTTP/1.1 4x1"), 0);
    EXPECT_EQ(metrics::answerStatus(""), 0);
}

}  // namespace
