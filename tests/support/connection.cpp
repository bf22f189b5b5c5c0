/*
 * Opens TCP connections to loopback ports and turns the bytes that come back into parsed HTTP
 * answers. Reads all go through fill, which appends to one buffer and marks the end of the stream.
 * readAnswer parses the front of that buffer and removes what it used, while readToEnd hands out
 * the whole of it. Each time limit becomes one fixed deadline at the start of a call, so repeated
 * polls share it instead of starting it anew.
 */
#include "support/connection.hpp"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <thread>

namespace {

// Folds only A to Z, by hand, so the result does not depend on the locale as tolower would.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}
}  // namespace

void ignoreSIGPIPE() {
    // A static's initializer runs once even when several threads arrive together, so later calls
    // leave the disposition alone.
    static const bool done = [] {
        signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)done;
}

int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast drops fractions: with 0.4 ms left this gives 0, and poll checks without waiting. A
    // negative value must not get out, because poll takes it as a wait without end.
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

sockaddr_in loopbackAddress(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

int bindLoopback(int& port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address = loopbackAddress(0);
    socklen_t size = sizeof address;
    // Binding to port 0 makes the kernel choose a port; getsockname then overwrites address with
    // the one chosen.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

int freeLoopbackPort() {
    int port = 0;
    const int fd = bindLoopback(port);
    if (fd < 0) return 0;
    ::close(fd);
    return port;
}

void closeSocket(int fd, bool reset) {
    if (reset) {
        const linger abort{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    ::close(fd);
}

std::optional<std::string> Answer::field(std::string_view name) const {
    for (const auto& [n, v] : fields) {
        if (equalsIgnoreCase(n, name)) return v;
    }
    return std::nullopt;
}

std::vector<std::string> Answer::names() const {
    std::vector<std::string> out;
    for (const auto& entry : fields) out.push_back(lower(entry.first));
    return out;
}

std::optional<Answer> parseAnswer(std::string_view bytes, bool head, bool ended, size_t& used) {
    const size_t end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    Answer answer;
    // Keeps the line end of the last field, so each line in headText has its own and the searches
    // below always find one. For "HTTP/1.1 200 OK\r\nA: b\r\n\r\n", end is 21 and headText is the
    // first 23 bytes.
    std::string_view headText = bytes.substr(0, end + 2);
    size_t lineEnd = headText.find("\r\n");
    answer.statusLine = std::string(headText.substr(0, lineEnd));
    headText.remove_prefix(lineEnd + 2);
    while (!headText.empty()) {
        lineEnd = headText.find("\r\n");
        const std::string_view line = headText.substr(0, lineEnd);
        headText.remove_prefix(lineEnd + 2);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            answer.fields.emplace_back(std::string(line), "");
        } else {
            answer.fields.emplace_back(std::string(line.substr(0, colon)),
                                       std::string(trim(line.substr(colon + 1))));
        }
    }
    size_t pos = end + 4;
    const std::string_view status = std::string_view(answer.statusLine).substr(9, 3);
    // Must be settled before the lengths are looked at: an answer to HEAD may announce a
    // Content-Length whose body is never sent, and waiting for it would use up the limit.
    const bool noBody = head || status == "204" || status == "304" || status.substr(0, 1) == "1";
    if (noBody) {
        used = pos;
        return answer;
    }
    const auto encoding = answer.field("Transfer-Encoding");
    const auto length = answer.field("Content-Length");
    // Chunked wins over a Content-Length. With "5\r\nhello\r\n0\r\n\r\n" at pos 0, the size line
    // ends at 1, the data starts at 3 and the next size line at 10; the zero chunk then moves pos
    // to 13 and the empty line to 15. strtoul stops at the first character that is no hex digit,
    // so a chunk extension after ";" is ignored.
    if (encoding && lower(*encoding) == "chunked") {
        answer.chunked = true;
        for (;;) {
            const size_t sizeEnd = bytes.find("\r\n", pos);
            if (sizeEnd == std::string_view::npos) return std::nullopt;
            const size_t size =
                std::strtoul(std::string(bytes.substr(pos, sizeEnd - pos)).c_str(), nullptr, 16);
            pos = sizeEnd + 2;
            if (size == 0) {
                // No trailer fields from this server: the empty line follows.
                if (bytes.size() < pos + 2) return std::nullopt;
                pos += 2;
                break;
            }
            if (bytes.size() < pos + size + 2) return std::nullopt;
            answer.body.append(bytes.substr(pos, size));
            pos += size + 2;
        }
        used = pos;
        return answer;
    }
    if (length) {
        const size_t size = std::strtoul(length->c_str(), nullptr, 10);
        if (bytes.size() < pos + size) return std::nullopt;
        answer.body = std::string(bytes.substr(pos, size));
        used = pos + size;
        return answer;
    }
    // With neither chunks nor a length, only the end of the connection shows that the body is
    // whole; it then takes all the remaining bytes.
    if (!ended) return std::nullopt;
    answer.closeDelimited = true;
    answer.body = std::string(bytes.substr(pos));
    used = bytes.size();
    return answer;
}

Connection::Connection(int port, ConnectOptions options) {
    ignoreSIGPIPE();
    fd_ = socket(options.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    // Has to come before connect, since the window scaling that depends on the buffer size is
    // agreed in the handshake.
    if (options.receiveBuffer > 0)
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &options.receiveBuffer, sizeof options.receiveBuffer);
    int connected = -1;
    if (options.ipv6) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        address.sin6_port = htons(static_cast<uint16_t>(port));
        connected = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
        const sockaddr_in address = loopbackAddress(port);
        connected = connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    if (connected != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    const int on = 1;
    // Sends small pieces at once, so a request that a test splits is not held back to be merged.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

Connection::~Connection() { close(); }

// Leaves -1 behind, so the destructor of the moved-from object does not close the descriptor now
// owned here.
Connection::Connection(Connection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)), ended_(other.ended_) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        buffer_ = std::move(other.buffer_);
        ended_ = other.ended_;
    }
    return *this;
}

// A second call does nothing. The buffer and the end mark stay, so received() still gives what had
// arrived before closing.
void Connection::close(bool reset) {
    if (fd_ < 0) return;
    closeSocket(fd_, reset);
    fd_ = -1;
}

bool Connection::send(std::string_view bytes) {
    if (fd_ < 0) return false;
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

size_t Connection::sendSome(std::string_view bytes) {
    if (fd_ < 0) return 0;
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

void Connection::finishSending() { shutdown(fd_, SHUT_WR); }

// Makes one successful recv at most, so a call adds no more than 64 KiB even when `most` is
// SIZE_MAX. A return of 0 means either that time ran out or that the stream ended; callers tell
// them apart by ended_, which a receive error such as a reset sets too.
size_t Connection::fill(size_t most, std::chrono::steady_clock::time_point deadline) {
    if (ended_ || fd_ < 0) return 0;
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        const int ready = poll(&p, 1, millisecondsUntil(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return 0;
        char chunk[65536];
        const ssize_t n = recv(fd_, chunk, std::min(sizeof chunk, most), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ended_ = true;
            return 0;
        }
        buffer_.append(chunk, static_cast<size_t>(n));
        return static_cast<size_t>(n);
    }
}

size_t Connection::readSome(size_t most, std::chrono::milliseconds limit) {
    return fill(most, std::chrono::steady_clock::now() + limit);
}

std::optional<Answer> Connection::readAnswer(bool head, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        size_t used = 0;
        // Parsing comes before reading, so an answer already buffered behind the previous one is
        // returned without waiting on the socket. An incomplete one is parsed again from its start
        // after each fill.
        if (auto answer = parseAnswer(buffer_, head, ended_, used)) {
            buffer_.erase(0, used);
            return answer;
        }
        if (fill(SIZE_MAX, deadline) == 0) {
            if (ended_) {
                // The stream ended during this fill, so the same bytes may now form a whole
                // answer: a body without a length is complete only at this point.
                if (auto answer = parseAnswer(buffer_, head, true, used)) {
                    buffer_.erase(0, used);
                    return answer;
                }
            }
            return std::nullopt;
        }
    }
}

std::string Connection::readToEnd(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (fill(SIZE_MAX, deadline) > 0) {}
    std::string out;
    out.swap(buffer_);
    return out;
}

bool Connection::endsWithoutData(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (fill(SIZE_MAX, deadline) > 0) {}
    // Bytes buffered before this call count as well: an answer not yet taken makes the result
    // false.
    return ended_ && buffer_.empty();
}

Connection connectWhenListening(int port, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Each try uses a new socket, and the deadline is checked after it, so even a limit of 0
        // makes one attempt. On timeout the last, unconnected object is returned.
        Connection connection(port);
        if (connection.connected() || std::chrono::steady_clock::now() >= deadline) return connection;
        std::this_thread::sleep_for(2ms);
    }
}

std::string exchange(int port, std::string_view request, std::chrono::milliseconds limit) {
    Connection connection(port);
    if (!connection.connected()) return {};
    connection.send(request);
    return connection.readToEnd(limit);
}
