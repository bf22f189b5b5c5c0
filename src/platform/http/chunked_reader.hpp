#pragma once
// Incremental reader of a chunked request body, which the server only skips.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace http {

// Reads a chunked body piece by piece: chunk-size lines (extensions allowed), data, the last
// chunk, the trailer field lines and the final empty line.
class ChunkedBodyReader {
public:
    enum class Status {
        needMore,   // all of the bytes fed were taken and the body goes on
        done,       // the body ended within the bytes fed
        malformed,  // never valid: nothing after the fault may be read as a request
    };

    // Consumes what it can of `data` and sets `consumed` to the count (up to the end of the
    // body, or up to the malformed byte, which is not taken). A size line or trailer line longer
    // than 4096 bytes, a control byte in one, a trailer line that is not `name: value`, or a
    // line end other than CRLF is malformed. Feeds after done or malformed repeat that status,
    // taking nothing.
    Status feed(std::string_view data, size_t& consumed);

    // Chunk data bytes seen so far.
    uint64_t dataBytes() const { return dataBytes_; }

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
    };

    // The state after the byte `c` of a size line, a line end or a trailer line.
    State afterFramingByte(unsigned char c);

    State state_ = State::size;
    uint64_t remaining_ = 0;  // of the current chunk's data
    uint64_t dataBytes_ = 0;
    size_t lineBytes_ = 0;
    bool sawDigit_ = false;
};

}  // namespace http
