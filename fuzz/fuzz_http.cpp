// Fuzz target for the HTTP request reader: request heads and chunked bodies.
//
// The input is the byte stream of one connection. It is read as a server reads it: a head,
// then its body (skipped by Content-Length, or through ChunkedBodyReader), then the next head,
// until a rejection, a malformed body, a request that closes the connection, or the end of the
// input. Every event (a request, a rejection, the end of a body) is logged with the stream
// offset it ends at.
//
// Property: the stream fed whole and the stream fed in pieces (growing prefixes of the head,
// arbitrary splits of the body) give the same log: the same requests, the same rejections and
// the same consumed lengths. Each call sees a fresh buffer of exactly its own size (the one
// before it freed), so a read past the end, or through a view kept from an earlier call, is
// caught by the address sanitizer. The views of a request must lie inside the head.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/chunked_reader.hpp"
#include "platform/http/request_reader.hpp"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "fuzz_http: %s\n%s\n", what, detail.c_str());
    std::abort();
}

void checkInside(std::string_view view, const char* base, size_t length, const char* what) {
    if (view.empty()) return;
    if (view.data() < base || view.data() + view.size() > base + length) fail(what);
}

// An owned, comparable account of one request head.
std::string describe(const http::Request& r, const char* base, size_t consumed) {
    checkInside(r.method, base, consumed, "the method lies outside the head");
    checkInside(r.target, base, consumed, "the target lies outside the head");
    checkInside(r.rawQuery, base, consumed, "the query lies outside the head");
    std::string out = "request ";
    out.append(r.method).append(" ").append(r.target).append(" path=").append(r.path);
    out.append(" query=").append(r.rawQuery);
    out += " minor=" + std::to_string(r.minorVersion);
    out += " framing=" + std::to_string(static_cast<int>(r.framing));
    out += " length=" + std::to_string(r.contentLength);
    out += r.closeAfter ? " close" : " keep";
    out += r.keepAliveRequested ? " keep-alive-asked" : "";
    for (const http::HeaderField& f : r.fields) {
        checkInside(f.name, base, consumed, "a field name lies outside the head");
        checkInside(f.value, base, consumed, "a field value lies outside the head");
        out.append("\n  ").append(f.name).append(": ").append(f.value);
    }
    return out;
}

// A deterministic stream of piece lengths derived from the input itself.
struct Splitter {
    uint64_t state;
    size_t next(size_t left) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // Mostly small pieces, single bytes often, now and then a large one.
        const uint64_t pick = state % 16;
        size_t n = pick < 4 ? 1 : pick < 14 ? 1 + (state >> 8) % 24 : 1 + (state >> 8) % 512;
        return n < left ? n : left;
    }
};

struct Log {
    std::vector<std::string> events;
    void add(size_t offset, std::string what) {
        events.push_back(std::to_string(offset) + " " + std::move(what));
    }
};

// The connection, fed piece by piece. `whole` hands all bytes over at once.
class Connection {
public:
    explicit Connection(Log& log) : log_(log) {}

    // Returns false once the connection is finished (nothing more is read).
    bool receive(std::string_view piece) {
        pending_.append(piece);
        while (!finished_ && !pending_.empty()) {
            if (!step()) break;
        }
        return !finished_;
    }

    void end() {
        if (finished_) return;
        const char* state = phase_ == Phase::head         ? "end while reading a head"
                            : phase_ == Phase::lengthBody ? "end inside a body"
                                                          : "end inside a chunked body";
        log_.add(offset_, state + std::string(" pending=") + std::to_string(pending_.size()));
    }

private:
    enum class Phase { head, lengthBody, chunkedBody };

    // One step on the pending bytes; false when more input is needed.
    bool step() {
        switch (phase_) {
            case Phase::head: return readHead();
            case Phase::lengthBody: return skipBody();
            case Phase::chunkedBody: return readChunked();
        }
        return false;
    }

    bool readHead() {
        // An exact-size copy, so that any read beyond the buffer is an out-of-bounds access.
        std::unique_ptr<char[]> copy(new char[pending_.size()]);
        std::memcpy(copy.get(), pending_.data(), pending_.size());
        const std::string_view buffer(copy.get(), pending_.size());
        // One Request and one progress for the whole connection, as the server keeps them:
        // after needMore the reader resumes where it stopped, with the bytes now in a new place
        // (the request's views moved there while the old copy still lives; then it is freed).
        http::Request& request = request_;
        if (progress_.searched != 0) http::moveHeadViews(request, headCopy_.get(), copy.get());
        headCopy_.reset();
        const http::ReadResult result = http::readRequestHead(buffer, request, progress_);
        switch (result.status) {
            case http::ReadStatus::needMore: headCopy_ = std::move(copy); return false;
            case http::ReadStatus::rejected:
                if (result.answer.empty()) fail("a rejection without an answer");
                log_.add(offset_, "rejected " + result.answer);
                finished_ = true;
                return false;
            case http::ReadStatus::complete: break;
        }
        if (result.consumed == 0 || result.consumed > buffer.size()) {
            fail("a complete head with an impossible length", std::to_string(result.consumed));
        }
        offset_ += result.consumed;
        log_.add(offset_, describe(request, copy.get(), result.consumed));
        pending_.erase(0, result.consumed);
        if (request.framing == http::BodyFraming::length && request.contentLength > 0) {
            remaining_ = request.contentLength;
            phase_ = Phase::lengthBody;
        } else if (request.framing == http::BodyFraming::chunked) {
            chunked_ = http::ChunkedBodyReader{};
            phase_ = Phase::chunkedBody;
        }
        if (request.closeAfter && phase_ == Phase::head) finished_ = true;
        closeAfter_ = request.closeAfter;
        return true;
    }

    bool skipBody() {
        const size_t n = pending_.size() < remaining_ ? pending_.size() : static_cast<size_t>(remaining_);
        pending_.erase(0, n);
        offset_ += n;
        remaining_ -= n;
        if (remaining_ != 0) return false;
        log_.add(offset_, "body end");
        phase_ = Phase::head;
        if (closeAfter_) finished_ = true;
        return true;
    }

    bool readChunked() {
        std::unique_ptr<char[]> copy(new char[pending_.size()]);
        std::memcpy(copy.get(), pending_.data(), pending_.size());
        size_t consumed = 0;
        const auto status = chunked_.feed(std::string_view(copy.get(), pending_.size()), consumed);
        if (consumed > pending_.size()) fail("the chunked reader consumed more than it was given");
        pending_.erase(0, consumed);
        offset_ += consumed;
        switch (status) {
            case http::ChunkedBodyReader::Status::needMore:
                if (!pending_.empty()) fail("needMore without taking all the data");
                return false;
            case http::ChunkedBodyReader::Status::malformed:
                log_.add(offset_, "chunked malformed data=" + std::to_string(chunked_.dataBytes()));
                finished_ = true;
                return false;
            case http::ChunkedBodyReader::Status::overLimit:
                log_.add(offset_, "chunked over the limit data=" + std::to_string(chunked_.dataBytes()));
                finished_ = true;
                return false;
            case http::ChunkedBodyReader::Status::done:
                log_.add(offset_, "chunked done data=" + std::to_string(chunked_.dataBytes()));
                phase_ = Phase::head;
                if (closeAfter_) finished_ = true;
                return true;
        }
        return false;
    }

    Log& log_;
    http::Request request_;
    http::HeadProgress progress_;
    std::unique_ptr<char[]> headCopy_;  // the bytes the partial head's views point into
    std::string pending_;
    size_t offset_ = 0;
    Phase phase_ = Phase::head;
    uint64_t remaining_ = 0;
    http::ChunkedBodyReader chunked_;
    bool closeAfter_ = false;
    bool finished_ = false;
};

uint64_t hashOf(std::string_view bytes) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
    return h | 1;
}

std::string joined(const Log& log) {
    std::string out;
    for (const std::string& e : log.events) out.append(e).append("\n");
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    Log whole;
    {
        Connection c(whole);
        c.receive(input);
        c.end();
    }

    // Two split patterns: one from the input's hash, one byte at a time for short inputs.
    Log pieces;
    {
        Connection c(pieces);
        Splitter split{hashOf(input)};
        size_t at = 0;
        bool open = true;
        while (open && at < input.size()) {
            const size_t n = split.next(input.size() - at);
            open = c.receive(input.substr(at, n));
            at += n;
        }
        c.end();
    }
    if (pieces.events != whole.events) {
        fail("feeding in pieces differs from feeding whole",
             joined(whole) + "---- pieces:\n" + joined(pieces));
    }

    if (size <= 512) {
        Log bytes;
        Connection c(bytes);
        bool open = true;
        for (size_t at = 0; open && at < input.size(); ++at) open = c.receive(input.substr(at, 1));
        c.end();
        if (bytes.events != whole.events) {
            fail("feeding byte by byte differs from feeding whole",
                 joined(whole) + "---- bytes:\n" + joined(bytes));
        }
    }
    return 0;
}
