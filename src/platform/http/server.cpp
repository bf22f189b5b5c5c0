// The HTTP/1.x server: one io_context per worker thread, each with its own listening socket on
// the shared port, and one coroutine per connection.
//
// Memory per connection is kept small: a connection that waits for its next request holds no
// read buffer. Bytes are read into a per-worker scratch buffer and requests are answered from
// there; only bytes that must outlive a suspension (a partial head, the head while a body is
// discarded, input behind an answer that could not be sent at once) are copied to the
// connection's own string, which is released as soon as it is empty again.
#include "platform/http/server.hpp"

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/http/chunked_reader.hpp"
#include "platform/http/request_reader.hpp"
#include "platform/http/router.hpp"

namespace http {
namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr size_t scratchBytes = 64 * 1024;
// Request bodies are never read by the handler. A Content-Length body shorter than this is read
// and dropped so that the connection can go on; a longer one is left unread and the connection is
// closed after the answer. A chunked body is dropped while its data, and apart its framing, stay
// within this many bytes (its reader counts them).
constexpr uint64_t discardLimit = 256 * 1024;
// Closing a connection that may still deliver input: how long and how much to drain after the
// sending side is shut down, so that the peer reads the answer instead of a reset.
constexpr auto lingerTime = std::chrono::milliseconds(500);
constexpr size_t maxLingerBytes = 256 * 1024;
constexpr auto firstAcceptPause = std::chrono::milliseconds(5);
constexpr auto lastAcceptPause = std::chrono::seconds(1);
// Each worker's sockets are used by its own thread alone, so the reactor needs no locks; the
// scheduler keeps its lock because another worker may stop it.
constexpr int workerConcurrency = ASIO_CONCURRENCY_HINT_ID | ASIO_CONCURRENCY_HINT_LOCKING_SCHEDULER;

// The system's description of `err`, first letter in lower case.
std::string reasonText(int err) {
    char buffer[256];
    const char* text = strerror_r(err, buffer, sizeof buffer);
    std::string reason = text ? text : "";
    if (reason.empty() || reason.rfind("Unknown error", 0) == 0) return "errno " + std::to_string(err);
    if (reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
    return reason;
}

void writeStandardError(const std::string& line) {
    const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

struct Server;

// Everything one worker thread owns. The request, the answer and the scratch buffer are shared
// by the worker's connections: each is used only between two suspensions of one connection.
struct Worker {
    explicit Worker(Server& s)
        : server(s), context(workerConcurrency), acceptor(context), scratch(new char[scratchBytes]) {}

    Server& server;
    asio::io_context context;
    tcp::acceptor acceptor;
    std::unique_ptr<char[]> scratch;
    Request request;
    ResponseWriter writer;
    WireAnswer answer;
    char date[29] = {};
    long long dateSecond = -1;

    // The HTTP date text, formatted at most once per second.
    std::string_view currentDate() {
        timespec now{};
        clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (now.tv_sec != dateSecond) {
            dateSecond = now.tv_sec;
            formatHTTPDate(now.tv_sec, date);
        }
        return std::string_view(date, sizeof date);
    }
};

struct Server {
    Handler handler = nullptr;
    std::mutex mutex;
    std::optional<Error> fatal;
    std::vector<std::unique_ptr<Worker>> workers;

    // Records the first fatal error and stops every worker.
    void giveUp(Error error) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!fatal) fatal = std::move(error);
        for (auto& worker : workers) worker->context.stop();
    }
};

// Runs the router and the handler on `request` and frames the answer in the worker.
void answerRequest(Worker& worker, const Request& request, bool forceClose) {
    worker.writer.reset();
    if (routeRequest(request, worker.writer)) worker.server.handler(worker.writer, request);
    frameAnswer(worker.writer, request, forceClose, worker.currentDate(), worker.answer);
}

// Makes the reader start at the beginning of the buffer.
void startOver(Request& request) {
    request.headProgress = 0;
    request.requestLineRead = false;
}

// Reads what is there without waiting. 0 with `ec` clear never happens: the end of the stream
// is reported as asio::error::eof.
size_t readNow(tcp::socket& socket, char* into, size_t room, asio::error_code& ec) {
    return socket.read_some(asio::buffer(into, room), ec);
}

// Sends as much of `buffers` as the socket takes now. Returns false when the peer is gone;
// otherwise the unsent rest (often nothing) is copied to `rest`.
bool sendNow(tcp::socket& socket, std::array<asio::const_buffer, 3> buffers, std::string& rest) {
    size_t left = 0;
    for (const auto& buffer : buffers) left += buffer.size();
    while (left > 0) {
        asio::error_code ec;
        size_t sent = socket.write_some(buffers, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) break;
        if (ec == asio::error::interrupted) continue;
        if (ec) return false;
        left -= sent;
        for (auto& buffer : buffers) {
            const size_t step = std::min(sent, buffer.size());
            buffer += step;
            sent -= step;
        }
    }
    rest.clear();
    for (const auto& buffer : buffers) rest.append(static_cast<const char*>(buffer.data()), buffer.size());
    return true;
}

struct Pending;

// Sends the framed answer of the worker. When the socket does not take it at once, the
// connection's unanswered input is moved out of the shared scratch buffer before waiting.
// False when the peer is gone.
asio::awaitable<bool> sendAnswer(tcp::socket& socket, const WireAnswer& answer, Pending& pending);

// Sends bytes that belong to the connection alone (the reader's rejection answers).
asio::awaitable<bool> sendBytes(tcp::socket& socket, const std::string& bytes) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), asTuple);
    (void)n;
    co_return !ec;
}

// Shuts down the sending side, then reads and drops what the peer still sends, for a bounded
// time and amount, before closing: closing with unread input would send a reset that can
// destroy the answer before the peer has read it.
asio::awaitable<void> closeGracefully(Worker& worker, tcp::socket& socket) {
    asio::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    if (!ec) {
        asio::steady_timer deadline(worker.context, lingerTime);
        size_t drained = 0;
        while (drained < maxLingerBytes) {
            auto outcome =
                co_await (socket.async_wait(tcp::socket::wait_read, asTuple) || deadline.async_wait(asTuple));
            if (outcome.index() != 0 || std::get<0>(std::get<0>(outcome))) break;
            asio::error_code readError;
            const size_t n = readNow(socket, worker.scratch.get(), scratchBytes, readError);
            if (readError == asio::error::would_block || readError == asio::error::try_again) continue;
            if (readError) break;
            drained += n;
        }
    }
    socket.close(ec);
}

// Waits until the socket is readable and appends what it delivers to `kept`. False when the
// peer has ended the connection or it failed.
asio::awaitable<bool> readMore(Worker& worker, tcp::socket& socket, std::string& kept) {
    for (;;) {
        auto [waitError] = co_await socket.async_wait(tcp::socket::wait_read, asTuple);
        if (waitError) co_return false;
        asio::error_code ec;
        const size_t n = readNow(socket, worker.scratch.get(), scratchBytes, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
        if (ec) co_return false;
        kept.append(worker.scratch.get(), n);
        co_return true;
    }
}

enum class BodyOutcome { done, tooLong, malformed, gone };

// Reads and drops the rest of a request body from the socket. `length` counts the bytes still
// to come for a Content-Length body; `chunked` is set for a chunked one. Bytes read behind the
// body are appended to `kept`.
asio::awaitable<BodyOutcome> discardBody(Worker& worker, tcp::socket& socket, uint64_t length,
                                         ChunkedBodyReader* chunked, std::string& kept) {
    for (;;) {
        auto [waitError] = co_await socket.async_wait(tcp::socket::wait_read, asTuple);
        if (waitError) co_return BodyOutcome::gone;
        asio::error_code ec;
        char* scratch = worker.scratch.get();
        const size_t n = readNow(socket, scratch, scratchBytes, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
        if (ec) co_return BodyOutcome::gone;
        if (!chunked) {
            const size_t body = static_cast<size_t>(std::min<uint64_t>(length, n));
            length -= body;
            if (length == 0) {
                kept.append(scratch + body, n - body);
                co_return BodyOutcome::done;
            }
            continue;
        }
        size_t used = 0;
        const auto status = chunked->feed(std::string_view(scratch, n), used);
        if (status == ChunkedBodyReader::Status::malformed) co_return BodyOutcome::malformed;
        if (status == ChunkedBodyReader::Status::overLimit) co_return BodyOutcome::tooLong;
        if (status == ChunkedBodyReader::Status::done) {
            kept.append(scratch + used, n - used);
            co_return BodyOutcome::done;
        }
    }
}

// The bytes of a connection that are not yet answered: a view into the worker's scratch buffer
// or into the connection's own `kept` string.
struct Pending {
    std::string kept;
    std::string_view data;
    bool inKept = false;

    // Makes `data` survive a suspension by moving it into `kept`.
    void keep() {
        if (inKept) {
            kept.erase(0, static_cast<size_t>(data.data() - kept.data()));
        } else {
            kept.assign(data.data(), data.size());
            inKept = true;
        }
        data = kept;
    }
    void consume(size_t n) {
        data.remove_prefix(n);
        if (data.empty()) release();
    }
    void release() {
        data = {};
        inKept = false;
        std::string().swap(kept);
    }
};

asio::awaitable<bool> sendAnswer(tcp::socket& socket, const WireAnswer& answer, Pending& pending) {
    std::string rest;
    const bool alive =
        sendNow(socket,
                {asio::buffer(answer.head), asio::buffer(answer.body.data(), answer.body.size()),
                 asio::buffer(answer.tail.data(), answer.tail.size())},
                rest);
    if (!alive) co_return false;
    if (rest.empty()) co_return true;
    if (!pending.data.empty()) pending.keep();
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(rest), asTuple);
    (void)n;
    co_return !ec;
}

// What the buffered bytes allow for the request at the front of `data`.
enum class Step {
    needMore,  // the head is incomplete
    rejected,  // the reader's answer is in `rejection`
    answered,  // the answer is framed in the worker; `consumed` bytes are done with
    needBody,  // the head is complete and `bodyLeft` body bytes (or chunked data) must be read
};

struct StepResult {
    Step step = Step::needMore;
    size_t consumed = 0;  // head plus the body bytes found in the buffer
    size_t headBytes = 0;
    uint64_t bodyLeft = 0;  // Content-Length bytes not in the buffer
    std::string rejection;
};

// Reads one request from the buffered bytes and, when its body is in the buffer or need not be
// read, answers it.
StepResult takeRequest(Worker& worker, std::string_view data, Request& request, ChunkedBodyReader& chunked) {
    StepResult out;
    ReadResult read = readRequestHead(data, request);
    if (read.status == ReadStatus::needMore) return out;
    if (read.status == ReadStatus::rejected) {
        out.step = Step::rejected;
        out.rejection = std::move(read.answer);
        return out;
    }
    out.headBytes = read.consumed;
    out.consumed = read.consumed;
    const std::string_view after = data.substr(read.consumed);
    bool forceClose = false;
    // A connection that closes after this answer anyway does not read the body.
    if (request.framing == BodyFraming::length && !request.closeAfter) {
        if (request.contentLength >= discardLimit) {
            forceClose = true;
        } else if (request.contentLength <= after.size()) {
            out.consumed += static_cast<size_t>(request.contentLength);
        } else {
            out.step = Step::needBody;
            out.bodyLeft = request.contentLength - after.size();
            return out;
        }
    } else if (request.framing == BodyFraming::chunked && !request.closeAfter) {
        chunked = ChunkedBodyReader(discardLimit);
        size_t used = 0;
        const auto status = chunked.feed(after, used);
        if (status == ChunkedBodyReader::Status::malformed ||
            status == ChunkedBodyReader::Status::overLimit) {
            forceClose = true;
        } else if (status == ChunkedBodyReader::Status::done) {
            out.consumed += used;
        } else {
            out.step = Step::needBody;
            return out;
        }
    }
    answerRequest(worker, request, forceClose);
    out.step = Step::answered;
    return out;
}

asio::awaitable<void> serveConnection(Worker& worker, tcp::socket socket) {
    Pending pending;
    ChunkedBodyReader chunked;
    // A head that arrives in pieces is read into a request of the connection's own, so that the
    // reader can go on where it stopped; its views are only trusted while the bytes stay put.
    std::unique_ptr<Request> partial;
    const char* partialBase = nullptr;
    for (;;) {
        if (pending.data.empty()) {
            auto [waitError] = co_await socket.async_wait(tcp::socket::wait_read, asTuple);
            if (waitError) break;
            asio::error_code ec;
            const size_t n = readNow(socket, worker.scratch.get(), scratchBytes, ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
            if (ec) break;
            pending.data = std::string_view(worker.scratch.get(), n);
            pending.inKept = false;
        }
        Request* request = &worker.request;
        if (partial) {
            request = partial.get();
            if (pending.data.data() != partialBase) startOver(*request);
        } else {
            startOver(worker.request);
        }
        StepResult result = takeRequest(worker, pending.data, *request, chunked);
        const bool isChunked = request->framing == BodyFraming::chunked;
        if (result.step == Step::needMore) {
            if (!partial) partial = std::make_unique<Request>();
            partialBase = pending.data.data();
            pending.keep();
            if (!co_await readMore(worker, socket, pending.kept)) break;
            pending.data = pending.kept;
            continue;
        }
        partial.reset();
        if (result.step == Step::rejected) {
            pending.release();
            if (co_await sendBytes(socket, result.rejection)) co_await closeGracefully(worker, socket);
            co_return;
        }
        if (result.step == Step::needBody) {
            // Keep the head alone; what follows the body is appended behind it.
            pending.keep();
            pending.kept.resize(result.headBytes);
            const BodyOutcome body = co_await discardBody(worker, socket, result.bodyLeft,
                                                          isChunked ? &chunked : nullptr, pending.kept);
            if (body == BodyOutcome::gone) break;
            pending.data = pending.kept;
            // The worker's request may describe another connection's request by now.
            startOver(worker.request);
            ReadResult again = readRequestHead(pending.data, worker.request);
            if (again.status != ReadStatus::complete) break;
            answerRequest(worker, worker.request, body != BodyOutcome::done);
            result.consumed = again.consumed;
        }
        pending.consume(result.consumed);
        const bool close = worker.answer.close;
        if (close) pending.release();
        if (!co_await sendAnswer(socket, worker.answer, pending)) break;
        if (close) {
            co_await closeGracefully(worker, socket);
            co_return;
        }
    }
    asio::error_code ignored;
    socket.close(ignored);
}

bool temporaryAcceptError(const asio::error_code& ec) {
    const int value = ec.value();
    return value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM;
}

bool harmlessAcceptError(const asio::error_code& ec) {
    const int value = ec.value();
    return value == ECONNABORTED || value == EPROTO || value == EPERM || value == EINTR || value == EAGAIN ||
           value == ENETDOWN || value == ENOPROTOOPT || value == EHOSTDOWN || value == ENONET ||
           value == EHOSTUNREACH || value == EOPNOTSUPP || value == ENETUNREACH || value == ETIMEDOUT ||
           value == ECONNRESET;
}

asio::awaitable<void> acceptConnections(Worker& worker) {
    auto pause = std::chrono::milliseconds(0);
    asio::steady_timer timer(worker.context);
    for (;;) {
        auto [ec, socket] = co_await worker.acceptor.async_accept(asTuple);
        if (ec) {
            if (temporaryAcceptError(ec)) {
                pause = pause.count() == 0 ? firstAcceptPause
                                           : std::min<std::chrono::milliseconds>(pause * 2, lastAcceptPause);
                writeStandardError("http: accept error: " + reasonText(ec.value()) + "; retrying in " +
                                   std::to_string(pause.count()) + "ms\n");
                timer.expires_after(pause);
                co_await timer.async_wait(asTuple);
                continue;
            }
            if (harmlessAcceptError(ec)) continue;
            worker.server.giveUp(Error{reasonText(ec.value())});
            co_return;
        }
        pause = std::chrono::milliseconds(0);
        asio::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        socket.non_blocking(true, ignored);
        asio::co_spawn(worker.context, serveConnection(worker, std::move(socket)), asio::detached);
    }
}

// A socket bound to every local address at `port`, listening when `listen` is set. Returns -1
// and sets `err` on failure.
int openSocket(int family, uint16_t port, bool reusePort, bool listen, int& err) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        err = errno;
        return -1;
    }
    const int on = 1;
    const int off = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (reusePort) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    int result;
    if (family == AF_INET6) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(port);
        result = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(port);
        result = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    if (result == 0 && listen) result = ::listen(fd, 65535);
    if (result != 0) {
        err = errno;
        ::close(fd);
        return -1;
    }
    return fd;
}

uint16_t boundPort(int fd) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

int workerCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return std::max(1, CPU_COUNT(&set));
}

}  // namespace

Error serve(int64_t port, Handler handler) {
    if (port < 0 || port > 65535) return Error{reasonText(EINVAL)};
    // The port must be free: the listening sockets share it among themselves, and a probe without
    // SO_REUSEPORT keeps them from joining another process's sockets. With port 0 the probe also
    // picks the port that all workers then use.
    int family = AF_INET6;
    int err = 0;
    int probe = openSocket(family, static_cast<uint16_t>(port), false, false, err);
    if (probe < 0 && (err == EAFNOSUPPORT || err == EADDRNOTAVAIL || err == EPROTONOSUPPORT)) {
        family = AF_INET;
        probe = openSocket(family, static_cast<uint16_t>(port), false, false, err);
    }
    if (probe < 0) return Error{reasonText(err)};
    const uint16_t chosen = boundPort(probe);
    ::close(probe);

    Server server;
    server.handler = handler;
    const int count = workerCount();
    for (int i = 0; i < count; ++i) {
        auto worker = std::make_unique<Worker>(server);
        const int fd = openSocket(family, chosen, true, true, err);
        if (fd < 0) return Error{reasonText(err)};
        asio::error_code ec;
        worker->acceptor.assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
        if (ec) {
            ::close(fd);
            return Error{reasonText(ec.value())};
        }
        server.workers.push_back(std::move(worker));
    }
    for (auto& worker : server.workers) {
        asio::co_spawn(worker->context, acceptConnections(*worker), asio::detached);
    }
    std::vector<std::thread> threads;
    threads.reserve(server.workers.size());
    for (auto& worker : server.workers) {
        Worker* w = worker.get();
        threads.emplace_back([w] { w->context.run(); });
    }
    for (auto& thread : threads) thread.join();
    std::lock_guard<std::mutex> lock(server.mutex);
    return server.fatal.value_or(Error{"the server stopped"});
}

}  // namespace http
