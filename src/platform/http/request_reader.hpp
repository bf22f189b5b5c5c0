#pragma once
// Incremental, zero-copy reader of HTTP/1.x request heads.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/request.hpp"

namespace http {

// The header fields may take 1 MiB. The request line has room of its own on top (4096 bytes, one
// page: a long target or query), so that a request line never eats into the fields' allowance.
inline constexpr size_t maxFieldBytes = 1048576;
inline constexpr size_t requestLineAllowance = 4096;
// The request line and header fields together may take at most this many bytes.
inline constexpr size_t maxHeaderBytes = maxFieldBytes + requestLineAllowance;

enum class ReadStatus {
    needMore,  // not yet: the head is incomplete and under the limit; read more and call again
    complete,  // `request` holds views into the buffer; `consumed` is the length of the head
    rejected,  // never: `answer` holds the server's own answer; close the connection after it
};

struct ReadResult {
    ReadStatus status = ReadStatus::needMore;
    size_t consumed = 0;
    std::string answer;
};

// Where the reader stopped in a head that is not complete yet. Kept by the caller beside the
// request between calls, so that each call looks only at bytes it has not seen: a head is
// scanned once, whatever the pieces it arrives in. A value-initialised record starts a new head.
struct HeadProgress {
    size_t lineStart = 0;          // where the first unread line starts
    size_t searched = 0;           // bytes already searched for that line's end; 0: nothing read
    bool requestLineRead = false;  // the request line lies before that line
};

// Reads one request head (request line, header fields, the empty line) from the start of
// `buffer`, going on from `progress`. After needMore, call again with a buffer that begins with
// the same bytes (grown by new ones); if those bytes have moved, move the request's views first
// (moveHeadViews). After complete or rejected the progress is back at its start. The views
// stay valid as long as the buffer's bytes do.
ReadResult readRequestHead(std::string_view buffer, Request& request, HeadProgress& progress);
// The same for a buffer that holds the whole head or is read only once.
ReadResult readRequestHead(std::string_view buffer, Request& request);

// Points the request's views at the same bytes copied from `from` to `to`: the caller moves a
// partial head (or a complete one it still needs), with both copies still alive.
void moveHeadViews(Request& request, const char* from, const char* to);

// The server's own answer to a request it cannot read: always HTTP/1.1, status `status` with its
// reason phrase (and ": " `reason` when given), Content-Type text/plain and Connection: close, the
// same text as the body (for 501 the body is `reason` alone).
std::string rejectionAnswer(int status, std::string_view reason = {});

}  // namespace http
