#pragma once
// What a handler writes, and how the server turns it into bytes on the wire.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/request.hpp"

namespace http {

class ResponseWriter {
public:
    // Replaces every earlier value of the field (names compared without regard to ASCII case).
    // The name is kept in canonical form (Content-Type); CR and LF in the value become blanks.
    void setHeader(std::string_view name, std::string_view value);
    // Appends to the body; the whole answer is sent once the handler returns.
    void write(std::string_view bytes) { body_.append(bytes); }
    // The body itself, for a handler that builds its answer in place: it may append to it, and
    // must leave what was written before as it was.
    std::string& bodyBuffer() { return body_; }
    // The server's and the router's own answers only; handlers never set a status.
    void setStatus(int status) { status_ = status; }

    int status() const { return status_; }
    const std::string& body() const { return body_; }
    const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
    // Ready for the next request of the connection, keeping the allocated capacity up to 1 MiB
    // per buffer (a larger one is let go).
    void reset();

private:
    int status_ = 200;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::string body_;
    std::vector<std::pair<std::string, std::string>> spare_;  // fields of earlier answers, for their capacity
};

// The answer as buffers for one gathered write: head (status line and header fields, and the
// chunk-size line when chunked), the body, and what follows it (the last chunk).
struct WireAnswer {
    std::string head;
    std::string_view body;
    std::string_view tail;
    bool close = false;  // close the connection after writing
};

// What the framing of an answer depends on.
struct FramingFacts {
    int status = 200;
    size_t bodyBytes = 0;
    bool head = false;                // the answer is to HEAD: no body is sent
    bool http11 = true;               // else HTTP/1.0
    bool keepAliveRequested = false;  // HTTP/1.0 with "Connection: keep-alive"
    bool closeWanted = false;         // the request, the server or the handler asks to close
    bool presetLength = false;        // the handler set Content-Length itself (kept for an empty HEAD answer)
};

// How the client finds the end of the body.
enum class BodyEnd {
    none,           // no length field and no body bytes (HEAD of a long body, 1xx, 204, 304)
    contentLength,  // a Content-Length field
    chunked,        // Transfer-Encoding: chunked, the body as one chunk and the last chunk
    connectionEnd,  // no length field: the end of the connection ends the body
};

enum class ConnectionField { none, close, keepAlive };

struct Framing {
    BodyEnd bodyEnd = BodyEnd::none;
    ConnectionField connection = ConnectionField::none;  // the Connection field sent, if any
    bool close = false;                                  // the connection is closed after the answer
    bool sendBody = false;                               // the body's bytes go on the wire
};

// The framing rules: Content-Length up to 2048 bytes of body, else chunked on 1.1 and
// close-delimited on 1.0; HEAD and the bodyless statuses send no body; persistence as the
// version, keep-alive and the wish to close decide. Pure: the same facts, the same framing.
Framing decideFraming(const FramingFacts& facts);

// Frames the written answer for `request`: status line in the request's version, Date, the
// length rules (Content-Length up to 2048 bytes, else chunked on 1.1 / close-delimited on 1.0),
// HEAD, persistence. `forceClose` adds "Connection: close" (an unread long body, for one).
// `date` is the HTTP date text. The body view refers into `w`. Content-Length, Transfer-Encoding,
// Connection and Date are the framing's own: the writer's values of these are not copied (a
// Connection naming "close" closes; a Content-Length set for HEAD is kept). Reuses out.head.
void frameAnswer(const ResponseWriter& w, const Request& request, bool forceClose, std::string_view date,
                 WireAnswer& out);

// "Sun, 06 Nov 1994 08:49:37 GMT" for the given seconds since 1970 (29 bytes).
std::string formatHTTPDate(long long unixSeconds);
// The same text written to out[0..28], without allocating (years outside 0..9999 are clamped).
void formatHTTPDate(long long unixSeconds, char* out);

// The reason phrase of the registry for `status` ("OK", "Moved Permanently"); empty when unknown.
std::string_view reasonPhrase(int status);

}  // namespace http
