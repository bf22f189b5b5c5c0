/*
 * Walks through a chunked body that may arrive cut at any byte, keeping nothing of it but counts
 * and a state. feed() skips chunk data in whole runs and hands framing bytes one by one to
 * afterFramingByte(), which picks the next state. A size line collects its number in remaining_,
 * the data runs it back down to 0, and a size of 0 leads to the trailer lines and the end. Done,
 * malformed and over limit are final: feed() then takes nothing more.
 */
#include "platform/http/chunked_reader.hpp"

#include <algorithm>

#include "platform/http/ascii.hpp"
#include "platform/text.hpp"

namespace http {

namespace {

// Longest chunk-size line (with its extensions) and trailer field line accepted.
constexpr size_t maxChunkLineBytes = 4096;

bool isLineByte(unsigned char c) { return !ascii::isControl(c) || c == '\t'; }

}  // namespace

ChunkedBodyReader::State ChunkedBodyReader::afterSizeLine() const {
    // A chunk is let in only when it fits, so dataBytes_ stays within limit_ and the subtraction
    // below cannot wrap. With a limit of 10 and 6 bytes read, a size of 4 is accepted and 5 gives
    // overLimit.
    if (remaining_ == 0) return State::trailerStart;
    // Data beyond the limit is known to come once the size is read: there is no need to read it.
    return remaining_ > limit_ - dataBytes_ ? State::overLimit : State::data;
}

ChunkedBodyReader::State ChunkedBodyReader::afterFramingByte(unsigned char c) {
    switch (state_) {
        case State::size: {
            const int digit = hexDigitValue(c);
            if (digit >= 0) {
                // A number with any of its top four bits set would overflow on the next digit.
                // Leading zeros pass that test, so the line length bounds them.
                if ((remaining_ >> 60) != 0 || ++lineBytes_ > maxChunkLineBytes) return State::malformed;
                remaining_ = remaining_ * 16 + static_cast<uint64_t>(digit);
                sawDigit_ = true;
                return State::size;
            }
            if (!sawDigit_) return State::malformed;
            if (c == '\r') return State::sizeLF;
            if (c != ';') return State::malformed;
            ++lineBytes_;
            return State::extension;
        }
        case State::extension:
            if (c == '\r') return State::sizeLF;
            if (!isLineByte(c) || ++lineBytes_ > maxChunkLineBytes) return State::malformed;
            return State::extension;
        case State::sizeLF:
            if (c != '\n') return State::malformed;
            // Only the line's own marks are cleared for the next size; remaining_ is back at 0
            // once the data is read.
            lineBytes_ = 0;
            sawDigit_ = false;
            return afterSizeLine();
        case State::dataCR: return c == '\r' ? State::dataLF : State::malformed;
        case State::dataLF: return c == '\n' ? State::size : State::malformed;
        case State::trailerStart:
            if (c == '\r') return State::finalLF;
            lineBytes_ = 1;
            return ascii::isTokenChar(c) ? State::trailerName : State::malformed;
        case State::trailerName:
            if (++lineBytes_ > maxChunkLineBytes) return State::malformed;
            if (c == ':') return State::trailerValue;
            return ascii::isTokenChar(c) ? State::trailerName : State::malformed;
        case State::trailerValue:
            if (c == '\r') return State::trailerLF;
            if (!isLineByte(c) || ++lineBytes_ > maxChunkLineBytes) return State::malformed;
            return State::trailerValue;
        case State::trailerLF: return c == '\n' ? State::trailerStart : State::malformed;
        case State::finalLF: return c == '\n' ? State::done : State::malformed;
        // feed() handles data itself and stops at the other three, so it never passes a byte in
        // these states.
        case State::data:
        case State::done:
        case State::malformed:
        case State::overLimit: break;
    }
    return State::malformed;
}

ChunkedBodyReader::Status ChunkedBodyReader::feed(std::string_view data, size_t& consumed) {
    size_t i = 0;
    const size_t n = data.size();
    while (i < n && state_ != State::done && state_ != State::malformed && state_ != State::overLimit) {
        if (state_ == State::data) {
            const uint64_t take = std::min<uint64_t>(remaining_, n - i);
            i += take;
            remaining_ -= take;
            dataBytes_ += take;
            if (remaining_ == 0) state_ = State::dataCR;
            continue;
        }
        // Tested before the byte is looked at: a limit of 5 admits a body of "0" CR LF CR LF
        // whole, while with 4 the last LF gives overLimit.
        if (framingBytes_ == limit_) {
            state_ = State::overLimit;
            break;
        }
        const State next = afterFramingByte(static_cast<unsigned char>(data[i]));
        if (next == State::malformed) {
            state_ = next;
            break;
        }
        ++framingBytes_;
        ++i;
        state_ = next;
    }
    consumed = i;
    switch (state_) {
        case State::done: return Status::done;
        case State::malformed: return Status::malformed;
        case State::overLimit: return Status::overLimit;
        default: return Status::needMore;
    }
}

}  // namespace http
