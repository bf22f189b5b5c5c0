#pragma once
// Incremental reader of a chunked request body, which the server only skips.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace http {

// Reads a chunked body piece by piece: chunk-size lines (extensions allowed), data, the last
// chunk, the trailer field lines and the final empty line. It counts the body's data and its
// framing (every other byte) apart, and stops once either goes past the limit it was given.
class ChunkedBodyReader {
public:
    enum class Status {
        needMore,   // all of the bytes fed were taken and the body goes on
        done,       // the body ended within the bytes fed
        malformed,  // never valid: nothing after the fault may be read as a request
        overLimit,  // more than `limit` data bytes announced, or more than `limit` framing bytes
    };

    // `limit` bounds the data bytes and, apart, the framing bytes that the body may hold.
    explicit ChunkedBodyReader(uint64_t limit = UINT64_MAX) : limit_(limit) {}

    // Consumes what it can of `data` and sets `consumed` to the count: up to the end of the body
    // or to where the outcome became known (a malformed byte, or a framing byte over the limit,
    // is not taken; a size line that announces data over the limit is). A size line or trailer
    // line longer than 4096 bytes, a control byte in one, a trailer line that is not
    // `name: value`, or a line end other than CRLF is malformed. Feeds after an outcome other
    // than needMore repeat it, taking nothing.
    Status feed(std::string_view data, size_t& consumed);

    // Chunk data bytes seen so far.
    uint64_t dataBytes() const { return dataBytes_; }
    // Framing bytes seen so far: size lines with their extensions and line ends, the line end
    // behind each chunk's data, the trailer lines and the final empty line.
    uint64_t framingBytes() const { return framingBytes_; }

private:
    enum class State {
        size,       // hexadecimal digits of a chunk size
        extension,  // after ";" up to the CR of the size line
        sizeLF,     // the LF of the size line
        data,       // chunk data
        dataCR,     // the CRLF behind the data
        dataLF,
        trailerStart,  // the start of a trailer line, or the CR of the final empty line
        trailerName,   // a trailer field name, up to its colon
        trailerValue,  // a trailer field value, up to the CR
        trailerLF,
        finalLF,  // the LF of the final empty line
        done,
        malformed,
        overLimit,
    };

    // The state after the framing byte `c`.
    State afterFramingByte(unsigned char c);
    State afterSizeLine() const;

    State state_ = State::size;
    uint64_t limit_;
    uint64_t remaining_ = 0;  // of the current chunk's data
    uint64_t dataBytes_ = 0;
    uint64_t framingBytes_ = 0;
    size_t lineBytes_ = 0;
    bool sawDigit_ = false;
};

}  // namespace http
