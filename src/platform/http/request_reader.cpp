#include "platform/http/request_reader.hpp"

#include <algorithm>
#include <cstring>

#include "platform/http/ascii.hpp"
#include "platform/http/response.hpp"
#include "platform/text.hpp"

namespace http {

namespace {

// Why a head is refused; each maps to one exact answer.
enum class Fault {
    none,
    badRequest,
    missingHost,
    malformedHost,
    invalidName,
    invalidValue,
    badVersion,
    transferCoding,
    tooLarge,
};

std::string answerFor(Fault fault) {
    switch (fault) {
        case Fault::missingHost: return rejectionAnswer(400, "missing required Host header");
        case Fault::malformedHost: return rejectionAnswer(400, "malformed Host header");
        case Fault::invalidName: return rejectionAnswer(400, "invalid header name");
        case Fault::invalidValue: return rejectionAnswer(400, "invalid header value");
        case Fault::badVersion: return rejectionAnswer(505, "unsupported protocol version");
        case Fault::transferCoding: return rejectionAnswer(501, "Unsupported transfer encoding");
        case Fault::tooLarge: return rejectionAnswer(431);
        case Fault::none:
        case Fault::badRequest: break;
    }
    return rejectionAnswer(400);
}

// unreserved, sub-delims, the percent of an escape, the port colon, IP-literal brackets
constexpr std::array<bool, 256> hostTable = ascii::alphanumericsAnd("-._~!$&'()*+,;=%:[]");

// A Host value or an authority: host [":" port] made of the bytes a URI allows there.
bool isValidHost(std::string_view host) {
    for (char c : host) {
        if (!hostTable[static_cast<unsigned char>(c)]) return false;
    }
    return true;
}

// Decodes the percent-escapes of `raw` into `out`; false on an escape that is not % and two
// hexadecimal digits. Without escapes this is a plain copy into `out`'s existing capacity.
bool decodePath(std::string_view raw, std::string& out) {
    const void* percent = raw.empty() ? nullptr : std::memchr(raw.data(), '%', raw.size());
    if (percent == nullptr) {
        out.assign(raw);
        return true;
    }
    size_t start = static_cast<const char*>(percent) - raw.data();
    out.assign(raw.substr(0, start));
    for (size_t i = start; i < raw.size(); ++i) {
        char c = raw[i];
        if (c != '%') {
            out.push_back(c);
            continue;
        }
        if (i + 2 >= raw.size()) return false;
        int high = hexDigitValue(static_cast<unsigned char>(raw[i + 1]));
        int low = hexDigitValue(static_cast<unsigned char>(raw[i + 2]));
        if (high < 0 || low < 0) return false;
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return true;
}

// "scheme://" at the start of `target`: the length up to and including "//", or 0.
size_t schemePrefix(std::string_view target) {
    if (target.empty() ||
        !((target[0] >= 'a' && target[0] <= 'z') || (target[0] >= 'A' && target[0] <= 'Z'))) {
        return 0;
    }
    for (size_t i = 1; i < target.size(); ++i) {
        char c = target[i];
        if (c == ':') return target.substr(i + 1, 2) == "//" ? i + 3 : 0;
        bool schemeChar = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '+' || c == '-' || c == '.';
        if (!schemeChar) return 0;
    }
    return 0;
}

// Splits path-and-query into the decoded path and the raw query.
Fault takePathAndQuery(std::string_view pathAndQuery, Request& request) {
    size_t question = pathAndQuery.find('?');
    std::string_view rawPath = pathAndQuery.substr(0, question);
    request.rawQuery =
        question == std::string_view::npos ? std::string_view() : pathAndQuery.substr(question + 1);
    return decodePath(rawPath, request.path) ? Fault::none : Fault::badRequest;
}

Fault parseTarget(std::string_view target, Request& request) {
    if (target == "*") {
        request.path.assign(1, '*');
        request.rawQuery = {};
        return Fault::none;
    }
    if (target[0] == '/') return takePathAndQuery(target, request);
    if (size_t prefix = schemePrefix(target)) {
        std::string_view rest = target.substr(prefix);
        size_t authorityEnd = std::min(rest.find('/'), rest.find('?'));
        std::string_view authority = rest.substr(0, authorityEnd);
        if (authority.empty() || !isValidHost(authority)) return Fault::badRequest;
        return takePathAndQuery(
            authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd), request);
    }
    if (request.method == "CONNECT") {
        // authority-form: host and port, no path
        if (!isValidHost(target)) return Fault::badRequest;
        request.path.clear();
        request.rawQuery = {};
        return Fault::none;
    }
    return Fault::badRequest;
}

// METHOD SP target SP HTTP/x.y, the line end already removed.
Fault parseRequestLine(std::string_view line, Request& request) {
    if (ascii::hasControl(line, false)) return Fault::badRequest;
    size_t methodEnd = line.find(' ');
    if (methodEnd == std::string_view::npos) return Fault::badRequest;
    size_t targetEnd = line.find(' ', methodEnd + 1);
    if (targetEnd == std::string_view::npos) return Fault::badRequest;
    request.method = line.substr(0, methodEnd);
    request.target = line.substr(methodEnd + 1, targetEnd - methodEnd - 1);
    std::string_view version = line.substr(targetEnd + 1);
    if (!ascii::isToken(request.method)) return Fault::badRequest;

    if (version == "HTTP/1.1") {
        request.minorVersion = 1;
    } else if (version == "HTTP/1.0") {
        request.minorVersion = 0;
    } else {
        bool wellFormed = version.size() == 8 && version.substr(0, 5) == "HTTP/" && version[5] >= '0' &&
                          version[5] <= '9' && version[6] == '.' && version[7] >= '0' && version[7] <= '9';
        return wellFormed ? Fault::badVersion : Fault::badRequest;
    }
    if (request.target.empty()) return Fault::badRequest;
    return parseTarget(request.target, request);
}

// name ":" OWS value OWS, the line end already removed.
Fault parseFieldLine(std::string_view line, Request& request) {
    if (ascii::isBlank(line[0])) return Fault::badRequest;  // obsolete line folding
    // The name runs over token bytes up to the colon; anything else tells what is wrong.
    size_t colon = 0;
    while (colon < line.size() && ascii::isTokenChar(static_cast<unsigned char>(line[colon]))) ++colon;
    if (colon == line.size() || line[colon] != ':') {
        size_t found = line.find(':', colon);
        if (found == std::string_view::npos) return Fault::badRequest;
        return Fault::invalidName;
    }
    if (colon == 0) return Fault::badRequest;
    std::string_view name = line.substr(0, colon);
    std::string_view value = ascii::trimBlanks(line.substr(colon + 1));
    if (ascii::hasControl(value, true)) return Fault::invalidValue;
    request.fields.push_back(HeaderField{name, value});
    return Fault::none;
}

enum class ScanOutcome { more, fault, end };

struct Scan {
    ScanOutcome outcome;
    size_t pos;  // more: start of the incomplete line; end: offset just after the empty line
    Fault fault = Fault::none;
};

// Reads the complete lines of `buffer` from `pos` on, within the size limit: the request line
// (an empty line before it is malformed), then header fields up to the empty line. `searched` is
// where the search for the end of the line at `pos` goes on (at least `pos`). The fields read
// are appended to the request's.
Scan scanLines(std::string_view buffer, size_t pos, size_t searched, bool& requestLineRead,
               Request& request) {
    const char* base = buffer.data();
    const size_t limit = std::min(buffer.size(), maxHeaderBytes);
    while (searched < limit) {
        const void* found = std::memchr(base + searched, '\n', limit - searched);
        if (found == nullptr) break;
        size_t lf = static_cast<const char*>(found) - base;
        size_t length = lf - pos;
        if (length > 0 && base[lf - 1] == '\r') --length;
        std::string_view line(base + pos, length);
        size_t next = lf + 1;
        if (!requestLineRead) {
            Fault fault = line.empty() ? Fault::badRequest : parseRequestLine(line, request);
            if (fault != Fault::none) return Scan{ScanOutcome::fault, pos, fault};
            requestLineRead = true;
        } else if (line.empty()) {
            return Scan{ScanOutcome::end, next};
        } else {
            Fault fault = parseFieldLine(line, request);
            if (fault != Fault::none) return Scan{ScanOutcome::fault, pos, fault};
        }
        pos = next;
        searched = next;
    }
    return Scan{ScanOutcome::more, pos};
}

// A Content-Length value: ASCII digits only (no sign, no blank, no list), within 64 bits.
bool parseLengthValue(std::string_view value, uint64_t& length) {
    const std::optional<uint64_t> parsed = parseDigits(value);
    if (parsed) length = *parsed;
    return parsed.has_value();
}

// What the header fields that the server reads itself say, gathered in one pass.
struct FieldFacts {
    int hostCount = 0;
    std::string_view host;  // the last Host value
    int codingCount = 0;
    std::string_view coding;  // the last Transfer-Encoding value
    int lengthCount = 0;
    std::string_view lengthText;  // the last Content-Length value
    bool lengthsAgree = true;     // every Content-Length value is the same text
    bool closeToken = false;
    bool keepAliveToken = false;
    bool expectContinue = false;
};

FieldFacts gatherFields(const std::vector<HeaderField>& fields) {
    FieldFacts facts;
    for (const HeaderField& f : fields) {
        switch (f.name.size()) {
            case 4:
                if (ascii::equalsIgnoreCase(f.name, "host")) {
                    ++facts.hostCount;
                    facts.host = f.value;
                }
                break;
            case 6:
                if (ascii::equalsIgnoreCase(f.name, "expect") &&
                    ascii::equalsIgnoreCase(f.value, "100-continue")) {
                    facts.expectContinue = true;
                }
                break;
            case 10:
                if (ascii::equalsIgnoreCase(f.name, "connection")) {
                    facts.closeToken = facts.closeToken || ascii::listHasToken(f.value, "close");
                    facts.keepAliveToken = facts.keepAliveToken || ascii::listHasToken(f.value, "keep-alive");
                }
                break;
            case 14:
                if (ascii::equalsIgnoreCase(f.name, "content-length")) {
                    // Repeated, it must be the same text each time: 5 beside 05 is doubtful.
                    facts.lengthsAgree =
                        facts.lengthsAgree && (facts.lengthCount == 0 || f.value == facts.lengthText);
                    ++facts.lengthCount;
                    facts.lengthText = f.value;
                }
                break;
            case 17:
                if (ascii::equalsIgnoreCase(f.name, "transfer-encoding")) {
                    ++facts.codingCount;
                    facts.coding = f.value;
                }
                break;
            default: break;
        }
    }
    return facts;
}

// The checks and decisions that need every header field: Host, framing, persistence.
Fault applyFields(Request& request) {
    const FieldFacts f = gatherFields(request.fields);
    // One Host field names the server; two are doubtful, whether they agree or not.
    if (f.hostCount > 1) return Fault::badRequest;
    if (f.hostCount == 1 && !isValidHost(f.host)) return Fault::malformedHost;
    if (f.hostCount == 0 && request.minorVersion == 1 && request.method != "CONNECT") {
        return Fault::missingHost;
    }
    if (f.codingCount > 1 || (f.codingCount == 1 && !ascii::equalsIgnoreCase(f.coding, "chunked"))) {
        return Fault::transferCoding;
    }
    const bool haveLength = f.lengthCount > 0;
    uint64_t length = 0;
    if (haveLength && !(f.lengthsAgree && parseLengthValue(f.lengthText, length))) return Fault::badRequest;

    if (f.codingCount == 1) {
        request.framing = BodyFraming::chunked;
        // A length beside chunked framing, or chunked framing from a 1.0 client, is a sign of a
        // confused or hostile sender: serve this request, then drop the connection.
        if (haveLength || request.minorVersion == 0) request.closeAfter = true;
    } else if (haveLength) {
        request.framing = BodyFraming::length;
        request.contentLength = length;
    }
    if (f.closeToken) request.closeAfter = true;
    if (request.minorVersion == 0) {
        request.keepAliveRequested = f.keepAliveToken && !f.closeToken;
        if (!request.keepAliveRequested) request.closeAfter = true;
    }
    // An HTTP/1.1 client that announces a body may wait for an interim answer that never comes
    // before it sends that body, so the body is not read and the connection ends after the answer.
    // Without a body, and on 1.0, the field changes nothing.
    const bool announcesBody = request.framing == BodyFraming::chunked ||
                               (request.framing == BodyFraming::length && request.contentLength > 0);
    if (f.expectContinue && request.minorVersion == 1 && announcesBody) request.closeAfter = true;
    return Fault::none;
}

// More fields than any real client sends; a list grown beyond this is let go rather than kept.
constexpr size_t keptFieldCapacity = 1024;

void releaseHugeFieldList(Request& request) {
    if (request.fields.capacity() > keptFieldCapacity) std::vector<HeaderField>().swap(request.fields);
}

// A path longer than this is let go after its request, so that no worker keeps a long one.
constexpr size_t keptPathCapacity = 64 * 1024;

void startOver(Request& request) {
    releaseHugeFieldList(request);
    if (request.path.capacity() > keptPathCapacity) std::string().swap(request.path);
    request.method = {};
    request.target = {};
    request.path.clear();
    request.rawQuery = {};
    request.minorVersion = 1;
    request.fields.clear();
    request.framing = BodyFraming::none;
    request.contentLength = 0;
    request.closeAfter = false;
    request.keepAliveRequested = false;
}

ReadResult reject(Fault fault, HeadProgress& progress) {
    progress = HeadProgress{};
    ReadResult result;
    result.status = ReadStatus::rejected;
    result.answer = answerFor(fault);
    return result;
}

}  // namespace

std::string rejectionAnswer(int status, std::string_view reason) {
    std::string_view phrase = reasonPhrase(status);
    std::string statusText = std::to_string(status);
    std::string line;
    line.reserve(64);
    line.append(statusText).append(" ").append(phrase);
    std::string body = line;
    if (!reason.empty()) {
        if (status == 501) {
            body.assign(reason);
        } else {
            line.append(": ").append(reason);
            body = line;
        }
    }
    std::string answer;
    answer.reserve(128 + line.size() + body.size());
    answer.append("HTTP/1.1 ")
        .append(line)
        .append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
    answer.append(body);
    return answer;
}

ReadResult readRequestHead(std::string_view buffer, Request& request, HeadProgress& progress) {
    if (progress.searched == 0 || progress.searched > buffer.size() ||
        progress.lineStart > progress.searched) {
        progress = HeadProgress{};
        startOver(request);
    }
    Scan scan = scanLines(buffer, progress.lineStart, progress.searched, progress.requestLineRead, request);
    if (scan.outcome == ScanOutcome::fault) return reject(scan.fault, progress);
    if (scan.outcome == ScanOutcome::more) {
        if (buffer.size() >= maxHeaderBytes) return reject(Fault::tooLarge, progress);
        progress.lineStart = scan.pos;
        progress.searched = std::max(scan.pos, std::min(buffer.size(), maxHeaderBytes));
        return ReadResult{};
    }
    progress = HeadProgress{};
    Fault fault = applyFields(request);
    if (fault != Fault::none) return reject(fault, progress);
    ReadResult result;
    result.status = ReadStatus::complete;
    result.consumed = scan.pos;
    return result;
}

ReadResult readRequestHead(std::string_view buffer, Request& request) {
    HeadProgress progress;
    return readRequestHead(buffer, request, progress);
}

void moveHeadViews(Request& request, const char* from, const char* to) {
    auto move = [from, to](std::string_view& view) {
        if (view.data() != nullptr) view = std::string_view(to + (view.data() - from), view.size());
    };
    move(request.method);
    move(request.target);
    move(request.rawQuery);
    for (HeaderField& field : request.fields) {
        move(field.name);
        move(field.value);
    }
}

}  // namespace http
