/*
 * Serves a small set of fixed paths over HTTP on a port and thread of its own. start() opens the
 * socket and hands it to a thread in run(), which polls a wake descriptor, the listening socket
 * and up to sideConnections clients. For each ready client serveEvents() sends or receives, and
 * answerInput() parses the heads received and sends what answerSideRequest() builds. The
 * connections belong to that thread alone; stop() reaches it only through the wake descriptor and
 * then joins it. Route functions run on this thread, so a slow one holds up every other client.
 */
#include "platform/metrics/listener.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <new>
#include <system_error>

#include "platform/http/request_reader.hpp"
#include "platform/http/response.hpp"

namespace metrics {
namespace {

using Clock = std::chrono::steady_clock;

// One connection of the listener: what came in and has not been answered, what is to go out.
struct SideConnection {
    // Closed by run(), not by a destructor; -1 marks an entry that run() is about to erase.
    int fd = -1;
    std::string input;
    std::string output;
    // Bytes of `output` already handed to the socket; sent < output.size() means an answer is
    // still pending.
    size_t sent = 0;
    Clock::time_point deadline;
    bool closeAfterSend = false;
};

// Asks the socket itself, since binding to port 0 lets the kernel choose one. Gives 0 when the
// socket cannot tell.
uint16_t boundPort(int fd) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

void appendNumber(std::string& out, uint64_t value) { out.append(std::to_string(value)); }

std::string currentDate() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return http::formatHTTPDate(now.tv_sec);
}

// Answers what the connection's input holds, as long as its answers go out at once. Sets
// closeAfterSend once nothing more is to be read from it.
void answerInput(const std::vector<SideRoute>& routes, SideConnection& c, Clock::time_point deadline) {
    // Pipelined requests are answered in turn, but none is parsed while an earlier answer is still
    // going out, so at most one answer is held in memory.
    while (c.output.size() == c.sent && !c.closeAfterSend && !c.input.empty()) {
        http::Request request;
        const http::ReadResult read = http::readRequestHead(c.input, request);
        if (read.status == http::ReadStatus::needMore) {
            // An unfinished head may wait for more bytes only below the limit; at the limit it
            // gets a 431 and the connection ends.
            if (c.input.size() < sideHeadBytes) return;
            c.output = http::rejectionAnswer(431);
            c.closeAfterSend = true;
        } else if (read.status == http::ReadStatus::rejected) {
            c.output = read.answer;
            c.closeAfterSend = true;
        } else {
            // A body is never read here: the connection ends after the answer instead.
            const bool close = request.closeAfter || request.framing != http::BodyFraming::none;
            c.output = answerSideRequest(routes, request, close, currentDate());
            // Drops just the head that was answered; what follows it is the start of the next
            // request.
            c.input.erase(0, read.consumed);
            c.closeAfterSend = close;
        }
        c.sent = 0;
        c.deadline = deadline;
        while (c.sent < c.output.size()) {
            const ssize_t n =
                ::send(c.fd, c.output.data() + c.sent, c.output.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            // A full socket buffer and an error both end the loop here. The rest stays in
            // `output`, and run() then polls for POLLOUT, where serveEvents() tells the two apart.
            if (n <= 0) break;
            c.sent += static_cast<size_t>(n);
        }
        if (c.sent < c.output.size()) return;
        c.output.clear();
        c.sent = 0;
    }
}

// What the poll found on a connection: sends what is due, reads what came and answers it. True
// when the connection is to be closed.
bool serveEvents(const std::vector<SideRoute>& routes, std::chrono::milliseconds timeout, SideConnection& c,
                 short events, char* chunk, size_t size, Clock::time_point now) {
    bool done = false;
    if (events & POLLOUT) {
        const ssize_t n =
            ::send(c.fd, c.output.data() + c.sent, c.output.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) c.sent += static_cast<size_t>(n);
        // Any other error means the answer can no longer be delivered.
        if (n < 0 && errno != EAGAIN && errno != EINTR) done = true;
        if (!done && c.sent == c.output.size()) {
            c.output.clear();
            c.sent = 0;
            if (c.closeAfterSend) {
                done = true;
            } else {
                c.deadline = now + timeout;
                // Requests received along with the last one already sit in `input`, where poll()
                // cannot see them, so they have to be answered now.
                answerInput(routes, c, now + timeout);
            }
        }
    } else if (events & POLLIN) {
        // Never more than one byte past the limit, and never zero, which would make recv() return
        // 0 and look like the client's end. The min() keeps the unsigned subtraction from
        // wrapping.
        const size_t room = sideHeadBytes + 1 - std::min(c.input.size(), sideHeadBytes);
        const ssize_t n = ::recv(c.fd, chunk, std::min(room, size), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            done = true;
        } else if (n > 0) {
            // Later pieces do not move the deadline, so a head sent byte by byte still has to be
            // complete within one timeout.
            if (c.input.empty()) c.deadline = now + timeout;  // a head has begun
            c.input.append(chunk, static_cast<size_t>(n));
            answerInput(routes, c, now + timeout);
        }
    } else if (events & (POLLERR | POLLHUP | POLLNVAL)) {
        // Reached only when neither reading nor writing was reported; a client that hung up after
        // sending is read first.
        done = true;
    }
    return done;
}

}  // namespace

std::string answerSideRequest(const std::vector<SideRoute>& routes, const http::Request& request, bool close,
                              std::string_view date) {
    SideAnswer answer;
    const bool head = request.method == "HEAD";
    const auto route = std::find_if(routes.begin(), routes.end(),
                                    [&](const SideRoute& r) { return r.path == request.path; });
    // An unknown path and a method other than GET or HEAD get the same 404.
    if ((request.method != "GET" && !head) || route == routes.end()) {
        answer.status = 404;
        answer.body = "404 page not found\n";
    } else {
        answer = route->answer();
    }
    std::string out = "HTTP/1.1 ";
    appendNumber(out, static_cast<uint64_t>(answer.status));
    out.push_back(' ');
    out.append(http::reasonPhrase(answer.status));
    out.append("\r\nContent-Type: ");
    out.append(answer.contentType);
    out.append("\r\nContent-Length: ");
    // For HEAD too this is the length of the body a GET would get, though the body itself is left
    // out.
    appendNumber(out, answer.body.size());
    out.append("\r\nDate: ");
    out.append(date);
    if (close) {
        out.append("\r\nConnection: close");
    } else if (request.minorVersion == 0) {
        out.append("\r\nConnection: keep-alive");
    }
    out.append("\r\n\r\n");
    if (!head) out.append(answer.body);
    return out;
}

// Both lists have their room from the start, so that taking a connection never needs memory on
// the thread; reading and answering do, and a connection that finds none is closed.
struct MetricsListener::Room {
    std::vector<SideConnection> connections;
    std::vector<pollfd> polled;
};

Result<std::unique_ptr<MetricsListener>> MetricsListener::start(const ListenAddress& address,
                                                                std::vector<SideRoute> routes,
                                                                std::chrono::milliseconds timeout) {
    using Failure = Result<std::unique_ptr<MetricsListener>>;
    const auto failure = [&address](const char* operation, int err) {
        return Failure::failure(
            Error{"listen tcp " + address.text + ": " + operation + ": " + systemReason(err)});
    };
    const int family = address.address.ss_family;
    // Non-blocking, so that the accept loop in run() ends with EAGAIN once the queue is empty
    // instead of hanging the thread.
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return failure("socket", errno);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (family == AF_INET6) {
        const int off = 0;  // [::] takes IPv4 clients too
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address.address), address.size) != 0) {
        // Saved first, because close() may overwrite errno.
        const int err = errno;
        ::close(fd);
        return failure("bind", err);
    }
    if (::listen(fd, 64) != 0) {
        const int err = errno;
        ::close(fd);
        return failure("listen", err);
    }
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        const int err = errno;
        ::close(fd);
        return failure("eventfd", err);
    }
    // From here on the listener owns both descriptors and its destructor closes them, on the
    // failure path below as well.
    std::unique_ptr<MetricsListener> listener(
        new MetricsListener(fd, wake, boundPort(fd), std::move(routes), timeout));
    auto room = std::make_unique<Room>();
    room->connections.reserve(sideConnections);
    // Two more than the connections, for the wake descriptor and the listening socket.
    room->polled.reserve(sideConnections + 2);
    try {
        // The thread owns the room, while the listener is only borrowed: it must outlive the
        // thread, which the join in stop() ensures.
        listener->thread_ = std::thread([l = listener.get(), room = std::move(room)] { l->run(*room); });
    } catch (const std::system_error& e) {
        return failure("thread", e.code().value());
    }
    return Failure::success(std::move(listener));
}

MetricsListener::MetricsListener(int listenFd, int wakeFd, uint16_t port, std::vector<SideRoute> routes,
                                 std::chrono::milliseconds timeout)
    : listenFd_(listenFd), wakeFd_(wakeFd), port_(port), routes_(std::move(routes)), timeout_(timeout) {}

MetricsListener::~MetricsListener() {
    // Comes first because the thread polls wakeFd_ until it has been joined.
    stop();
    ::close(wakeFd_);
}

// Ends the thread, then closes the listening socket; in the other order the thread could poll a
// descriptor number already given to something else. A second call finds nothing to join and
// listenFd_ at -1, and does nothing.
void MetricsListener::stop() {
    if (thread_.joinable()) {
        const uint64_t one = 1;
        const ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
        (void)ignored;
        thread_.join();
    }
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
}

void MetricsListener::run(Room& room) {
    std::vector<SideConnection>& connections = room.connections;
    std::vector<pollfd>& polled = room.polled;
    char chunk[4096];
    // Out of descriptors or memory, accepting pauses for a moment rather than spinning.
    Clock::time_point acceptPausedUntil{};
    for (;;) {
        Clock::time_point now = Clock::now();
        const bool accepting = connections.size() < sideConnections && now >= acceptPausedUntil;
        polled.clear();
        polled.push_back({wakeFd_, POLLIN, 0});
        // Keeps its slot even while not accepting, so that connection i is always at polled[i +
        // 2]. Asking for no events stops waiting clients from waking the poll over and over.
        polled.push_back({listenFd_, static_cast<short>(accepting ? POLLIN : 0), 0});
        Clock::time_point first = now + timeout_;
        if (now < acceptPausedUntil) first = acceptPausedUntil;
        for (const SideConnection& c : connections) {
            const bool sending = c.sent < c.output.size();
            polled.push_back({c.fd, static_cast<short>(sending ? POLLOUT : POLLIN), 0});
            first = std::min(first, c.deadline);
        }
        // The cast cuts off fractions, so one is added: 2.7 ms become 3, not 2, and the poll does
        // not return just before the deadline. For a deadline already past, the max() below keeps
        // a negative number from meaning "wait forever".
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(first - now).count() + 1;
        const int ready = ::poll(polled.data(), polled.size(), static_cast<int>(std::max<int64_t>(wait, 0)));
        // An interrupted poll goes on with no events set, so the round only checks deadlines.
        if (ready < 0 && errno != EINTR) break;
        // Stopping takes precedence: answers still pending are cut off, not finished.
        if (polled[0].revents != 0) break;
        now = Clock::now();
        for (size_t i = 0; i < connections.size(); ++i) {
            SideConnection& c = connections[i];
            const short events = polled[i + 2].revents;
            bool done = false;
            try {
                done = serveEvents(routes_, timeout_, c, events, chunk, sizeof chunk, now);
            } catch (const std::bad_alloc&) {
                done = true;
            }
            // Catches an answer that answerInput() sent whole at once; serveEvents() reports only
            // a last answer finished by a later send.
            if (!done && c.closeAfterSend && c.sent == c.output.size()) done = true;
            // A partial send does not extend the deadline, so a client that reads slowly has one
            // timeout for the whole answer.
            if (!done && now >= c.deadline) done = true;
            if (done) {
                ::close(c.fd);
                c.fd = -1;
            }
        }
        // Done after the loop, since erasing inside it would shift the connections against their
        // poll entries, and before accepting, so that freed places can be used at once.
        std::erase_if(connections, [](const SideConnection& c) { return c.fd < 0; });
        if (polled[1].revents & POLLIN) {
            // The bound also keeps push_back() within the reserved room; an allocation failing
            // here, outside the try, would end the program.
            while (connections.size() < sideConnections) {
                const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) {
                    // Other failures, such as EAGAIN on an empty queue, just end this round
                    // without a pause.
                    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                        acceptPausedUntil = now + std::chrono::milliseconds(100);
                    break;
                }
                SideConnection c;
                c.fd = fd;
                c.deadline = now + timeout_;
                connections.push_back(std::move(c));
            }
        }
    }
    for (const SideConnection& c : connections) ::close(c.fd);
}

}  // namespace metrics
