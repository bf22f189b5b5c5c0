// The chunked body reader: valid and malformed bodies, the same outcome however they are split.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/http/chunked_reader.hpp"
#include "support/chunks.hpp"

namespace {

using Status = http::ChunkedBodyReader::Status;

// What one run of the reader came to: the last status, with the counts up to that point.
struct Outcome {
    Status status;
    size_t consumed;  // over all feeds
    uint64_t dataBytes;
    uint64_t framingBytes = 0;
};

// Feeds `body` in pieces cut at `cuts` (ascending offsets), stopping at the first outcome
// other than needMore.
Outcome feedInPieces(const std::string& body, const std::vector<size_t>& cuts, uint64_t limit = UINT64_MAX) {
    // The reader lives across the pieces, because it has to remember where in a size line, data or
    // trailer the last piece ended.
    http::ChunkedBodyReader reader(limit);
    size_t total = 0;
    size_t start = 0;
    Status status = Status::needMore;
    // One piece more than there are cuts: a 15-byte body cut at {5} gives bytes 0 to 4 and 5 to
    // 14, and no cuts give the whole body. A cut at 0 makes an empty first piece, which the reader
    // must accept.
    for (size_t i = 0; i <= cuts.size(); ++i) {
        size_t end = i < cuts.size() ? cuts[i] : body.size();
        std::string piece = body.substr(start, end - start);
        size_t consumed = 0;
        status = reader.feed(piece, consumed);
        total += consumed;
        if (status != Status::needMore) break;
        // needMore means the piece was taken entirely. The next piece starts right at the cut, so
        // bytes left over here would be lost.
        EXPECT_EQ(consumed, piece.size());
        start = end;
    }
    return Outcome{status, total, reader.dataBytes(), reader.framingBytes()};
}

struct Case {
    const char* name;
    std::string body;
    Status status;
    size_t consumed;  // done: the body's length; needMore: everything; malformed: up to the fault
    uint64_t dataBytes;
};

// For malformed bodies `consumed` is the offset of the first byte that cannot be right. In "0x5"
// the 0 is a valid digit and the x at offset 1 is not, so 1. In "5\r\nhello!" the size line takes
// 3 bytes and the data 5, so the "!" standing where CR belongs gives 8.
std::vector<Case> cases() {
    // The expected stop at 4096 lies inside the extension, after "5;" and 4094 of the 4100 x's, so
    // the line is refused before its end is seen.
    std::string longExtension = "5;" + std::string(4100, 'x') + "\r\nhello\r\n0\r\n\r\n";
    // Two cases mark the edge of the size's range: sixteen f's are the largest 64-bit value and
    // are accepted, while a 1 with sixteen zeros fails at its 17th digit, after 16 bytes. A
    // request line behind the last chunk is read as a trailer field: 13 bytes of chunks plus "GET"
    // make 16, where the blank cannot belong to a field name.
    return {
        {"one chunk", "5\r\nhello\r\n0\r\n\r\n", Status::done, 15, 5},
        {"two chunks, hex digits of both cases", "a\r\n0123456789\r\nB\r\nhello world\r\n0\r\n\r\n",
         Status::done, 36, 21},
        {"extensions", "5;name=value;x\r\nhello\r\n0;last\r\n\r\n", Status::done, 33, 5},
        {"leading zeros", "0005\r\nhello\r\n000\r\n\r\n", Status::done, 20, 5},
        {"trailer fields", "3\r\nabc\r\n0\r\nX-Sum: 1\r\nY: 2\r\n\r\n", Status::done, 29, 3},
        {"bytes after the body are left", "0\r\n\r\nGET / HTTP/1.1\r\n", Status::done, 5, 0},
        {"largest size", "ffffffffffffffff\r\nabc", Status::needMore, 21, 3},
        {"unfinished trailer", "0\r\nX: y\r\n", Status::needMore, 9, 0},
        {"empty size", "\r\nhello\r\n0\r\n\r\n", Status::malformed, 0, 0},
        {"blank size", " \r\n", Status::malformed, 0, 0},
        {"blank before size", " 5\r\nhello\r\n0\r\n\r\n", Status::malformed, 0, 0},
        {"blank after size", "5 \r\nhello\r\n0\r\n\r\n", Status::malformed, 1, 0},
        {"plus sign", "+5\r\nhello\r\n0\r\n\r\n", Status::malformed, 0, 0},
        {"minus sign", "-5\r\nhello\r\n0\r\n\r\n", Status::malformed, 0, 0},
        {"base prefix", "0x5\r\nhello\r\n0\r\n\r\n", Status::malformed, 1, 0},
        {"not hexadecimal", "5g\r\nhello\r\n0\r\n\r\n", Status::malformed, 1, 0},
        {"extension without size", ";x\r\n", Status::malformed, 0, 0},
        {"beyond 64 bits", "10000000000000000\r\n", Status::malformed, 16, 0},
        {"size line ended by bare LF", "5\nhello\r\n0\r\n\r\n", Status::malformed, 1, 0},
        {"extension ended by bare LF", "5;x\nhello\r\n0\r\n\r\n", Status::malformed, 3, 0},
        {"control byte in extension", "5;\x01\r\nhello\r\n0\r\n\r\n", Status::malformed, 2, 0},
        {"overlong extension", longExtension, Status::malformed, 4096, 0},
        {"data longer than its size", "5\r\nhello!\r\n0\r\n\r\n", Status::malformed, 8, 5},
        {"data followed by bare LF", "5\r\nhello\n0\r\n\r\n", Status::malformed, 8, 5},
        {"last chunk followed by bare LF", "0\r\n\n", Status::malformed, 3, 0},
        {"trailer line ended by bare LF", "0\r\nX: y\n\r\n", Status::malformed, 7, 0},
        {"CR without LF after last chunk", "0\r\n\rX", Status::malformed, 4, 0},
        {"empty and unusual trailer values", "0\r\nX:\r\nY:\ta\xff\r\n\r\n", Status::done, 16, 0},
        {"request line behind the last chunk", "5\r\nhello\r\n0\r\nGET /5 HTTP/1.1\r\nHost: h\r\n\r\n",
         Status::malformed, 16, 5},
        {"trailer line without colon", "0\r\nX-Sum\r\n\r\n", Status::malformed, 8, 0},
        {"blank before trailer colon", "0\r\nX : y\r\n\r\n", Status::malformed, 4, 0},
        {"empty trailer name", "0\r\n: y\r\n\r\n", Status::malformed, 3, 0},
        {"folded trailer line", "0\r\nX: y\r\n z\r\n\r\n", Status::malformed, 9, 0},
        {"control byte in trailer value", "0\r\nX: \x01\r\n\r\n", Status::malformed, 6, 0},
    };
}

// Checks the table itself against bodies fed in one piece; the split test then needs no more than
// to compare with that result.
TEST(ChunkedBodyReader, WholeBodies) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        Outcome whole = feedInPieces(c.body, {});
        EXPECT_EQ(whole.status, c.status);
        EXPECT_EQ(whole.dataBytes, c.dataBytes);
        EXPECT_EQ(whole.consumed, c.consumed);
    }
}

TEST(ChunkedBodyReader, SplitsDoNotChangeTheOutcome) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        Outcome whole = feedInPieces(c.body, {});
        // Cuts at 1 up to size - 1 make pieces of one byte, so the reader has to stop and resume
        // between any two bytes.
        std::vector<size_t> everyByte;
        for (size_t i = 1; i < c.body.size(); ++i) everyByte.push_back(i);
        Outcome bytewise = feedInPieces(c.body, everyByte);
        EXPECT_EQ(bytewise.status, whole.status);
        EXPECT_EQ(bytewise.consumed, whole.consumed);
        EXPECT_EQ(bytewise.dataBytes, whole.dataBytes);
        // Trying each cut position costs the body's length squared. The overlong extension, the
        // one body above 200 bytes, is left with its bytewise run.
        if (c.body.size() > 200) continue;
        // Both ends are included: a cut at 0 feeds an empty piece first, and a cut at the size
        // leaves an empty last one for an unfinished body.
        for (size_t cut = 0; cut <= c.body.size(); ++cut) {
            Outcome split = feedInPieces(c.body, {cut});
            EXPECT_EQ(split.status, whole.status) << "cut at " << cut;
            EXPECT_EQ(split.consumed, whole.consumed) << "cut at " << cut;
            EXPECT_EQ(split.dataBytes, whole.dataBytes) << "cut at " << cut;
        }
    }
}

// Unedited bodies have a known outcome. For edited ones nothing is known in advance, so the test
// just demands the same outcome from the whole body and from its pieces.
TEST(ChunkedBodyReader, RandomBodiesGiveOneOutcomeHoweverTheyAreCut) {
    // A fixed start value repeats the same bodies on each run. It must not be zero, since the
    // shifts and xors below would then give zero forever.
    uint64_t state = 0x2545f4914f6cdd1dull;
    // Returns a number from 0 to bound - 1; bound must not be 0.
    auto next = [&state](uint64_t bound) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state % bound;
    };
    // Line ends, separators, hex digits and near misses such as x and g. Used as chunk data they
    // look like framing, and used as an edit they are likely to upset the framing.
    const std::string alphabet = "\r\n;: \t0aF9xg-+\x7f\x01";
    int done = 0, malformed = 0;
    for (int round = 0; round < 3000; ++round) {
        // A valid body: chunks of random sizes and bytes, extensions, trailer fields.
        std::string body;
        uint64_t data = 0;
        for (uint64_t chunks = next(4); chunks > 0; --chunks) {
            // From 1 to 40: a chunk of size 0 would be the last chunk and end the body too early.
            size_t size = 1 + next(40);
            char hex[20];
            // Both cases of hex digits are written: a size of 26 becomes 1a or 1A.
            snprintf(hex, sizeof hex, next(2) ? "%zx" : "%zX", size);
            body += hex;
            if (next(3) == 0) body += ";ext=" + std::to_string(next(100));
            body += "\r\n";
            for (size_t i = 0; i < size; ++i) body += alphabet[next(alphabet.size())];
            body += "\r\n";
            data += size;
        }
        body += "0\r\n";
        if (next(3) == 0) body += "X-Check: " + std::to_string(next(1000)) + "\r\n";
        body += "\r\n";
        const bool edited = next(2) == 0;
        if (edited) {
            size_t at = next(body.size());
            // The new byte may equal the old one or fall inside chunk data, so an edited body can
            // still be valid.
            body[at] = alphabet[next(alphabet.size())];
        }
        SCOPED_TRACE(testing::PrintToString(body));
        Outcome whole = feedInPieces(body, {});
        if (!edited) {
            ASSERT_EQ(whole.status, Status::done);
            ASSERT_EQ(whole.consumed, body.size());
            ASSERT_EQ(whole.dataBytes, data);
        }
        // Adds 0 or 1. An edited body may also end in needMore, so the two counts need not add up
        // to the number of rounds.
        done += whole.status == Status::done;
        malformed += whole.status == Status::malformed;

        std::vector<size_t> cuts;
        // The first cut is at 0 to 7 and each further one 1 to 8 bytes later, so the offsets
        // ascend as feedInPieces needs and no piece is longer than 8 bytes.
        for (size_t at = next(8); at < body.size(); at += 1 + next(8)) cuts.push_back(at);
        Outcome pieces = feedInPieces(body, cuts);
        ASSERT_EQ(pieces.status, whole.status);
        ASSERT_EQ(pieces.consumed, whole.consumed);
        ASSERT_EQ(pieces.dataBytes, whole.dataBytes);
    }
    // Guards the generator: if nearly all bodies came out the same way, the comparisons above
    // would prove little. About half the rounds are unedited and done, and harmless edits add to
    // them.
    EXPECT_GT(done, 1500);
    EXPECT_GT(malformed, 300);
}

// Once an outcome other than needMore is reached, further feeds repeat it and take nothing, even
// if the new bytes would be valid on their own.
TEST(ChunkedBodyReader, StaysDoneMalformedOrOverLimit) {
    http::ChunkedBodyReader reader;
    size_t consumed = 0;
    ASSERT_EQ(reader.feed("0\r\n\r\n", consumed), Status::done);
    EXPECT_EQ(reader.feed("5\r\nhello\r\n", consumed), Status::done);
    // The first feed had set this to 5, so the second must write its own count instead of leaving
    // or adding to the old one.
    EXPECT_EQ(consumed, 0u);

    http::ChunkedBodyReader bad;
    ASSERT_EQ(bad.feed("z", consumed), Status::malformed);
    EXPECT_EQ(bad.feed("0\r\n\r\n", consumed), Status::malformed);
    EXPECT_EQ(consumed, 0u);

    http::ChunkedBodyReader small(4);
    // Three framing bytes are within the limit of 4; it is the announced 5 data bytes that break
    // it, before a single one has arrived.
    ASSERT_EQ(small.feed("5\r\n", consumed), Status::overLimit);
    EXPECT_EQ(small.feed("hello\r\n0\r\n\r\n", consumed), Status::overLimit);
    EXPECT_EQ(consumed, 0u);
}

// Data and framing are counted apart, so a body may reach the limit in both and still pass.
// Framing covers size lines, extensions, the line ends after data and the trailer section.
TEST(ChunkedBodyReader, DataAndFramingAreEachHeldToTheLimit) {
    constexpr uint64_t limit = 256 * 1024;
    const std::string trailerLine = "X-Pad: " + std::string(4000, 'v') + "\r\n";
    std::string endlessTrailer = "0\r\n";
    while (endlessTrailer.size() < 2 * limit) endlessTrailer += trailerLine;
    const std::string extension = ";" + std::string(4000, 'e');
    const std::string tinyChunks = chunks(100, 1, extension);
    const size_t tinyChunk = tinyChunks.size() / 100;                 // 1 data byte, the rest framing
    const std::string ten = "5\r\nhello\r\n5\r\nworld\r\n0\r\n\r\n";  // 10 data, 15 framing bytes
    struct LimitCase {
        const char* name;
        uint64_t limit;
        std::string body;
        Outcome outcome;
    };
    // With limit 9, the second "5" would bring the data to 10, so the reader stops after its size
    // line: 5 data and 8 framing bytes, 13 in all. In the long extensions case a chunk has 4006
    // framing bytes, so 262144 / 4006 = 65 chunks fit, giving 65 data bytes; the remaining 1754
    // run out within the next size line. The total is then the limit plus 65.
    const std::vector<LimitCase> table = {
        {"data and framing at the limit", 15, ten, {Status::done, 25, 10, 15}},
        {"framing one byte over", 14, ten, {Status::overLimit, 24, 10, 14}},
        {"a size announcing data over the limit stops at its line", 9, ten, {Status::overLimit, 13, 5, 8}},
        {"256 KiB of data in one chunk",
         limit,
         "40000\r\n" + std::string(limit, 'd') + "\r\n0\r\n\r\n",
         {Status::done, limit + 14, limit, 14}},
        {"256 KiB of data in 8 KiB chunks",
         limit,
         chunks(32, 8192) + "0\r\n\r\n",
         {Status::done, limit + 32 * 8 + 5, limit, 32 * 8 + 5}},
        {"one data byte more",
         limit,
         chunks(32, 8192) + "1\r\nd\r\n0\r\n\r\n",
         {Status::overLimit, limit + 32 * 8 + 3, limit, 32 * 8 + 3}},
        {"1-byte chunks with long extensions",
         limit,
         tinyChunks,
         {Status::overLimit, limit + limit / (tinyChunk - 1), limit / (tinyChunk - 1), limit}},
        {"endless trailer section", limit, endlessTrailer, {Status::overLimit, limit, 0, limit}},
    };
    for (const LimitCase& c : table) {
        SCOPED_TRACE(c.name);
        std::vector<size_t> cuts;
        // Short bodies are cut at each byte. The long ones run to hundreds of KiB, so they are fed
        // in larger steps.
        const size_t step = c.body.size() > 200 ? 1460 : 1;
        for (size_t at = step; at < c.body.size(); at += step) cuts.push_back(at);
        // The same numbers are expected from both runs, framing included: the limit has to strike
        // at the same byte however the body arrives.
        for (const Outcome& got : {feedInPieces(c.body, {}, c.limit), feedInPieces(c.body, cuts, c.limit)}) {
            EXPECT_EQ(got.status, c.outcome.status);
            EXPECT_EQ(got.consumed, c.outcome.consumed);
            EXPECT_EQ(got.dataBytes, c.outcome.dataBytes);
            EXPECT_EQ(got.framingBytes, c.outcome.framingBytes);
        }
    }
}

TEST(ChunkedBodyReader, LargeChunkIsSkippedNotScanned) {
    // A 1 MiB chunk with line-like bytes inside: its data is never taken for size lines.
    std::string data(1 << 20, '\n');
    // 100000 in hex is 1048576, the length of the data. A newline is malformed where a size is
    // expected, so a reader that lost count inside the chunk would not reach done.
    std::string body = "100000\r\n" + data + "\r\n0\r\n\r\n";
    Outcome whole = feedInPieces(body, {});
    EXPECT_EQ(whole.status, Status::done);
    EXPECT_EQ(whole.dataBytes, 1u << 20);
    EXPECT_EQ(whole.consumed, body.size());
}

}  // namespace
