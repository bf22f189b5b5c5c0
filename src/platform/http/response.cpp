/*
 * Stores the fields and body of one answer and turns them into the bytes that go on the wire.
 * setHeader fills the writer; frameAnswer then collects the facts of the answer and the request,
 * lets decideFraming choose how the body ends and whether the connection closes, and has writeHead
 * produce the head. Content-Length, Transfer-Encoding, Connection and Date are written here and
 * not copied from the handler's fields, though a handler's Connection and Content-Length can still
 * influence the result. reset readies the writer for the next answer and keeps buffers of moderate
 * size for reuse.
 */
#include "platform/http/response.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>

#include "platform/http/ascii.hpp"

namespace http {

namespace {

// A body up to this size is held and sent with Content-Length.
constexpr size_t bufferedBodyBytes = 2048;
// A buffer of the writer is let go after its answer when it has grown beyond this size.
constexpr size_t keptBufferBytes = 64 * 1024;

// "content-type" -> "Content-Type"; a name with bytes outside the token set stays as given.
void assignCanonicalName(std::string& out, std::string_view name) {
    out.assign(name);
    // Changing case is only meaningful for a real field name, so anything else leaves here as it
    // was copied.
    if (!ascii::isToken(name)) return;
    bool upper = true;
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - ('a' - 'A'));
        } else if (!upper && c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c + ('a' - 'A'));
        }
        // The next byte is raised only after a hyphen, so "x-REQUEST-id" becomes "X-Request-Id".
        upper = c == '-';
    }
}

// A value never ends the field line early.
void assignValue(std::string& out, std::string_view value) {
    out.assign(value);
    // Values without control bytes, the usual case, are done after one check.
    if (!ascii::hasControl(value, true)) return;
    for (char& c : out) {
        // Each CR or LF becomes one space, so the length stays the same: "a\r\nb" turns into "a",
        // two spaces, "b". Left in, a line break would let a value start a field of its own or end
        // the head.
        if (c == '\r' || c == '\n') c = ' ';
    }
}

enum class OwnField { none, contentLength, transferEncoding, connection, date };

// Tells which of the server's own fields a name is, in any letter case. The length is compared
// first, so other names mostly cost no text comparison; a new entry must stand under the case of
// its exact length. scanWriterFields and writeHead both rely on this answer and must skip the same
// fields.
OwnField ownField(std::string_view name) {
    switch (name.size()) {
        case 4: return ascii::equalsIgnoreCase(name, "date") ? OwnField::date : OwnField::none;
        case 10: return ascii::equalsIgnoreCase(name, "connection") ? OwnField::connection : OwnField::none;
        case 14:
            return ascii::equalsIgnoreCase(name, "content-length") ? OwnField::contentLength : OwnField::none;
        case 17:
            return ascii::equalsIgnoreCase(name, "transfer-encoding") ? OwnField::transferEncoding
                                                                      : OwnField::none;
        default: return OwnField::none;
    }
}

// Statuses whose answers never carry a body.
bool bodyless(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// Follows the data of the single chunk: the first CRLF ends that data, "0" is the chunk of size
// zero that ends the body, and the empty line closes the trailer section.
constexpr std::string_view lastChunk = "\r\n0\r\n\r\n";

}  // namespace

// Sets a field, replacing the value of one with the same name in any letter case, which keeps its
// place and stored spelling. A new field takes a used pair from spare_ when there is one, so its
// strings may already have the capacity they need.
void ResponseWriter::setHeader(std::string_view name, std::string_view value) {
    for (auto& field : headers_) {
        if (ascii::equalsIgnoreCase(field.first, name)) {
            assignValue(field.second, value);
            return;
        }
    }
    if (spare_.empty()) {
        headers_.emplace_back();
    } else {
        headers_.push_back(std::move(spare_.back()));
        spare_.pop_back();
    }
    // An answer of the same kind as the last one sets the same field again: its stored name
    // is already in canonical form.
    std::string& storedName = headers_.back().first;
    if (!ascii::equalsIgnoreCase(storedName, name)) assignCanonicalName(storedName, name);
    assignValue(headers_.back().second, value);
}

// Returns the writer to status 200 with no body and no fields. Clearing keeps the body's capacity,
// so the swap with an empty string is what really gives back a large buffer.
void ResponseWriter::reset() {
    status_ = 200;
    body_.clear();
    if (body_.capacity() > keptBufferBytes) std::string().swap(body_);
    for (auto& field : headers_) {
        // A field as long as a redirect to a target near the head's limit is not kept for later.
        if (field.first.capacity() > keptBufferBytes || field.second.capacity() > keptBufferBytes) continue;
        // The old name and value stay in the pair; setHeader compares the name and overwrites the
        // value before the pair is used again.
        spare_.push_back(std::move(field));
    }
    headers_.clear();
}

// Gives an empty phrase for a code not listed. The status line stays well formed, since writeHead
// puts the space after the code in any case.
std::string_view reasonPhrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Content Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Content";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return {};
    }
}

// Chooses the end of the body and the fate of the connection from the facts alone. For a GET on
// HTTP/1.1, 2048 bytes get a Content-Length and 2049 are sent chunked; on HTTP/1.0 the 2049 bytes
// run until the connection ends. An answer to HEAD sends no body, but still states the length of
// one up to 2048 bytes.
Framing decideFraming(const FramingFacts& facts) {
    Framing framing;
    framing.close = facts.closeWanted;
    framing.sendBody = !facts.head && !bodyless(facts.status);
    if (!bodyless(facts.status)) {
        if (facts.bodyBytes <= bufferedBodyBytes) {
            // An empty answer to HEAD without a preset length gets no Content-Length, because a 0
            // here would be a claim about the body that GET would return.
            if (!facts.head || facts.bodyBytes > 0 || facts.presetLength)
                framing.bodyEnd = BodyEnd::contentLength;
        } else if (!facts.head) {
            framing.bodyEnd = facts.http11 ? BodyEnd::chunked : BodyEnd::connectionEnd;
        }
    }
    // This must come before the Connection field is chosen below, which depends on the final value
    // of close.
    if (framing.bodyEnd == BodyEnd::connectionEnd) framing.close = true;

    if (facts.http11) {
        // HTTP/1.1 connections persist by default, so only closing needs to be announced.
        if (framing.close) framing.connection = ConnectionField::close;
    } else if (facts.keepAliveRequested) {
        // A 1.0 connection lasts only with an answer whose end the client can find.
        if (!framing.close && (framing.bodyEnd == BodyEnd::contentLength || facts.head)) {
            framing.connection = ConnectionField::keepAlive;
        } else {
            // For example, 3000 bytes for a 1.0 client have no stated length, so the connection
            // closes even though keep-alive was requested.
            framing.close = true;
            framing.connection = ConnectionField::close;
        }
    } else {
        // Without a keep-alive request, a 1.0 client expects the connection to end, so no
        // Connection field is chosen.
        framing.close = true;
    }
    return framing;
}

namespace {

// What the handler's fields mean for the framing, and the bytes of those copied to the head.
struct WriterFields {
    bool close = false;  // a Connection field naming "close"
    bool hasPresetLength = false;
    std::string_view presetLength;
    size_t copiedBytes = 0;
};

WriterFields scanWriterFields(const ResponseWriter& w) {
    WriterFields out;
    for (const auto& field : w.headers()) {
        switch (ownField(field.first)) {
            // The 4 bytes are the ": " and the CRLF that writeHead adds around each copied field.
            case OwnField::none: out.copiedBytes += field.first.size() + field.second.size() + 4; break;
            case OwnField::connection:
                if (ascii::listHasToken(field.second, "close")) out.close = true;
                break;
            case OwnField::contentLength:
                // A view into the writer's own field, so the writer must stay unchanged until the
                // head is written.
                out.presetLength = field.second;
                out.hasPresetLength = true;
                break;
            case OwnField::transferEncoding:
            case OwnField::date: break;
        }
    }
    return out;
}

std::string_view connectionLine(ConnectionField field) {
    switch (field) {
        case ConnectionField::close: return "Connection: close\r\n";
        case ConnectionField::keepAlive: return "Connection: keep-alive\r\n";
        case ConnectionField::none: break;
    }
    return {};
}

// The Content-Length value: the handler's own for an empty answer to HEAD (OPTIONS * sets one),
// else the body's length, written into `digits`.
std::string_view lengthValue(const FramingFacts& facts, const WriterFields& fields, char (&digits)[24]) {
    // With a body present its real size wins over the handler's value, also for HEAD.
    if (facts.head && fields.hasPresetLength && facts.bodyBytes == 0) return fields.presetLength;
    return std::string_view(
        digits,
        static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, facts.bodyBytes).ptr - digits));
}

// Writes the status line, the handler's own fields, Connection, Date, the length field and the
// empty line into `h` (and the chunk-size line of a chunked body): one size, one pass of copies.
void writeHead(const ResponseWriter& w, const FramingFacts& facts, const Framing& framing,
               const WriterFields& fields, std::string_view date, std::string& h) {
    char statusDigits[24];
    // A negative status is written as 0, so no minus sign gets into the status line.
    const int status = facts.status < 0 ? 0 : facts.status;
    const std::string_view statusText(
        statusDigits,
        static_cast<size_t>(std::to_chars(statusDigits, statusDigits + sizeof statusDigits, status).ptr -
                            statusDigits));
    const std::string_view reason = reasonPhrase(facts.status);
    const std::string_view connection = connectionLine(framing.connection);
    char lengthDigits[24];
    const std::string_view lengthText = framing.bodyEnd == BodyEnd::contentLength
                                            ? lengthValue(facts, fields, lengthDigits)
                                            : std::string_view();

    // An upper bound on the head, counting both the Content-Length and the chunked line although
    // at most one is written. The last 24 bytes leave room for the chunk-size line, at most 16
    // hexadecimal digits and a CRLF. The copies below do not check for space, so any text added to
    // the head must be counted here too.
    h.resize(9 + statusText.size() + 1 + reason.size() + 2 + fields.copiedBytes + connection.size() + 6 +
             date.size() + 2 + 16 + lengthText.size() + 2 + 28 + 2 + 24);
    char* p = h.data();
    auto put = [&p](std::string_view text) {
        // A default string_view holds a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (text.empty()) return;
        std::memcpy(p, text.data(), text.size());
        p += text.size();
    };
    put(facts.http11 ? "HTTP/1.1 " : "HTTP/1.0 ");
    put(statusText);
    *p++ = ' ';
    put(reason);
    put("\r\n");
    for (const auto& field : w.headers()) {
        if (ownField(field.first) != OwnField::none) continue;
        put(field.first);
        put(": ");
        put(field.second);
        put("\r\n");
    }
    put(connection);
    put("Date: ");
    put(date);
    put("\r\n");
    if (framing.bodyEnd == BodyEnd::contentLength) {
        put("Content-Length: ");
        put(lengthText);
        put("\r\n");
    } else if (framing.bodyEnd == BodyEnd::chunked) {
        put("Transfer-Encoding: chunked\r\n");
    }
    put("\r\n");
    if (framing.bodyEnd == BodyEnd::chunked) {
        // The whole body is one chunk, so its size in hexadecimal goes right after the head: 5000
        // bytes give "1388".
        p = std::to_chars(p, p + 16, facts.bodyBytes, 16).ptr;
        put("\r\n");
    }
    // Cuts off the part of the estimate that was not used.
    h.resize(static_cast<size_t>(p - h.data()));
}

}  // namespace

// Produces the three pieces of an answer, to be sent as head, body, tail. The order matters for a
// chunked body, whose size line ends the head and whose closing chunk is the tail. The connection
// closes if the request, the caller or the handler's Connection field asks for it, or if the
// framing needs it.
void frameAnswer(const ResponseWriter& w, const Request& request, bool forceClose, std::string_view date,
                 WireAnswer& out) {
    const WriterFields fields = scanWriterFields(w);
    FramingFacts facts;
    facts.status = w.status();
    facts.bodyBytes = w.body().size();
    facts.head = request.isHead();
    facts.http11 = request.minorVersion == 1;
    facts.keepAliveRequested = request.keepAliveRequested;
    facts.closeWanted = request.closeAfter || forceClose || fields.close;
    facts.presetLength = fields.hasPresetLength;
    const Framing framing = decideFraming(facts);
    writeHead(w, facts, framing, fields, date, out.head);
    out.close = framing.close;
    out.body = framing.sendBody ? std::string_view(w.body()) : std::string_view();
    out.tail = framing.bodyEnd == BodyEnd::chunked ? lastChunk : std::string_view();
}

// Writes exactly 29 bytes to `out`, with no terminating zero; the caller provides the room. 0
// gives "Thu, 01 Jan 1970 00:00:00 GMT".
void formatHTTPDate(long long unixSeconds, char* out) {
    static constexpr char dayNames[] = "SunMonTueWedThuFriSat";
    static constexpr char monthNames[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    using namespace std::chrono;
    const sys_seconds instant{seconds{unixSeconds}};
    // Rounding down, not toward zero, keeps secondOfDay between 0 and 86399 before 1970 too: -1 is
    // 23:59:59 on 31 December 1969.
    const sys_days date = floor<days>(instant);
    const long long secondOfDay = (instant - date).count();
    const year_month_day civil{date};
    // The full qualification is needed because the variable being declared hides the chrono type
    // of the same name.
    const int weekday = static_cast<int>(std::chrono::weekday{date}.c_encoding());  // 0: Sunday
    const int day = static_cast<int>(static_cast<unsigned>(civil.day()));
    const int month = static_cast<int>(static_cast<unsigned>(civil.month()));
    // The date form has four year digits.
    const int year = std::clamp(static_cast<int>(civil.year()), 0, 9999);
    const int hour = static_cast<int>(secondOfDay / 3600);
    const int minute = static_cast<int>(secondOfDay / 60 % 60);
    const int second = static_cast<int>(secondOfDay % 60);

    // Writes two decimal digits, so `v` must lie between 0 and 99; the year is therefore written
    // in halves, 1970 as 19 and 70.
    auto two = [](char* p, int v) {
        p[0] = static_cast<char>('0' + v / 10);
        p[1] = static_cast<char>('0' + v % 10);
    };
    std::memcpy(out, dayNames + weekday * 3, 3);
    out[3] = ',';
    out[4] = ' ';
    two(out + 5, day);
    out[7] = ' ';
    std::memcpy(out + 8, monthNames + (month - 1) * 3, 3);
    out[11] = ' ';
    two(out + 12, static_cast<int>(year / 100));
    two(out + 14, static_cast<int>(year % 100));
    out[16] = ' ';
    two(out + 17, hour);
    out[19] = ':';
    two(out + 20, minute);
    out[22] = ':';
    two(out + 23, second);
    std::memcpy(out + 25, " GMT", 4);
}

std::string formatHTTPDate(long long unixSeconds) {
    // The length must match the 29 bytes that the other overload writes.
    std::string text(29, ' ');
    formatHTTPDate(unixSeconds, text.data());
    return text;
}

}  // namespace http
