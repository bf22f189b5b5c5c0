// The request head reader: accepted heads and what they mean, refused heads and their exact
// answers, and the same outcome however the bytes arrive.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http/request_reader.hpp"

namespace {

using http::BodyFraming;
using http::ReadResult;
using http::ReadStatus;
using http::Request;
using namespace std::string_literals;

// The answers are compared byte for byte. They carry no Content-Length: the end of the connection
// ends the body, which is why each has Connection: close.
const std::string badRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "400 Bad Request";
// For a 400 with a detail, the detail stands both in the status line and in the body, so a change
// of wording has to be made in two places of the constant.
const std::string missingHost =
    "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request: missing required Host header";
const std::string malformedHost =
    "HTTP/1.1 400 Bad Request: malformed Host header\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request: malformed Host header";
const std::string invalidName =
    "HTTP/1.1 400 Bad Request: invalid header name\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request: invalid header name";
const std::string invalidValue =
    "HTTP/1.1 400 Bad Request: invalid header value\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request: invalid header value";
const std::string badVersion =
    "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nConnection: close\r\n\r\n505 HTTP Version Not Supported: unsupported protocol version";
// Here the status line keeps the plain reason phrase and the detail makes up the whole body,
// unlike the 400 and 505 answers with a detail.
const std::string badCoding =
    "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "Unsupported transfer encoding";
const std::string tooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n431 Request Header Fields Too Large";

std::string headOfSize(size_t total) {
    // A head of exactly `total` bytes, ending in the empty line.
    std::string head = "GET / HTTP/1.1\r\nHost: h\r\nX: ";
    const std::string end = "\r\n\r\n";
    // The fixed start takes 28 bytes and the end 4, so a total of 100 gets 68 filler bytes. The
    // total must be at least 32, or the unsigned subtraction wraps around to a huge count.
    head.append(total - head.size() - end.size(), 'a');
    head.append(end);
    return head;
}

// What an accepted head must give.
struct Accepted {
    // The rows of the table are filled by position, so a new member belongs at the end, with a
    // default, or the existing rows shift into the wrong members.
    const char* name;
    std::string head;
    std::string method;
    std::string path;
    std::string query;
    // The defaults from here on describe a plain HTTP/1.1 request without a body. A row spells out
    // members only up to the last one that differs from them.
    int minor = 1;
    BodyFraming framing = BodyFraming::none;
    uint64_t length = 0;
    // closeAfter and keepAlive are separate facts and not opposites. A plain 1.1 request has both
    // false, and a chunked 1.0 request that asks for keep-alive has both true.
    bool closeAfter = false;
    bool keepAlive = false;
    // The reader must leave these bytes alone. In the pipelined row the second request is 28 bytes
    // long, so consumed has to be 56 - 28 = 28.
    size_t after = 0;  // bytes after the head (a body, the next request)
};

// The table also supplies the growing-prefix test and the seeds of the mutation test. Adding or
// removing a row changes which seeds the fixed random sequence picks there, and so the heads that
// test tries.
const std::vector<Accepted>& acceptedHeads() {
    // The path is decoded but the query stays raw: "/%35?page=2&x=%zz" gives the path "/5" and
    // keeps "%zz", which would be refused in a path. Expect: 100-continue sets closeAfter only for
    // a 1.1 request whose body is still to come; without a body, with length 0 or on 1.0 it
    // changes nothing. When chunked stands beside a Content-Length, the length is reported as 0
    // and the connection closes.
    static const std::vector<Accepted> cases = {
        {"origin form", "GET /17 HTTP/1.1\r\nHost: example.com\r\n\r\n", "GET", "/17", ""},
        {"escape and query", "GET /%35?page=2&x=%zz HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "/5",
         "page=2&x=%zz"},
        {"escapes decode to any byte", "GET /a%2Fb%20c%c3%A9 HTTP/1.1\r\nHost: h\r\n\r\n", "GET",
         "/a/b c\xc3\xa9", ""},
        {"empty query", "GET /5? HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "/5", ""},
        {"raw bytes beyond ASCII", "GET /\xd0\x90?\xff HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "/\xd0\x90",
         "\xff"},
        {"absolute form", "GET http://example.com:80/a/%35?q=1 HTTP/1.1\r\nHost: example.com\r\n\r\n", "GET",
         "/a/5", "q=1"},
        {"absolute form without path", "GET https://example.com HTTP/1.1\r\nHost: example.com\r\n\r\n", "GET",
         "", ""},
        {"absolute form, query only", "GET http://h?x HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "", "x"},
        {"asterisk", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", "OPTIONS", "*", ""},
        {"CONNECT authority form needs no Host", "CONNECT example.com:443 HTTP/1.1\r\n\r\n", "CONNECT", "",
         ""},
        {"CONNECT with a path", "CONNECT /5 HTTP/1.1\r\nHost: h\r\n\r\n", "CONNECT", "/5", ""},
        {"any token is a method", "BREW /pot HTTP/1.1\r\nHost: h\r\n\r\n", "BREW", "/pot", ""},
        {"1.0 needs no Host and closes", "GET / HTTP/1.0\r\n\r\n", "GET", "/", "", 0, BodyFraming::none, 0,
         true, false},
        {"1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "GET", "/", "", 0,
         BodyFraming::none, 0, false, true},
        {"1.0 keep-alive and close", "GET / HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", "GET", "/",
         "", 0, BodyFraming::none, 0, true, false},
        {"1.1 close token in a list",
         "GET / HTTP/1.1\r\nHost: h\r\nConnection: upgrade\r\nConnection: x ,CLOSE\r\n\r\n", "GET", "/", "",
         1, BodyFraming::none, 0, true},
        {"1.1 keep-alive token is no request to keep",
         "GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n\r\n", "GET", "/", ""},
        {"bare LF line ends", "GET /a HTTP/1.1\nHost: h\nX: y\r\n\n", "GET", "/a", ""},
        {"empty Host value", "GET / HTTP/1.1\r\nHost:\r\n\r\n", "GET", "/", ""},
        {"IPv6 Host", "GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", "GET", "/", ""},
        {"HTAB and obs-text in a value", "GET / HTTP/1.1\r\nHost: h\r\nX:\ta\tb\xff \r\n\r\n", "GET", "/",
         ""},
        {"Content-Length", "POST /3 HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello", "POST", "/3", "",
         1, BodyFraming::length, 5, false, false, 5},
        {"Content-Length zero", "POST / HTTP/1.1\r\nHost: h\r\ncontent-length:0\r\n\r\n", "POST", "/", "", 1,
         BodyFraming::length, 0},
        {"repeated Content-Length of the same text",
         "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 7\r\ncontent-length: \t7 \r\n\r\n", "POST", "/", "",
         1, BodyFraming::length, 7},
        {"Content-Length with leading zeros", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 007\r\n\r\n",
         "POST", "/", "", 1, BodyFraming::length, 7},
        {"largest Content-Length",
         "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 18446744073709551615\r\n\r\n", "POST", "/", "", 1,
         BodyFraming::length, UINT64_MAX},
        {"chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked \r\n\r\n", "POST", "/", "", 1,
         BodyFraming::chunked},
        {"chunked beside Content-Length closes",
         "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", "POST", "/",
         "", 1, BodyFraming::chunked, 0, true},
        {"chunked from 1.0 closes",
         "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n", "POST", "/", "",
         0, BodyFraming::chunked, 0, true, true},
        {"Expect 100-continue closes",
         "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-Continue\r\nContent-Length: 9\r\n\r\n", "POST", "/", "",
         1, BodyFraming::length, 9, true},
        {"Expect 100-continue with chunked closes",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nexpect: 100-CONTINUE\r\n\r\n", "POST",
         "/", "", 1, BodyFraming::chunked, 0, true},
        {"Expect 100-continue without a body", "GET / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n\r\n",
         "GET", "/", ""},
        {"Expect 100-continue with Content-Length 0",
         "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n", "POST", "/", "",
         1, BodyFraming::length, 0},
        {"Expect 100-continue on HEAD without a body",
         "HEAD / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n\r\n", "HEAD", "/", ""},
        {"Expect 100-continue on 1.0",
         "POST / HTTP/1.0\r\nConnection: keep-alive\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
         "POST", "/", "", 0, BodyFraming::length, 5, false, true},
        {"other Expect values are ignored", "GET / HTTP/1.1\r\nHost: h\r\nExpect: x\r\n\r\n", "GET", "/", ""},
        {"pipelined: only the first head",
         "GET /1 HTTP/1.1\r\nHost: h\r\n\r\nGET /2 HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "/1", "", 1,
         BodyFraming::none, 0, false, false, 28},
    };
    return cases;
}

struct Rejected {
    const char* name;
    std::string head;
    // This is a reference, so it has to name one of the constants above, which live as long as the
    // program. A text written directly in a row would make a temporary string, and the reference
    // would dangle once the table is built.
    const std::string& answer;
};

// Where a head has several faults the table fixes which answer wins. Repeated Host fields give the
// plain 400 even if one of them is malformed, and a bad field name is reported before a missing
// Host. Two bytes of empty line before a head of the largest size give 400 and not 431.
const std::vector<Rejected>& rejectedHeads() {
    // Heads with a NUL byte need the s suffix; as plain literals they would end at the NUL and
    // test something else. Repeated Content-Length fields are compared as text, not as numbers:
    // "5" and "05" are refused together, although "007" alone is accepted as 7.
    static const std::vector<Rejected> cases = {
        // Host
        {"1.1 without Host", "GET / HTTP/1.1\r\nUser-Agent: x\r\n\r\n", missingHost},
        {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", badRequest},
        {"two equal Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", badRequest},
        {"two Host fields on 1.0", "GET / HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", badRequest},
        {"three Host fields, one malformed", "GET / HTTP/1.1\r\nHost: a\r\nHost: a b\r\nHost: a\r\n\r\n",
         badRequest},
        {"blank inside Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", malformedHost},
        {"slash in Host", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", malformedHost},
        {"userinfo in Host", "GET / HTTP/1.1\r\nHost: u@a\r\n\r\n", malformedHost},
        // request line
        {"empty line before the request line", "\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", badRequest},
        {"bare LF before the request line", "\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", badRequest},
        {"empty line before a head at the limit", "\r\n" + headOfSize(http::maxHeaderBytes), badRequest},
        {"unsupported version 2.0", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", badVersion},
        {"unsupported version 1.2", "GET / HTTP/1.2\r\nHost: h\r\n\r\n", badVersion},
        {"unsupported version 0.9", "GET / HTTP/0.9\r\n\r\n", badVersion},
        {"two-digit minor", "GET / HTTP/1.10\r\nHost: h\r\n\r\n", badRequest},
        {"lower-case protocol", "GET / http/1.1\r\nHost: h\r\n\r\n", badRequest},
        {"version without minor", "GET / HTTP/1\r\nHost: h\r\n\r\n", badRequest},
        {"no version", "GET /\r\nHost: h\r\n\r\n", badRequest},
        {"only a method", "GET\r\n\r\n", badRequest},
        {"two blanks", "GET  / HTTP/1.1\r\nHost: h\r\n\r\n", badRequest},
        {"blank in the target", "GET /a b HTTP/1.1\r\nHost: h\r\n\r\n", badRequest},
        {"trailing blank", "GET / HTTP/1.1 \r\nHost: h\r\n\r\n", badRequest},
        {"tab as separator", "GET\t/ HTTP/1.1\r\nHost: h\r\n\r\n", badRequest},
        {"NUL in the target", "GET /a\0b HTTP/1.1\r\nHost: h\r\n\r\n"s, badRequest},
        {"DEL in the target", "GET /a\x7f HTTP/1.1\r\nHost: h\r\n\r\n", badRequest},
        {"bare CR in the request line", "GET /\r HTTP/1.1\r\nHost: h\r\n\r\n", badRequest},
        {"CR CR LF after the request line", "GET / HTTP/1.1\r\r\nHost: h\r\n\r\n", badRequest},
        {"method not a token", "G(T / HTTP/1.1\r\nHost: h\r\n\r\n", badRequest},
        {"bad escape", "GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", badRequest},
        {"cut escape", "GET /%4 HTTP/1.1\r\nHost: h\r\n\r\n", badRequest},
        {"cut escape before the query", "GET /%?x HTTP/1.1\r\nHost: h\r\n\r\n", badRequest},
        {"relative target", "GET a/b HTTP/1.1\r\nHost: h\r\n\r\n", badRequest},
        {"authority form for GET", "GET example.com:80 HTTP/1.1\r\nHost: h\r\n\r\n", badRequest},
        {"absolute form without authority", "GET http:///x HTTP/1.1\r\nHost: h\r\n\r\n", badRequest},
        {"opaque URI", "GET mailto:x HTTP/1.1\r\nHost: h\r\n\r\n", badRequest},
        {"bad escape in absolute form", "GET http://h/%g0 HTTP/1.1\r\nHost: h\r\n\r\n", badRequest},
        {"bad CONNECT authority", "CONNECT a b:1 HTTP/1.1\r\n\r\n", badRequest},
        // header field lines
        {"line without colon", "GET / HTTP/1.1\r\nHost h\r\n\r\n", badRequest},
        {"empty name", "GET / HTTP/1.1\r\nHost: h\r\n: v\r\n\r\n", badRequest},
        {"blank before colon", "GET / HTTP/1.1\r\nHost : h\r\n\r\n", invalidName},
        {"tab before colon", "GET / HTTP/1.1\r\nHost: h\r\nX\t: v\r\n\r\n", invalidName},
        {"blank before the colon of Content-Length",
         "POST / HTTP/1.1\r\nHost: h\r\nContent-Length : 5\r\n\r\nhello", invalidName},
        {"blank before the colon of Transfer-Encoding",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding : chunked\r\n\r\n0\r\n\r\n", invalidName},
        {"folded first line", "GET / HTTP/1.1\r\n Host: h\r\n\r\n", badRequest},
        {"obs-fold", "GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n\tb\r\n\r\n", badRequest},
        {"blank inside name", "GET / HTTP/1.1\r\nHost: h\r\nX Y: v\r\n\r\n", invalidName},
        {"control byte in name", "GET / HTTP/1.1\r\nHost: h\r\nX\x01: v\r\n\r\n", invalidName},
        {"non-ASCII name", "GET / HTTP/1.1\r\nHost: h\r\n\xc3\xa9: v\r\n\r\n", invalidName},
        {"NUL in value", "GET / HTTP/1.1\r\nHost: h\r\nX: a\0b\r\n\r\n"s, invalidValue},
        {"DEL in value", "GET / HTTP/1.1\r\nHost: h\r\nX: a\x7f\r\n\r\n", invalidValue},
        {"bare CR in value", "GET / HTTP/1.1\r\nHost: h\r\nX: a\rb\r\n\r\n", invalidValue},
        {"CR CR LF after a value", "GET / HTTP/1.1\r\nHost: h\r\nX: a\r\r\n\r\n", invalidValue},
        {"escape byte in value", "GET / HTTP/1.1\r\nHost: h\r\nX: \x1b[0m\r\n\r\n", invalidValue},
        {"syntax fault before missing Host", "GET / HTTP/1.1\r\nX Y: v\r\n\r\n", invalidName},
        // Content-Length
        {"empty Content-Length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: \r\n\r\n", badRequest},
        {"Content-Length with plus", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: +5\r\n\r\n", badRequest},
        {"negative Content-Length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -5\r\n\r\n", badRequest},
        {"Content-Length with letters", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5a\r\n\r\n",
         badRequest},
        {"hexadecimal Content-Length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0x5\r\n\r\n",
         badRequest},
        {"Content-Length with inner blank", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5 5\r\n\r\n",
         badRequest},
        {"Content-Length overflow",
         "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 18446744073709551616\r\n\r\n", badRequest},
        {"two different Content-Length",
         "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", badRequest},
        {"Content-Length list of different values",
         "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5, 6\r\n\r\n", badRequest},
        {"Content-Length list of equal values", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 7, 7\r\n\r\n",
         badRequest},
        {"Content-Length repeated as 5 and 05",
         "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 05\r\n\r\n", badRequest},
        {"Content-Length repeated, one of them malformed",
         "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 5\r\nContent-Length: x\r\n\r\n",
         badRequest},
        {"Content-Length list with empty element", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5,\r\n\r\n",
         badRequest},
        {"different lengths beside chunked",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
         badRequest},
        // Transfer-Encoding
        {"gzip", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", badCoding},
        {"gzip then chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
         badCoding},
        {"chunked twice in a list",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", badCoding},
        {"two Transfer-Encoding fields",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
         badCoding},
        {"empty Transfer-Encoding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:\r\n\r\n", badCoding},
        {"coding with parameter", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked;q=1\r\n\r\n",
         badCoding},
        {"gzip beside Content-Length",
         "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nTransfer-Encoding: gzip\r\n\r\n", badCoding},
        {"gzip on 1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n", badCoding},
    };
    return cases;
}

void expectAccepted(const Accepted& c, const ReadResult& result, const Request& r) {
    // A failed ASSERT returns from this helper only, not from the calling test. It has to come
    // first, since the request is only meaningful after a complete read; for a rejection the
    // message shows the answer that was given.
    ASSERT_EQ(result.status, ReadStatus::complete) << result.answer;
    // A body or a following request is not counted as consumed, so the caller finds it right
    // behind the head.
    EXPECT_EQ(result.consumed, c.head.size() - c.after);
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.rawQuery, c.query);
    EXPECT_EQ(r.minorVersion, c.minor);
    EXPECT_EQ(r.framing, c.framing);
    EXPECT_EQ(r.contentLength, c.length);
    EXPECT_EQ(r.closeAfter, c.closeAfter);
    EXPECT_EQ(r.keepAliveRequested, c.keepAlive);
}

TEST(ReadRequestHead, AcceptedHeads) {
    for (const Accepted& c : acceptedHeads()) {
        SCOPED_TRACE(c.name);
        Request r;
        // The request is passed by reference, so the helper sees what the read put into it in
        // whatever order the compiler evaluates the arguments.
        expectAccepted(c, http::readRequestHead(c.head, r), r);
    }
}

TEST(ReadRequestHead, RejectedHeadsGetTheirExactAnswer) {
    for (const Rejected& c : rejectedHeads()) {
        // The trace adds the name of the row to a failure, which the comparison of two similar
        // answers would not reveal.
        SCOPED_TRACE(c.name);
        Request r;
        ReadResult result = http::readRequestHead(c.head, r);
        EXPECT_EQ(result.status, ReadStatus::rejected);
        EXPECT_EQ(result.answer, c.answer);
    }
}

TEST(ReadRequestHead, EveryControlByteIsFoundWhereverItStands) {
    // Each byte value at each place of a value and of a target (covering word boundaries).
    for (int b = 0; b < 256; ++b) {
        // b is an int so that the loop can reach 256 and end. Where char is signed the bytes from
        // 0x80 become negative here, so whether a byte is a control byte is decided from b and not
        // from c.
        const char c = static_cast<char>(b);
        const bool control = b < 0x20 || b == 0x7f;
        // 19 places are two words of eight bytes and three bytes more, so a byte stands at each
        // offset of a full word and also in the remainder behind the last one.
        for (size_t at = 0; at < 19; ++at) {
            SCOPED_TRACE("byte " + std::to_string(b) + " at " + std::to_string(at));
            // A line feed ends the line, so it cannot be a byte of the value and would test the
            // next line instead.
            if (c != '\n') {
                std::string value(19, 'v');
                value[at] = c;
                Request r;
                ReadResult result =
                    http::readRequestHead("GET / HTTP/1.1\r\nHost: h\r\nX: " + value + "\r\n\r\n", r);
                // The tab is the one control byte a value may hold. Blanks and tabs at either end
                // of the value are trimmed, and the head is still accepted.
                if (control && c != '\t') {
                    EXPECT_EQ(result.answer, invalidValue);
                } else {
                    EXPECT_EQ(result.status, ReadStatus::complete);
                }
            }
            // Three bytes are left out because they have a meaning of their own in the request
            // line: a line feed ends it, a blank separates its parts, and a percent sign starts an
            // escape that the letters t after it cannot complete.
            if (c != '\n' && c != ' ' && c != '%') {
                std::string target = "/" + std::string(19, 't');
                // The offset of one keeps the leading slash, without which the target would be
                // refused for its form. The largest place, 18, is then index 19, the last byte of
                // the target.
                target[at + 1] = c;
                Request r;
                ReadResult result =
                    http::readRequestHead("GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n", r);
                // There is no exception for the tab here: what a field value may hold is still
                // refused in a target.
                if (control) {
                    EXPECT_EQ(result.answer, badRequest);
                } else {
                    EXPECT_EQ(result.status, ReadStatus::complete);
                }
            }
        }
    }
}

TEST(ReadRequestHead, FieldsAreViewsInOrderWithoutSurroundingBlanks) {
    // The head is a named string because the request only holds views into it; it has to live
    // until the last check on them.
    const std::string head =
        "GET /x?y HTTP/1.1\r\nHost: h\r\nUser-Agent: \t Mozilla/5.0 \t\r\nuser-agent: curl/8.5.0\r\nX-Empty:\r\n\r\n";
    Request r;
    ASSERT_EQ(http::readRequestHead(head, r).status, ReadStatus::complete);
    ASSERT_EQ(r.fields.size(), 4u);
    EXPECT_EQ(r.fields[1].name, "User-Agent");
    EXPECT_EQ(r.fields[1].value, "Mozilla/5.0");
    EXPECT_EQ(r.fields[2].name, "user-agent");
    EXPECT_EQ(r.fields[3].value, "");
    // The lookup ignores case and takes the first match, so the later user-agent field with curl
    // is reachable only through the list.
    EXPECT_EQ(r.field("USER-AGENT"), "Mozilla/5.0");
    // A missing field reads as an empty value, just like the empty X-Empty field in the list, so a
    // caller who must tell the two apart has to search the fields.
    EXPECT_EQ(r.field("Accept"), "");
    EXPECT_EQ(r.target, "/x?y");
    // Zero copy: the views point into the caller's buffer.
    EXPECT_GE(r.fields[1].value.data(), head.data());
    EXPECT_LT(r.fields[1].value.data(), head.data() + head.size());
    // "GET /x?" takes seven bytes, so the query starts at offset 7. The path has no such check, as
    // it is decoded into a string of its own.
    EXPECT_EQ(r.rawQuery.data(), head.data() + 7);
}

TEST(ReadRequestHead, IncompleteHeadsNeedMore) {
    // A single "\r" may still become a line end, so it is not refused yet. The last entry lacks
    // just the final line feed, the closest a head can come to its end while still needing more.
    for (std::string head : {"", "\r", "GET", "GET / HTTP/1.1", "GET / HTTP/1.1\r\n",
                             "GET / HTTP/1.1\r\nHost: h\r\n", "GET / HTTP/1.1\r\nHost: h\r\n\r"}) {
        SCOPED_TRACE(head);
        Request r;
        EXPECT_EQ(http::readRequestHead(head, r).status, ReadStatus::needMore);
    }
}

TEST(ReadRequestHead, ProgressCarriesAHeadAcrossCalls) {
    // A head that grows between calls, the request line complete in the second: the calls after
    // needMore go on from the progress, and the complete head is the one read at once.
    Request r;
    http::HeadProgress progress;
    ASSERT_EQ(http::readRequestHead("GET /aaaa", r, progress).status, ReadStatus::needMore);
    // The line of Host has no end yet, so its value could still grow. Only the request line can be
    // taken over in this call.
    const std::string grown = "GET /aaaa HTTP/1.1\r\nHost: h";
    ASSERT_EQ(http::readRequestHead(grown, r, progress).status, ReadStatus::needMore);
    // The method and the path are filled in as soon as the request line has ended, although the
    // result is still needMore. What is set at this point does not mean that the head will be
    // accepted.
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/aaaa");
    // This is a new buffer, while the request still has views into the one before. grown stays
    // alive to the end of the test, so those views remain valid without being moved.
    const std::string whole = grown + "\r\n\r\n";
    ReadResult result = http::readRequestHead(whole, r, progress);
    ASSERT_EQ(result.status, ReadStatus::complete);
    EXPECT_EQ(result.consumed, whole.size());
    EXPECT_EQ(r.path, "/aaaa");
    EXPECT_EQ(r.field("Host"), "h");
    // After a complete head the progress is back at its start: the next head is read from its own.
    const std::string next = "HEAD /b HTTP/1.0\r\n\r\n";
    // The same progress is passed without a reset. If the reader left it at the end of the
    // finished head, this shorter one would be searched from a place beyond its end.
    result = http::readRequestHead(next, r, progress);
    ASSERT_EQ(result.status, ReadStatus::complete);
    EXPECT_EQ(result.consumed, next.size());
    EXPECT_EQ(r.method, "HEAD");
    EXPECT_EQ(r.path, "/b");
}

TEST(ReadRequestHead, HugeFieldListsAreLetGoAfterTheirHead) {
    // 1 MiB of tiny fields makes a list many times that size: it is read once, kept while the
    // head is incomplete (the server counts it against its memory budget) and let go when the
    // next head is read.
    std::string head = "GET / HTTP/1.1\r\nHost: h\r\n";
    size_t count = 1;  // Host
    // The start takes 25 bytes and each field adds 5, so the loop runs 199995 times and ends at
    // exactly 1000000 bytes, with a count of 199996 fields. The size has to stay below
    // http::maxHeaderBytes, or the read would give 431 instead of needMore.
    for (; head.size() < 1000000; ++count) head += "A:b\r\n";
    Request r;
    http::HeadProgress progress;
    ASSERT_EQ(http::readRequestHead(head, r, progress).status, ReadStatus::needMore);
    EXPECT_EQ(r.fields.size(), count);
    head += "A:b\r\n\r\n";
    ++count;
    const std::string moved = head;
    http::moveHeadViews(r, head.data(), moved.data());
    ASSERT_EQ(http::readRequestHead(moved, r, progress).status, ReadStatus::complete);
    EXPECT_EQ(r.fields.size(), count);
    EXPECT_EQ(r.fields.front().value, "h");
    // "GET / HTTP/1.1\r\nHost: " takes 22 bytes, so this is where the value has to stand in the
    // new buffer. Comparing the text alone would not show which buffer the view points into.
    EXPECT_EQ(r.fields.front().value.data(), moved.data() + 22);
    EXPECT_EQ(r.fields.back().name, "A");
    ASSERT_EQ(http::readRequestHead("GET / HTTP/1.1\r\nHost: h\r\n\r\n", r).status, ReadStatus::complete);
    // The capacity is checked and not the size: clearing a vector keeps its storage, so a
    // long-lived request would otherwise hold on to the memory of its largest head.
    EXPECT_LE(r.fields.capacity(), 1024u);
}

// The first outcome other than needMore, feeding prefixes of `bytes` that grow by `step`, each
// in a fresh copy, so the bytes move between calls as they may in a server's buffer. `kept`
// holds the last prefix, which the request's views point into; `at` is its length.
ReadResult feedGrowing(const std::string& bytes, size_t step, Request& r, std::string& kept, size_t& at) {
    http::HeadProgress progress;
    // The bound of size plus step lets a last, shorter piece through, which the clamp below then
    // cuts to size. For 10 bytes in steps of 7 the lengths are 7 and 10; with size alone as the
    // bound the last 3 bytes would never be fed. The step must be at least 1.
    for (at = step; at < bytes.size() + step; at += step) {
        at = std::min(at, bytes.size());
        std::string next = bytes.substr(0, at);
        // The views are moved before the swap, while kept still has the old bytes and their
        // address. In the first round the progress is fresh, and kept may hold bytes of an earlier
        // run that this request has no views into.
        if (progress.searched != 0) http::moveHeadViews(r, kept.data(), next.data());
        kept.swap(next);
        ReadResult result = http::readRequestHead(kept, r, progress);
        // Returning from inside the loop leaves at as the length at which the outcome was reached;
        // the callers compare it with the bytes consumed and with the size limit.
        if (result.status != ReadStatus::needMore) return result;
    }
    // Reached when the whole input still needs more. The mutation test compares this default
    // result with that of a single read, so the two have to describe alike.
    return ReadResult{};
}

TEST(ReadRequestHead, GrowingPrefixesGiveTheWholeResult) {
    for (const Accepted& c : acceptedHeads()) {
        SCOPED_TRACE(c.name);
        // With different steps the cuts fall at different places, among them between the CR and
        // the LF of a line end. Step 1 cuts at each byte.
        for (size_t step : {1, 2, 7}) {
            Request r;
            std::string kept;
            size_t at = 0;
            ReadResult result = feedGrowing(c.head, step, r, kept, at);
            expectAccepted(c, result, r);
            // Complete as soon as the empty line is there, not later.
            EXPECT_GE(at, result.consumed);
            // The first length that covers the head is less than one step beyond it. For a head of
            // 29 bytes and a step of 7 that is 35, below 29 + 7 = 36.
            EXPECT_LT(at, result.consumed + step);
        }
    }
    for (const Rejected& c : rejectedHeads()) {
        SCOPED_TRACE(c.name);
        Request r;
        std::string kept;
        size_t at = 0;
        // Unlike above, the length is not checked: a fault may be refused before the head ends.
        // What counts is that the answer is the same one as for the whole head.
        ReadResult result = feedGrowing(c.head, 1, r, kept, at);
        EXPECT_EQ(result.status, ReadStatus::rejected);
        EXPECT_EQ(result.answer, c.answer);
    }
}

// Everything a complete read tells, as one comparable text.
std::string describe(const ReadResult& result, const Request& r) {
    // The status comes first as a number, and the mutation test reads that first character to
    // count the outcomes.
    std::string out = std::to_string(static_cast<int>(result.status)) + " " +
                      std::to_string(result.consumed) + " " + result.answer;
    // Anything but a complete read leaves the request partly filled, depending on how far the
    // reader got, so only the result itself can be compared.
    if (result.status != ReadStatus::complete) return out;
    out += "|" + std::string(r.method) + "|" + std::string(r.target) + "|" + r.path + "|" +
           std::string(r.rawQuery) + "|" + std::to_string(r.minorVersion) +
           std::to_string(static_cast<int>(r.framing)) + " " + std::to_string(r.contentLength) +
           std::to_string(r.closeAfter) + std::to_string(r.keepAliveRequested);
    for (const auto& f : r.fields) out += "|" + std::string(f.name) + ":" + std::string(f.value);
    return out;
}

TEST(ReadRequestHead, MutatedHeadsGiveOneOutcomeHoweverTheyArrive) {
    // Heads from the tables with random edits from an alphabet of the bytes that matter, read
    // whole, as growing prefixes and as prefixes of random lengths.
    std::vector<std::string> seeds;
    for (const Accepted& c : acceptedHeads()) seeds.push_back(c.head);
    for (const Rejected& c : rejectedHeads()) seeds.push_back(c.head);
    // CR and LF are listed twice, so 4 of the 24 entries are line end bytes and edits hit the line
    // structure more often. The NUL is appended as a char, because a literal without the s suffix
    // would lose it.
    const std::string alphabet = "\r\n\r\n :\t,;%/?*aZ09-_.\x7f\x80\xff"s + '\0';
    // The start value is fixed, so each run tries the same heads and a failure can be repeated. It
    // must not be zero, since a xorshift generator never leaves that state.
    uint64_t state = 0x9e3779b97f4a7c15ull;
    // The state is captured by reference, so each draw goes on from the last one. The bound must
    // not be zero, as the result is a remainder between 0 and bound - 1.
    auto next = [&state](uint64_t bound) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state % bound;
    };
    int completes = 0, rejections = 0;
    for (int round = 0; round < 4000; ++round) {
        std::string head = seeds[next(seeds.size())];
        for (uint64_t edits = 1 + next(3); edits > 0; --edits) {
            // The place may equal the size, which lets an insertion append to the head. Erasing
            // and overwriting have no byte there, so they check for it and leave the head as it
            // is.
            size_t at = next(head.size() + 1);
            char c = alphabet[next(alphabet.size())];
            switch (next(3)) {
                case 0: head.insert(head.begin() + at, c); break;
                case 1:
                    if (at < head.size()) head.erase(at, 1);
                    break;
                default:
                    if (at < head.size()) head[at] = c;
            }
        }
        // Printing through gtest escapes control bytes, so a failing head can be read and copied
        // from the output.
        SCOPED_TRACE(testing::PrintToString(head));
        Request whole;
        const std::string expected = describe(http::readRequestHead(head, whole), whole);
        // The digits are the numeric values of ReadStatus: 1 for complete and 2 for rejected.
        // Reordering that enum would make these counts wrong without a compile error.
        completes += expected[0] == '1';
        rejections += expected[0] == '2';

        Request grown;
        std::string kept;
        size_t at = 0;
        ReadResult result = feedGrowing(head, 1, grown, kept, at);
        // The assertion ends the test at the first head that differs, instead of repeating a
        // similar failure for thousands of rounds.
        ASSERT_EQ(describe(result, grown), expected);

        Request jumpy;
        http::HeadProgress progress;
        auto feed = [&](size_t length) {
            std::string piece = head.substr(0, length);
            // As in feedGrowing, the move needs both addresses and so comes before the swap.
            if (progress.searched != 0) http::moveHeadViews(jumpy, kept.data(), piece.data());
            kept.swap(piece);
            return http::readRequestHead(kept, jumpy, progress);
        };
        // kept is shared with the run before, whose views pointed into it. That request has been
        // compared by now, so its bytes may go.
        kept.clear();
        // The first piece is empty, and each later one is 1 to 16 bytes longer. The loop stops
        // short of the full length, which is left to the call after it.
        for (size_t length = 0; length < head.size(); length += 1 + next(16)) {
            result = feed(length);
            if (result.status != ReadStatus::needMore) break;
        }
        // The rest is fed only while the outcome is open. After a complete head the progress is
        // back at its start, so another call would read anew and replace the result to be
        // compared.
        if (result.status == ReadStatus::needMore) result = feed(head.size());
        ASSERT_EQ(describe(result, jumpy), expected);
    }
    // The edits leave both kinds of outcome plentiful.
    EXPECT_GT(completes, 200);
    EXPECT_GT(rejections, 200);
}

TEST(ReadRequestHead, FaultsInEarlyLinesAreRefusedBeforeTheHeadEnds) {
    Request r;
    // None of these three heads has its empty line. A line is judged once its own end has arrived,
    // so a client with a bad request line is answered without waiting for the rest.
    EXPECT_EQ(http::readRequestHead("GET / HTTP/2.0\r\nHost: h\r\n", r).answer, badVersion);
    EXPECT_EQ(http::readRequestHead("GET /\x01 HTTP/1.1\r\n", r).answer, badRequest);
    // The line with the bad name is complete, and the unfinished "More" behind it does not delay
    // the answer.
    EXPECT_EQ(http::readRequestHead("GET / HTTP/1.1\r\nHost: h\r\nBad Name: x\r\nMore", r).answer,
              invalidName);
}

TEST(ReadRequestHead, ReaderStartsOverAfterEachHead) {
    // One Request reused for the requests of a connection, one of them arriving in pieces.
    Request r;
    const std::string first = "GET /1 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
    const std::string second = "GET /2 HTTP/1.0\r\nUser-Agent: curl\r\n\r\n";
    http::HeadProgress progress;
    ASSERT_EQ(http::readRequestHead(first, r, progress).status, ReadStatus::complete);
    EXPECT_TRUE(r.closeAfter);
    // The request line takes 17 bytes, so the cut at 20 falls inside the name User-Agent. The
    // piece is a view of second itself, so the next call finds the same bytes at the same address
    // and no views have to be moved.
    ASSERT_EQ(http::readRequestHead(std::string_view(second).substr(0, 20), r, progress).status,
              ReadStatus::needMore);
    ReadResult result = http::readRequestHead(second, r, progress);
    ASSERT_EQ(result.status, ReadStatus::complete);
    EXPECT_EQ(result.consumed, second.size());
    EXPECT_EQ(r.path, "/2");
    // One field means that Host and Connection of the first request are gone. If they stayed, the
    // close token of one request would reach the next.
    ASSERT_EQ(r.fields.size(), 1u);
    EXPECT_EQ(r.field("User-Agent"), "curl");
    EXPECT_EQ(r.minorVersion, 0);
    // A fresh progress abandons a partial head: the next buffer is read from its start.
    ASSERT_EQ(http::readRequestHead("GET /abandoned HT", r, progress).status, ReadStatus::needMore);
    // Without the reset the reader would go on from where the abandoned bytes ended, and skip the
    // beginning of the new request.
    progress = http::HeadProgress{};
    ASSERT_EQ(http::readRequestHead(first, r, progress).status, ReadStatus::complete);
    EXPECT_EQ(r.path, "/1");
}

TEST(ReadRequestHead, SizeLimitCountsEveryByteUpToTheEmptyLine) {
    Request r;
    const std::string atLimit = headOfSize(http::maxHeaderBytes);
    ReadResult result = http::readRequestHead(atLimit, r);
    ASSERT_EQ(result.status, ReadStatus::complete);
    EXPECT_EQ(result.consumed, http::maxHeaderBytes);
    // Bytes after a head at the limit do not matter.
    EXPECT_EQ(http::readRequestHead(atLimit + "GET", r).status, ReadStatus::complete);

    // The empty line is present here, so it is the size alone that refuses this head, by a single
    // byte.
    EXPECT_EQ(http::readRequestHead(headOfSize(http::maxHeaderBytes + 1), r).answer, tooLarge);
    // Cutting the last byte off a head one byte too long leaves exactly maxHeaderBytes bytes that
    // lack only the final line feed.
    const std::string endless = headOfSize(http::maxHeaderBytes + 1).substr(0, http::maxHeaderBytes);
    // With one byte less the head could still end within the limit, so the reader has to wait. At
    // the full limit no further byte can help, and the next check expects the refusal at once.
    EXPECT_EQ(http::readRequestHead(endless.substr(0, http::maxHeaderBytes - 1), r).status,
              ReadStatus::needMore);
    EXPECT_EQ(http::readRequestHead(endless, r).answer, tooLarge);
}

TEST(ReadRequestHead, SizeLimitHoldsWhenTheHeadGrowsSlowly) {
    // A single endless line fed in small steps: each call only looks at the new bytes, and the
    // limit is reached exactly.
    std::string line = "GET /" + std::string(http::maxHeaderBytes, 'a');
    Request r;
    std::string kept;
    size_t at = 0;
    ReadResult result = feedGrowing(line, 4096, r, kept, at);
    EXPECT_EQ(result.answer, tooLarge);
    // The lengths fed are multiples of 4096, so this equality also relies on maxHeaderBytes being
    // such a multiple. With another limit the refusal would come at the next step beyond it.
    EXPECT_EQ(at, http::maxHeaderBytes);

    // Many short fields, fed in steps, up to a head one byte over the limit.
    std::string fields = "GET / HTTP/1.1\r\nHost: h\r\n";
    while (fields.size() < http::maxHeaderBytes) fields += "X-A: b\r\n";
    // The loop ends at or beyond the limit, so this only ever cuts. Were the string shorter,
    // resize would pad it with NUL bytes, and the head would be refused for an invalid value
    // instead of its size.
    fields.resize(http::maxHeaderBytes - 1);
    fields += "\r\n\r\n";
    Request r2;
    // A field takes 8 bytes and 8191 is one less than a multiple of 8, so each cut falls one byte
    // earlier within a field than the last. The run thus stops at each place of a field, also
    // between CR and LF.
    EXPECT_EQ(feedGrowing(fields, 8191, r2, kept, at).answer, tooLarge);
}

TEST(RejectionAnswer, BuildsTheServerOwnAnswers) {
    // With no detail, the reason phrase that belongs to the status fills both the status line and
    // the body.
    EXPECT_EQ(http::rejectionAnswer(400), badRequest);
    EXPECT_EQ(http::rejectionAnswer(400, "invalid header name"), invalidName);
    // The detail is treated differently by status: for 400 it is added to the reason phrase in
    // both places, for 501 it replaces the body and leaves the status line alone.
    EXPECT_EQ(http::rejectionAnswer(501, "Unsupported transfer encoding"), badCoding);
    EXPECT_EQ(http::rejectionAnswer(431), tooLarge);
}

}  // namespace
