// Fuzz target for the HTTP server's connection code: the input is the byte stream a client sends
// on one connection.
//
// The stream goes through a local socket pair to the server's own per-connection code
// (serveOneConnection: reading, the connection's buffers, dropping bodies, routing, framing,
// sending, closing), once whole and once in pieces derived from the input, each piece read by
// the server before the next one is sent. A client thread writes the pieces, then shuts down its
// sending side, and reads everything the server answers until the server closes. The server's
// send buffer is the smallest the system allows, so that its answers wait to be taken.
//
// Properties, besides no crash, leak or hang under the sanitizers:
// - the answers to the stream sent whole and sent in pieces are the same bytes, the Date values
//   aside;
// - the answers are well-formed HTTP/1.x responses one after another: status line, header
//   fields, a body framed by Content-Length, by chunks, or by the end of the connection (only
//   when the answer says it closes, or to HTTP/1.0), and nothing after an answer that closes;
// - every request that reached the handler is answered once, in order, in the request's
//   version, with the handler's body (none to HEAD) framed by its length: Content-Length up to
//   2048 bytes, above that chunked to HTTP/1.1 and to the connection's end to HTTP/1.0.
#include <linux/sockios.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/http/server.hpp"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "fuzz_http: %s\n%s\n", what, detail.c_str());
    std::abort();
}

// What the handler saw of one request, and the body it wrote.
struct HandledRequest {
    bool head = false;
    int minorVersion = 1;
    bool closeAfter = false;
    std::string body;
};

// Written by the handler on the server's thread while a connection is served, read afterwards.
std::vector<HandledRequest> handled;

// A deterministic handler: the answer's number and the path's length in the body and in a field
// of its own; every third path length an empty body, every third a body of about 2048 bytes, so
// that the answers without a body and the chunked ones are frequent.
void fuzzHandler(http::ResponseWriter& w, const http::Request& r) {
    HandledRequest record;
    record.head = r.isHead();
    record.minorVersion = r.minorVersion;
    record.closeAfter = r.closeAfter;
    const std::string number = std::to_string(handled.size() + 1);
    w.setHeader("X-Answer", number);
    w.setHeader("Content-Type", "text/plain; charset=utf-8");
    const size_t pathBytes = r.path.size();
    if (pathBytes % 3 != 1) {
        record.body = "answer " + number + " path " + std::to_string(pathBytes) + "\n";
        // 2046 to 2050 bytes: on both sides of the largest body sent with its length.
        if (pathBytes % 3 == 2) record.body.resize(2046 + pathBytes % 5, 'x');
        w.write(record.body);
    }
    handled.push_back(std::move(record));
}

// A deterministic stream of piece lengths derived from the input itself: about 24 pieces, single
// bytes often.
struct Splitter {
    uint64_t state;
    size_t average;
    size_t next(size_t left) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        const size_t n = state % 4 == 0 ? 1 : 1 + (state >> 8) % (2 * average);
        return n < left ? n : left;
    }
};

uint64_t hashOf(std::string_view bytes) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
    return h | 1;
}

// Bytes sent that the server has not read yet.
int unreadBytes(int fd) {
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0) fail("SIOCOUTQ failed", std::strerror(errno));
    return queued;
}

// Reads what the server has sent so far into `answers`; false once it has closed.
bool readAvailable(int fd, std::string& answers) {
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            answers.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n == 0 || errno == ECONNRESET) {
            // The server may be draining what is sent before it closes: end that at once.
            ::shutdown(fd, SHUT_WR);
            return false;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        if (errno != EINTR) fail("receiving failed", std::strerror(errno));
    }
}

// The client: sends `input` in pieces of `split` (whole when split.average is 0), each once the
// server has read the one before; shuts down its sending side; collects the answers until the
// server closes. Sent whole, the answers are read as they come; in pieces, only once the server
// has kept the client waiting a while, or everything is sent, so that the server's answers pile
// up and it must hold them, and the input behind them, until they are taken. A client that
// waits long enough reads, so the two never wait for each other for good.
std::string talk(int fd, std::string_view input, Splitter split) {
    std::string answers;
    size_t sent = 0;
    size_t pieceEnd = 0;
    bool sending = true;
    // Looks at a server that has not read the last piece yet; in pieces, the client reads from
    // the 32nd on. A send that the socket does not take counts as a long wait.
    int waited = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    for (;;) {
        if ((split.average == 0 || !sending || waited >= 32) && !readAvailable(fd, answers)) return answers;
        if (std::chrono::steady_clock::now() > deadline) fail("the server neither answered nor closed");
        if (sending && sent == pieceEnd) {
            if (sent == input.size()) {
                ::shutdown(fd, SHUT_WR);
                sending = false;
                continue;
            }
            if (unreadBytes(fd) != 0) {
                // No event tells that the server has read a piece: look again soon.
                ++waited;
                sched_yield();
                continue;
            }
            waited = 0;
            pieceEnd += split.average == 0 ? input.size() : split.next(input.size() - sent);
        }
        if (sending) {
            const ssize_t n = ::send(fd, input.data() + sent, pieceEnd - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            if (errno == EPIPE || errno == ECONNRESET) {
                sending = false;  // the server has closed; what it answered is still to be read
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                fail("sending failed", std::strerror(errno));
            waited = 32;
        }
        pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
        ::poll(&p, 1, 100);
    }
}

// One connection: the server on this thread, the client on another. The answers, and in
// `requests` what the handler saw.
std::string converse(std::string_view input, Splitter split, std::vector<HandledRequest>& requests) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fail("socketpair failed");
    handled.clear();
    // A send buffer as small as the system allows, so that answers do not all fit at once.
    const int smallest = 1;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest);
    std::string answers;
    std::thread client([&] { answers = talk(fds[1], input, split); });
    http::serveOneConnection(fds[0], fuzzHandler);
    client.join();
    ::close(fds[1]);
    requests = std::move(handled);
    handled.clear();
    return answers;
}

bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if (c <= ' ' || c >= 0x7f || std::strchr("()<>@,;:\\\"/[]?={}", c) != nullptr) return false;
    }
    return true;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// "Sun, 06 Nov 1994 08:49:37 GMT".
bool isHTTPDate(std::string_view d) {
    static const char* const shape = "Aaa, 00 Aaa 0000 00:00:00 GMT";
    if (d.size() != 29) return false;
    for (size_t i = 0; i < 29; ++i) {
        const char s = shape[i];
        const char c = d[i];
        if (s == '0'   ? (c < '0' || c > '9')
            : s == 'A' ? (c < 'A' || c > 'Z')
            : s == 'a' ? (c < 'a' || c > 'z')
                       : c != s)
            return false;
    }
    return std::strstr("Sun Mon Tue Wed Thu Fri Sat", std::string(d.substr(0, 3)).c_str()) != nullptr &&
           std::strstr("Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec",
                       std::string(d.substr(8, 3)).c_str()) != nullptr;
}

struct Field {
    std::string_view name;
    std::string_view value;
};

// Reads the answers one after another and checks each; the answers with their Date values
// replaced, for comparing two conversations.
class AnswerChecker {
public:
    AnswerChecker(std::string_view answers, const std::vector<HandledRequest>& requests)
        : in_(answers), requests_(requests) {}

    std::string run() {
        while (at_ < in_.size()) answer();
        if (answered_ != requests_.size()) {
            fail("a request that reached the handler got no answer", std::to_string(answered_) + " of " +
                                                                         std::to_string(requests_.size()) +
                                                                         " answered\n" + std::string(in_));
        }
        return normalised_;
    }

private:
    // How an answer's body ends.
    enum class End { length, chunked, none, connectionEnd };

    [[noreturn]] void bad(const char* what) {
        fail(what, "at byte " + std::to_string(at_) + " of the answers:\n" + std::string(in_));
    }

    std::string_view line() {
        const size_t end = in_.find("\r\n", at_);
        if (end == std::string_view::npos) bad("an answer's head ends without CRLF");
        const std::string_view text = in_.substr(at_, end - at_);
        if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
            bad("a bare CR, LF or NUL in an answer's head");
        at_ = end + 2;
        return text;
    }

    void answer() {
        const std::string_view status = line();
        if (status.size() < 13 ||
            (status.substr(0, 9) != "HTTP/1.1 " && status.substr(0, 9) != "HTTP/1.0 ") || status[12] != ' ' ||
            status[9] < '1' || status[9] > '5' || status[10] < '0' || status[10] > '9' || status[11] < '0' ||
            status[11] > '9')
            bad("a malformed status line");
        const bool http10 = status[7] == '0';
        const int code = std::atoi(std::string(status.substr(9, 3)).c_str());
        normalised_.append(status).append("\r\n");

        std::vector<Field> fields;
        for (std::string_view l = line(); !l.empty(); l = line()) {
            const size_t colon = l.find(':');
            if (colon == std::string_view::npos || !isToken(l.substr(0, colon)))
                bad("a malformed header field");
            std::string_view value = l.substr(colon + 1);
            if (value.substr(0, 1) != " ") bad("a header field without the blank after its colon");
            value.remove_prefix(1);
            fields.push_back({l.substr(0, colon), value});
            if (equalsNoCase(l.substr(0, colon), "Date")) {
                if (!isHTTPDate(value)) bad("a malformed Date");
                normalised_.append("Date: <date>\r\n");
            } else {
                normalised_.append(l).append("\r\n");
            }
        }
        normalised_.append("\r\n");

        const Field* length = nullptr;
        const Field* coding = nullptr;
        const Field* connection = nullptr;
        const Field* number = nullptr;
        int dates = 0;
        for (const Field& f : fields) {
            const Field** slot = equalsNoCase(f.name, "Content-Length")      ? &length
                                 : equalsNoCase(f.name, "Transfer-Encoding") ? &coding
                                 : equalsNoCase(f.name, "Connection")        ? &connection
                                 : equalsNoCase(f.name, "X-Answer")          ? &number
                                                                             : nullptr;
            if (equalsNoCase(f.name, "Date")) ++dates;
            if (slot == nullptr) continue;
            if (*slot != nullptr) bad("a framing field twice");
            *slot = &f;
        }
        if (dates > 1) bad("two Date fields");
        if (length && coding) bad("both Content-Length and Transfer-Encoding");
        if (coding && coding->value != "chunked") bad("a transfer coding other than chunked");
        if (coding && http10) bad("chunked to HTTP/1.0");
        if (connection && connection->value != "close" && connection->value != "keep-alive")
            bad("a Connection value other than close and keep-alive");
        const bool closes = (connection && connection->value == "close") ||
                            (http10 && !(connection && connection->value == "keep-alive"));

        End end = End::none;
        const size_t bodyStart = at_;
        std::string body;
        if (length) {
            const std::string_view digits = length->value;
            if (digits.empty() || digits.size() > 7 ||
                digits.find_first_not_of("0123456789") != std::string_view::npos)
                bad("a malformed Content-Length");
            const size_t n = static_cast<size_t>(std::atol(std::string(digits).c_str()));
            end = End::length;
            // An answer to HEAD announces the length of the body it does not carry.
            const bool toHead = number && requestFor(*number).head;
            if (!toHead) {
                if (in_.size() - at_ < n) bad("an answer shorter than its Content-Length");
                body.assign(in_.substr(at_, n));
                at_ += n;
            }
        } else if (coding) {
            end = End::chunked;
            readChunks(body);
        } else if (at_ < in_.size() && in_.substr(at_, 7) != "HTTP/1.") {
            end = End::connectionEnd;
            if (!closes) bad("a body ended by the connection's end in an answer that keeps it");
            body.assign(in_.substr(at_));
            at_ = in_.size();
        }
        if ((code < 200 || code == 204 || code == 304) && at_ != bodyStart)
            bad("a body in a bodiless status");
        normalised_.append(in_.substr(bodyStart, at_ - bodyStart));

        if (number) checkHandled(*number, http10, end, length, connection, body);
        if (closes && at_ != in_.size()) bad("an answer after one that closes the connection");
    }

    void readChunks(std::string& body) {
        for (;;) {
            const std::string_view size = line();
            if (size.empty() || size.size() > 8 ||
                size.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
                bad("a malformed chunk size");
            const size_t n = std::strtoul(std::string(size).c_str(), nullptr, 16);
            if (n == 0) break;
            if (in_.size() - at_ < n + 2 || in_.substr(at_ + n, 2) != "\r\n") bad("a truncated chunk");
            body.append(in_.substr(at_, n));
            at_ += n + 2;
        }
        if (!line().empty()) bad("trailer fields after the last chunk");
    }

    const HandledRequest& requestFor(const Field& number) {
        const std::string expected = std::to_string(answered_ + 1);
        if (number.value != expected || answered_ >= requests_.size())
            bad("the handler's answers out of order, repeated, or one too many");
        return requests_[answered_];
    }

    void checkHandled(const Field& number, bool http10, End end, const Field* length, const Field* connection,
                      const std::string& body) {
        const HandledRequest& r = requestFor(number);
        ++answered_;
        if (http10 != (r.minorVersion == 0)) bad("an answer in another version than its request");
        const size_t n = r.body.size();
        if (r.head) {
            if (!body.empty()) bad("a body in the answer to HEAD");
            const bool withLength = n > 0 && n <= 2048;
            if (withLength != (end == End::length) || (end != End::length && end != End::none))
                bad("the answer to HEAD framed unlike GET's");
            if (withLength && length->value != std::to_string(n))
                bad("the answer to HEAD with another length");
        } else {
            if (body != r.body) bad("an answer whose body is not the handler's");
            const End wanted = n <= 2048 ? End::length : http10 ? End::connectionEnd : End::chunked;
            if (end != wanted) bad("a body framed against the length rule");
        }
        if (r.closeAfter && !(connection && connection->value == "close") && !http10)
            bad("an HTTP/1.1 request that closes got an answer without Connection: close");
        if (r.closeAfter && at_ != in_.size()) bad("an answer after the one to a request that closes");
    }

    std::string_view in_;
    const std::vector<HandledRequest>& requests_;
    size_t at_ = 0;
    size_t answered_ = 0;
    std::string normalised_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    std::vector<HandledRequest> wholeRequests;
    const std::string whole = converse(input, Splitter{0, 0}, wholeRequests);
    const std::string wholeSeen = AnswerChecker(whole, wholeRequests).run();

    std::vector<HandledRequest> pieceRequests;
    const size_t average = size / 24 > 0 ? size / 24 : 1;
    const std::string pieces = converse(input, Splitter{hashOf(input), average}, pieceRequests);
    const std::string piecesSeen = AnswerChecker(pieces, pieceRequests).run();

    if (piecesSeen != wholeSeen) {
        fail("the answers differ between the stream sent whole and in pieces",
             wholeSeen + "\n---- in pieces:\n" + piecesSeen);
    }
    return 0;
}
