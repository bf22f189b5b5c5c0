#pragma once
// One HTTP/1.x request as read from a connection's buffer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace http {

struct HeaderField {
    std::string_view name;   // as received
    std::string_view value;  // without the blanks and tabs around it
};

enum class BodyFraming { none, length, chunked };

struct Request {
    std::string_view method;
    std::string_view target;          // the request-target as received
    std::string path;                 // percent-decoded path of the target, without the query
    std::string_view rawQuery;        // the bytes after the first "?", without it; empty when none
    int minorVersion = 1;             // 0: HTTP/1.0, 1: HTTP/1.1
    std::vector<HeaderField> fields;  // in the order received

    BodyFraming framing = BodyFraming::none;
    uint64_t contentLength = 0;  // with BodyFraming::length

    // The connection is closed after the answer (Connection: close on 1.1, 1.0 without
    // keep-alive, faulty framing, Expect: 100-continue). Decided by the reader. Nothing after
    // this request is read, so its body need not be read either.
    bool closeAfter = false;
    // HTTP/1.0 with "Connection: keep-alive": kept open when the answer allows it.
    bool keepAliveRequested = false;

    bool isHead() const { return method == "HEAD"; }
    // The value of the first field named `name` (compared without regard to ASCII case);
    // empty when there is none.
    std::string_view field(std::string_view name) const;
};

}  // namespace http
