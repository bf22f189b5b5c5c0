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
    // The server's and the router's own answers only; handlers never set a status.
    void setStatus(int status) { status_ = status; }

    int status() const { return status_; }
    const std::string& body() const { return body_; }
    const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
    // Ready for the next request of the connection, keeping the allocated capacity.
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
