// The HTTP/1.x server: one io_context per worker thread, each with its own listening socket on
// the shared port (or its own descriptor of each socket handed over).
//
// Memory per connection is kept small: a connection that waits for its next request holds no
// read buffer and no coroutine, only its connection object and a pending read whose completion
// answers what came. Bytes are read into a per-worker scratch buffer and requests are answered
// from there, directly in that completion while each answer goes out at once. Whatever has to
// wait (the rest of a head, a body to drop, an answer the client does not take at once, a close)
// goes on in a coroutine that lasts until the connection is idle again; only bytes that must
// outlive a suspension (a partial head, the head while a body is discarded, input behind an
// answer that could not be sent at once) are copied into the connection, which lets them go as
// soon as it is done with them.
//
// Nothing one client does may stop the service for others: each worker keeps its connections
// in lists by phase, so that heads that take too long and answers that are not taken are found
// at the lists' fronts and closed, and so are the longest-idle connections when descriptors run
// short; what connections hold for unfinished heads and unsent answers stays within a budget.
// The same lists let a stop finish the work in hand: connections that wait for a request are
// closed once the others are done.
#include "platform/http/server.hpp"

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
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

#include "platform/error.hpp"
#include "platform/http/connection.hpp"
#include "platform/http/limits.hpp"
#include "platform/http/request_reader.hpp"
#include "platform/http/router.hpp"
#include "platform/threads.hpp"

namespace http {
namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr size_t scratchBytes = 64 * 1024;
// The queue of connections the kernel completes before the worker accepts them: as long as it
// allows (the kernel caps it at net.core.somaxconn), so a burst of new clients waits instead of
// being refused.
constexpr int listenBacklog = 65535;
// Closing a connection that may still deliver input: how long and how much to drain after the
// sending side is shut down, so that the peer reads the answer instead of a reset.
constexpr auto lingerTime = std::chrono::milliseconds(500);
constexpr size_t maxLingerBytes = 256 * 1024;
constexpr auto firstAcceptPause = std::chrono::milliseconds(5);
constexpr auto lastAcceptPause = std::chrono::seconds(1);
// How often a worker looks for expired heads and answers.
constexpr auto sweepInterval = std::chrono::milliseconds(250);
// An idle connection this young is never closed to make room: it may not have been read yet.
constexpr auto idleGrace = std::chrono::milliseconds(100);
// A stop closes a connection that waits for a request once it has waited this long (and every
// other connection is done): a client that is about to send on it has most likely sent by then,
// and gets its answer with Connection: close. Long enough for a client that the system keeps
// waiting for a while, short enough not to hold up a restart.
constexpr auto stopIdleGrace = std::chrono::milliseconds(500);
// How often a stopping worker looks whether its connections are done.
constexpr auto stopPollInterval = std::chrono::milliseconds(10);
// Expired connections closed at a time before the worker serves others.
constexpr size_t expiredBatch = 32;
// Idle connections closed at once when accepting fails for lack of descriptors.
constexpr size_t evictedOnShortage = 16;
// Allocations from this size on are mapped on their own (see serve).
constexpr size_t mmapThreshold = 256 * 1024;
// A buffer kept from one request to the next is let go above this size.
constexpr size_t keptBufferBytes = 1 << 20;
// Each worker's sockets are used by its own thread alone, so the reactor needs no locks; the
// scheduler keeps its lock because another worker may stop it.
constexpr int workerConcurrency = ASIO_CONCURRENCY_HINT_ID | ASIO_CONCURRENCY_HINT_LOCKING_SCHEDULER;

void writeStandardError(const std::string& line) {
    const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

struct Server;
struct Worker;

// A connection's socket. Its executor is the worker's own context, so that a completion runs
// directly where the reactor reports it (see waitForRequest).
using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;

// A connection with its socket, as a worker serves it.
struct Session : Connection {
    Session(Worker& w, Socket s);
    ~Session();

    Worker& worker;
    Socket socket;
    // Closed by the worker (expired, or idle when descriptors ran short): its serving ends.
    bool closed = false;
    // To be closed after its next answer (the answer says so).
    bool closeAfterAnswer = false;
    // The first byte of a request that was already there when the wait for it began, and
    // whether the last read of that wait went here rather than into the scratch buffer.
    bool readIntoOwnByte = false;
    char ownByte = 0;
};

// Everything one worker thread owns. The request, the answer and the scratch buffer are shared
// by the worker's connections: each is used only between two suspensions of one connection.
struct Worker {
    explicit Worker(Server& s) : server(s), context(workerConcurrency), scratch(new char[scratchBytes]) {}

    Server& server;
    // Before the context: sessions that a stop's deadline leaves behind leave the lists when the
    // context is destroyed.
    ConnectionLists connections;
    // A wait for a request is being started (see FirstBytes).
    bool startingWait = false;
    // A stop has begun: nothing more is accepted and every answer closes its connection.
    bool stopping = false;
    // While stopping: the worker's connections that are not idle, as it last counted them (1
    // until it has counted), for the other workers to see.
    std::atomic<size_t> busy{1};
    asio::io_context context;
    std::vector<tcp::acceptor> acceptors;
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

    void enter(Session& session, Phase phase) { connections.enter(session, phase, Clock::now()); }
};

struct Server {
    Handler handler = nullptr;
    ServerLimits limits;
    std::unique_ptr<MemoryBudget> budget;
    // Open connections of all workers, and how many may be open before idle ones are closed
    // for new ones (SIZE_MAX: no limit).
    std::atomic<size_t> openConnections{0};
    size_t connectionCeiling = SIZE_MAX;
    std::mutex mutex;
    std::optional<Error> fatal;
    bool stopAsked = false;
    std::vector<std::unique_ptr<Worker>> workers;

    // Records the first fatal error and stops every worker.
    void giveUp(Error error) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!fatal) fatal = std::move(error);
        for (auto& worker : workers) worker->context.stop();
    }
};

Session::Session(Worker& w, Socket s) : Connection(*w.server.budget), worker(w), socket(std::move(s)) {
    worker.connections.add(*this, Clock::now());
    worker.server.openConnections.fetch_add(1, std::memory_order_relaxed);
}

Session::~Session() {
    worker.connections.remove(*this);
    worker.server.openConnections.fetch_sub(1, std::memory_order_relaxed);
    asio::error_code ignored;
    socket.close(ignored);
}

// Closes a connection from outside its coroutine, which wakes up and ends. The descriptor is
// free at once.
void closeSession(Session& session) {
    session.closed = true;
    session.worker.enter(session, Phase::closing);
    asio::error_code ignored;
    session.socket.close(ignored);
}

// Closes up to `count` of the worker's longest-idle connections; how many were closed. One
// idle for less than idleGrace may not have been read yet (its request may be on its way in),
// and is left alone.
size_t closeIdle(Worker& worker, size_t count) {
    size_t closed = 0;
    ConnectionList& idle = worker.connections.of(Phase::idle);
    const Clock::time_point now = Clock::now();
    while (closed < count && idle.front() != nullptr && now - idle.front()->since() >= idleGrace) {
        closeSession(static_cast<Session&>(*idle.front()));
        ++closed;
    }
    return closed;
}

// Closes up to `most` of the connections at the front of `phase`'s list that have been in it
// for `limit`; how many it closed.
size_t closeExpired(Worker& worker, Phase phase, std::chrono::seconds limit, Clock::time_point now,
                    size_t most) {
    ConnectionList& list = worker.connections.of(phase);
    size_t closed = 0;
    while (closed < most) {
        Connection* c = list.front();
        if (c == nullptr || now - c->since() < limit) break;
        closeSession(static_cast<Session&>(*c));
        ++closed;
    }
    return closed;
}

// Heads that take too long, bodies that stop coming and answers that are not taken. Many that
// expire together are closed a batch at a time, the worker's other connections served between
// batches (closing lets go of what each one held, which takes a while for large buffers).
asio::awaitable<void> sweepExpired(Worker& worker) {
    asio::steady_timer timer(worker.context);
    const ServerLimits& limits = worker.server.limits;
    for (;;) {
        timer.expires_after(sweepInterval);
        auto [ec] = co_await timer.async_wait(asTuple);
        if (ec) co_return;
        for (;;) {
            const Clock::time_point now = Clock::now();
            size_t left = expiredBatch;
            left -= closeExpired(worker, Phase::readingHead, limits.headerTimeout, now, left);
            left -= closeExpired(worker, Phase::discardingBody, limits.headerTimeout, now, left);
            left -= closeExpired(worker, Phase::sending, limits.sendTimeout, now, left);
            if (left > 0) break;
            co_await asio::post(worker.context, asio::use_awaitable);
        }
    }
}

// Lets go of the worker's buffers that a large answer has grown.
void trimWorkerBuffers(Worker& worker) {
    if (worker.answer.head.capacity() > keptBufferBytes) std::string().swap(worker.answer.head);
    if (worker.request.path.capacity() > keptBufferBytes) std::string().swap(worker.request.path);
    worker.writer.reset();
}

// Runs the router and the handler on `request` and frames the answer in the worker.
void answerRequest(Worker& worker, const Request& request, bool forceClose) {
    worker.writer.reset();
    if (routeRequest(request, worker.writer)) worker.server.handler(worker.writer, request);
    frameAnswer(worker.writer, request, forceClose || worker.stopping, worker.currentDate(), worker.answer);
}

// Reads what is there without waiting. 0 with `ec` clear never happens: the end of the stream
// is reported as asio::error::eof.
size_t readNow(Socket& socket, char* into, size_t room, asio::error_code& ec) {
    return socket.read_some(asio::buffer(into, room), ec);
}

// Waits until the socket is readable and reads what it has into the scratch buffer. False when
// the peer has ended the connection, it failed or the worker closed it.
asio::awaitable<bool> readSome(Session& session, size_t& n) {
    for (;;) {
        auto [waitError] = co_await session.socket.async_wait(tcp::socket::wait_read, asTuple);
        if (waitError || session.closed) co_return false;
        asio::error_code ec;
        n = readNow(session.socket, session.worker.scratch.get(), scratchBytes, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
        co_return !ec;
    }
}

// Sends as much of `buffers` as the socket takes now. Returns false when the peer is gone;
// otherwise the unsent rest (often nothing) is copied to `rest`.
bool sendNow(Socket& socket, std::array<asio::const_buffer, 3> buffers, std::string& rest) {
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

// Sends bytes that the connection holds, as the client takes them; each step of progress
// restarts the send time-out. False when the peer is gone or the worker closed the connection.
asio::awaitable<bool> sendHeld(Session& session, std::string_view bytes) {
    session.worker.enter(session, Phase::sending);
    while (!bytes.empty()) {
        auto [waitError] = co_await session.socket.async_wait(tcp::socket::wait_write, asTuple);
        if (waitError || session.closed) co_return false;
        asio::error_code ec;
        const size_t n = session.socket.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted)
            continue;
        if (ec) co_return false;
        bytes.remove_prefix(n);
        session.worker.enter(session, Phase::sending);
    }
    co_return true;
}

// Sends the framed answer of the worker. When the socket does not take it at once, the rest and
// the connection's unanswered input move out of the worker's buffers before waiting. False when
// the peer is gone, the rest does not fit in the budget, or it was not taken in time.
asio::awaitable<bool> sendAnswer(Session& session) {
    Worker& worker = session.worker;
    std::string rest;
    const bool alive = sendNow(
        session.socket,
        {asio::buffer(worker.answer.head), asio::buffer(worker.answer.body.data(), worker.answer.body.size()),
         asio::buffer(worker.answer.tail.data(), worker.answer.tail.size())},
        rest);
    trimWorkerBuffers(worker);
    if (!alive) co_return false;
    if (rest.empty()) co_return true;
    if (!session.keepPending() || !session.holdAnswer(rest.capacity())) co_return false;
    const bool sent = co_await sendHeld(session, rest);
    session.holdAnswer(0);
    co_return sent;
}

// Shuts down the sending side, then reads and drops what the peer still sends, for a bounded
// time and amount, before closing: closing with unread input would send a reset that can
// destroy the answer before the peer has read it.
asio::awaitable<void> closeGracefully(Session& session) {
    Worker& worker = session.worker;
    Socket& socket = session.socket;
    session.dropInput();
    worker.enter(session, Phase::closing);
    asio::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    if (!ec) {
        asio::steady_timer deadline(worker.context, lingerTime);
        size_t drained = 0;
        while (drained < maxLingerBytes) {
            auto outcome =
                co_await (socket.async_wait(tcp::socket::wait_read, asTuple) || deadline.async_wait(asTuple));
            if (outcome.index() != 0 || std::get<0>(std::get<0>(outcome)) || session.closed) break;
            asio::error_code readError;
            const size_t n = readNow(socket, worker.scratch.get(), scratchBytes, readError);
            if (readError == asio::error::would_block || readError == asio::error::try_again) continue;
            if (readError) break;
            drained += n;
        }
    }
    socket.close(ec);
}

// Reads and drops a request body; the head stays in the connection. False when the connection
// is to end without an answer (the peer went away, or input does not fit in the budget).
asio::awaitable<bool> discardBody(Session& session) {
    session.worker.enter(session, Phase::discardingBody);
    for (;;) {
        size_t n = 0;
        if (!co_await readSome(session, n)) co_return false;
        bool fits = true;
        const Connection::Body body =
            session.discard(std::string_view(session.worker.scratch.get(), n), fits);
        if (!fits) co_return false;
        if (body != Connection::Body::more) co_return true;
        session.worker.enter(session, Phase::discardingBody);
    }
}

void waitForRequest(std::unique_ptr<Session> owned);

// After an answer: a session whose input is all answered goes back to waiting for its next
// request (true; `owned` is handed on); one with input left is reading its next head.
bool waitWhenIdle(std::unique_ptr<Session>& owned) {
    Session& session = *owned;
    if (session.pending().empty()) {
        session.worker.enter(session, Phase::idle);
        waitForRequest(std::move(owned));
        return true;
    }
    session.worker.enter(session, Phase::readingHead);
    return false;
}

// Serves a session from `step`, which readRequest gave on the input it holds, through whatever
// needs waiting: the rest of a head, a body to drop, a rejection, an answer that the client does
// not take at once (`unsent`, already held), a graceful close (`close`, behind the answer). Owns
// the session; hands it back to waitForRequest once it waits for a request again.
asio::awaitable<void> serveSlowly(std::unique_ptr<Session> owned, Connection::Step step, std::string unsent,
                                  bool close, bool answered) {
    Session& session = *owned;
    Worker& worker = session.worker;
    for (;;) {
        if (!answered) {
            if (step == Connection::Step::needMore) {
                size_t n = 0;
                if (!session.keepPending() || !co_await readSome(session, n)) co_return;
                // Input that does not fit in the budget ends the connection without an answer.
                if (!session.received(std::string_view(worker.scratch.get(), n))) co_return;
                step = session.readRequest(worker.request);
                continue;
            }
            if (step == Connection::Step::rejected) {
                const std::string answer = session.rejection();
                session.dropInput();
                if (co_await sendHeld(session, answer)) co_await closeGracefully(session);
                co_return;
            }
            if (step == Connection::Step::needBody && !co_await discardBody(session)) co_return;
            answerRequest(worker, session.request(), session.forceClose() || session.closeAfterAnswer);
            session.finishRequest();
            close = worker.answer.close;
            if (close) session.dropInput();
            if (!co_await sendAnswer(session)) co_return;
        } else if (!unsent.empty()) {
            const bool sent = co_await sendHeld(session, unsent);
            session.holdAnswer(0);
            std::string().swap(unsent);
            if (!sent) co_return;
        }
        answered = false;
        if (close) {
            co_await closeGracefully(session);
            co_return;
        }
        if (waitWhenIdle(owned)) co_return;
        step = session.readRequest(worker.request);
    }
}

// Answers the requests in the session's input while each is complete and its answer goes out at
// once; whatever needs waiting goes on in serveSlowly, with every byte that it needs moved out of
// the worker's buffers first.
void serveInput(std::unique_ptr<Session> owned) {
    Session& session = *owned;
    Worker& worker = session.worker;
    for (;;) {
        const Connection::Step step = session.readRequest(worker.request);
        if (step != Connection::Step::ready) {
            asio::co_spawn(worker.context, serveSlowly(std::move(owned), step, {}, false, false),
                           asio::detached);
            return;
        }
        answerRequest(worker, session.request(), session.forceClose() || session.closeAfterAnswer);
        session.finishRequest();
        const bool close = worker.answer.close;
        if (close) session.dropInput();
        std::string rest;
        const bool alive = sendNow(session.socket,
                                   {asio::buffer(worker.answer.head),
                                    asio::buffer(worker.answer.body.data(), worker.answer.body.size()),
                                    asio::buffer(worker.answer.tail.data(), worker.answer.tail.size())},
                                   rest);
        trimWorkerBuffers(worker);
        if (!alive) return;
        if (!rest.empty() || close) {
            if (!rest.empty() && (!session.keepPending() || !session.holdAnswer(rest.capacity()))) return;
            asio::co_spawn(worker.context, serveSlowly(std::move(owned), step, std::move(rest), close, true),
                           asio::detached);
            return;
        }
        if (waitWhenIdle(owned)) return;
    }
}

// The buffer that the reactor reads the first bytes of a waited-for request into, chosen when it
// reads. Bytes that the reactor reports are handled at once, so they go into the worker's
// scratch buffer; bytes that are there already when the wait starts are handled only after what
// is queued before them, which may use the scratch buffer, so one byte of them goes into the
// session and the rest is read when they are handled.
class FirstBytes {
public:
    explicit FirstBytes(Session& s) : session_(&s) {}
    const asio::mutable_buffer* begin() const {
        Session& s = *session_;
        s.readIntoOwnByte = s.worker.startingWait;
        buffer_ = s.readIntoOwnByte ? asio::buffer(&s.ownByte, 1)
                                    : asio::buffer(s.worker.scratch.get(), scratchBytes);
        return &buffer_;
    }
    const asio::mutable_buffer* end() const { return &buffer_ + 1; }

private:
    Session* session_;
    mutable asio::mutable_buffer buffer_;
};

// Handles the first bytes of a request, or the end of the connection.
void requestArrived(std::unique_ptr<Session> owned, const asio::error_code& ec, size_t n) {
    Session& session = *owned;
    Worker& worker = session.worker;
    if (ec || session.closed) return;
    char* scratch = worker.scratch.get();
    if (session.readIntoOwnByte) {
        scratch[0] = session.ownByte;
        asio::error_code ignored;
        n = 1 + readNow(session.socket, scratch + 1, scratchBytes - 1, ignored);
    }
    worker.enter(session, Phase::readingHead);
    // Input that does not fit in the budget ends the connection without an answer.
    if (!session.received(std::string_view(scratch, n))) return;
    serveInput(std::move(owned));
}

// Plain operator new and delete. The operation of a wait for a request gets memory of its own
// size through it: Asio's default reuses a block that another operation left behind, often a
// larger one, which an idle connection would then keep.
template <typename T>
struct ExactAllocator {
    using value_type = T;
    ExactAllocator() = default;
    template <typename U>
    ExactAllocator(const ExactAllocator<U>&) {}
    T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, size_t) { ::operator delete(p); }
    friend bool operator==(const ExactAllocator&, const ExactAllocator&) { return true; }
    friend bool operator!=(const ExactAllocator&, const ExactAllocator&) { return false; }
};

// The completion of a wait for a request; owns the session while it waits.
struct RequestWait {
    std::unique_ptr<Session> session;
    using allocator_type = ExactAllocator<void>;
    allocator_type get_allocator() const { return {}; }
    void operator()(const asio::error_code& ec, size_t n) { requestArrived(std::move(session), ec, n); }
};

// Waits for the session's next request with nothing but the session itself: no coroutine, no
// input buffer. The read is tried first, and a descriptor that the reactor watches already is
// not registered with it again.
void waitForRequest(std::unique_ptr<Session> owned) {
    Session& session = *owned;
    Worker& worker = session.worker;
    worker.startingWait = true;
    session.socket.async_receive(FirstBytes(session), RequestWait{std::move(owned)});
    worker.startingWait = false;
}

// Serves a new connection.
void startSession(Worker& worker, Socket socket) {
    waitForRequest(std::make_unique<Session>(worker, std::move(socket)));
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

// "[::]:9999" or "127.0.0.1:9999": the local address of the socket `fd`.
std::string localAddress(int fd) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    char host[INET6_ADDRSTRLEN] = {};
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return "?";
    if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6->sin6_port));
    }
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(v4->sin_port));
}

asio::awaitable<void> acceptConnections(Worker& worker, tcp::acceptor& acceptor) {
    Server& server = worker.server;
    auto pause = std::chrono::milliseconds(0);
    asio::steady_timer timer(worker.context);
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(worker.context, asTuple);
        if (ec) {
            if (worker.stopping) co_return;
            if (temporaryAcceptError(ec)) {
                // Out of descriptors: the longest-idle connections make room for new clients.
                const int value = ec.value();
                if ((value == EMFILE || value == ENFILE) && closeIdle(worker, evictedOnShortage) > 0)
                    continue;
                pause = pause.count() == 0 ? firstAcceptPause
                                           : std::min<std::chrono::milliseconds>(pause * 2, lastAcceptPause);
                writeStandardError("http: accept error: " + systemReason(ec.value()) + "; retrying in " +
                                   std::to_string(pause.count()) + "ms\n");
                timer.expires_after(pause);
                co_await timer.async_wait(asTuple);
                continue;
            }
            if (harmlessAcceptError(ec)) continue;
            server.giveUp(Error{"accept tcp " + localAddress(acceptor.native_handle()) + ": " +
                                systemReason(ec.value())});
            co_return;
        }
        pause = std::chrono::milliseconds(0);
        // Within the reserve of the descriptor limit: one idle connection goes for each new one.
        if (server.openConnections.load(std::memory_order_relaxed) >= server.connectionCeiling)
            closeIdle(worker, 1);
        asio::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        socket.non_blocking(true, ignored);
        startSession(worker, std::move(socket));
        // A connection accepted just before the stop is served; then no more are taken.
        if (worker.stopping) co_return;
    }
}

// A socket bound to every local address at `port`, listening when `listen` is set. Returns -1
// and sets `err` to the system's error and `operation` to the call that failed.
int openSocket(int family, uint16_t port, bool reusePort, bool listen, int& err, const char*& operation) {
    operation = "socket";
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
    operation = "bind";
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
    if (result == 0 && listen) {
        operation = "listen";
        result = ::listen(fd, listenBacklog);
    }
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

// Descriptors the process has open.
size_t openDescriptorCount() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return 0;
    size_t count = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count > 0 ? count - 1 : 0;  // without the directory's own
}

// How many connections may be open before idle ones make room: the descriptor limit less the
// reserve and the descriptors open otherwise.
size_t connectionCeiling(uint64_t reserve) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    const uint64_t used = openDescriptorCount() + reserve;
    const uint64_t total = static_cast<uint64_t>(limit.rlim_cur);
    return used >= total ? 0 : static_cast<size_t>(total - used);
}

int socketFamily(int fd) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return address.ss_family;
}

// Gives `worker` an acceptor for the listening socket `fd`, which it then owns.
std::optional<Error> addAcceptor(Worker& worker, int fd, const std::string& address) {
    asio::error_code ec;
    tcp::acceptor acceptor(worker.context);
    acceptor.assign(socketFamily(fd) == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return Error{"listen tcp " + address + ": " + systemReason(ec.value())};
    }
    worker.acceptors.push_back(std::move(acceptor));
    return std::nullopt;
}

// Every worker gets a listening socket of its own, all on the one port, which must be free: the
// sockets share it among themselves, and a probe without SO_REUSEPORT keeps them from joining
// another process's sockets. With port 0 the probe also picks the port that all of them use.
std::optional<Error> listenOnPort(Server& server, int64_t port) {
    if (port < 0 || port > 65535)
        return Error{"listen tcp: address " + std::to_string(port) + ": invalid port"};
    const std::string address = ":" + std::to_string(port);
    const auto failure = [&address](const char* operation, int err) {
        return Error{"listen tcp " + address + ": " + operation + ": " + systemReason(err)};
    };
    int family = AF_INET6;
    int err = 0;
    const char* operation = "";
    int probe = openSocket(family, static_cast<uint16_t>(port), false, false, err, operation);
    if (probe < 0 && (err == EAFNOSUPPORT || err == EADDRNOTAVAIL || err == EPROTONOSUPPORT)) {
        family = AF_INET;
        probe = openSocket(family, static_cast<uint16_t>(port), false, false, err, operation);
    }
    if (probe < 0) return failure(operation, err);
    const uint16_t chosen = boundPort(probe);
    ::close(probe);
    for (auto& worker : server.workers) {
        const int fd = openSocket(family, chosen, true, true, err, operation);
        if (fd < 0) return failure(operation, err);
        if (std::optional<Error> error = addAcceptor(*worker, fd, address)) return error;
    }
    return std::nullopt;
}

// Every worker accepts on every handed socket, through a descriptor of its own; the handed
// descriptors are then closed, so that a stopped server holds none of them.
std::optional<Error> listenOnHanded(Server& server, const std::vector<int>& sockets) {
    for (const int socket : sockets) {
        const std::string address = localAddress(socket);
        for (auto& worker : server.workers) {
            const int fd = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
            if (fd < 0) return Error{"listen tcp " + address + ": dup: " + systemReason(errno)};
            if (std::optional<Error> error = addAcceptor(*worker, fd, address)) return error;
        }
    }
    for (const int socket : sockets) ::close(socket);
    return std::nullopt;
}

// Closes the worker's connections that have waited for a request for stopIdleGrace at least and
// have no input waiting: one whose next request has come in but is not read yet (the worker was busy
// with others) is not idle, and is answered instead.
void closeQuietIdle(Worker& worker) {
    const Clock::time_point now = Clock::now();
    Connection* c = worker.connections.of(Phase::idle).front();
    while (c != nullptr && now - c->since() >= stopIdleGrace) {
        Connection* next = ConnectionList::next(*c);
        Session& session = static_cast<Session&>(*c);
        int waiting = 0;
        if (::ioctl(session.socket.native_handle(), FIONREAD, &waiting) != 0 || waiting == 0)
            closeSession(session);
        c = next;
    }
}

// Finishes the connections of a stopping worker: those that wait for a request are closed once
// no connection of any worker has work left, then the worker ends; at `deadline` it ends with
// whatever is left.
asio::awaitable<void> finishConnections(Worker& worker, Clock::time_point deadline) {
    asio::steady_timer timer(worker.context);
    for (;;) {
        const Clock::time_point now = Clock::now();
        const size_t open = worker.connections.size();
        worker.busy.store(open - worker.connections.of(Phase::idle).size(), std::memory_order_relaxed);
        size_t busy = 0;
        for (const auto& other : worker.server.workers) busy += other->busy.load(std::memory_order_relaxed);
        if (busy == 0) closeQuietIdle(worker);
        if (open == 0 || now >= deadline) {
            worker.context.stop();
            co_return;
        }
        timer.expires_after(std::min<Clock::duration>(stopPollInterval, deadline - now));
        co_await timer.async_wait(asTuple);
    }
}

// On the worker's thread: no more accepting, every answer from now on closes its connection.
void startStopping(Worker& worker, Clock::time_point deadline) {
    if (worker.stopping) return;
    worker.stopping = true;
    for (auto& acceptor : worker.acceptors) {
        asio::error_code ignored;
        acceptor.close(ignored);
    }
    asio::co_spawn(worker.context, finishConnections(worker, deadline), asio::detached);
}

// The server that stopServing reaches, and a stop asked for before it runs.
std::mutex runningMutex;
Server* runningServer = nullptr;
std::optional<std::chrono::milliseconds> earlyStop;

void stopServer(Server& server, std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    std::lock_guard<std::mutex> lock(server.mutex);
    if (server.stopAsked) return;
    server.stopAsked = true;
    for (auto& worker : server.workers) {
        Worker* w = worker.get();
        asio::post(w->context, [w, deadline] { startStopping(*w, deadline); });
    }
}

}  // namespace

void stopServing(std::chrono::milliseconds timeout) {
    std::lock_guard<std::mutex> lock(runningMutex);
    if (runningServer) {
        stopServer(*runningServer, timeout);
    } else if (!earlyStop) {
        earlyStop = timeout;
    }
}

void serveOneConnection(int fd, Handler handler) {
    Server server;
    server.handler = handler;
    server.limits.memoryBudget = defaultMemoryBudget();
    server.budget = std::make_unique<MemoryBudget>(server.limits.memoryBudget);
    server.workers.push_back(std::make_unique<Worker>(server));
    Worker& worker = *server.workers.front();
    // Only the calls that any stream socket has are made on it, whatever protocol asio is told.
    Socket socket(worker.context);
    asio::error_code ec;
    socket.assign(tcp::v6(), fd, ec);
    if (ec) {
        ::close(fd);
        return;
    }
    socket.non_blocking(true, ec);
    startSession(worker, std::move(socket));
    worker.context.run();
}

MaybeError serve(const Listening& listening, Handler handler) {
    Server server;
    server.handler = handler;
    std::vector<std::string> complaints;
    server.limits = readLimits(environmentValue, complaints);
    for (const std::string& line : complaints) writeStandardError(line + "\n");
    server.budget = std::make_unique<MemoryBudget>(server.limits.memoryBudget);
    // Large buffers (a long head, a large answer) get memory of their own from the system and
    // give it back when freed; left to itself the allocator raises this threshold after the
    // first such buffer and keeps what later ones leave behind.
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(mmapThreshold));

    const size_t count = workerCount();  // one worker per CPU the process may use and its quota allows
    for (size_t i = 0; i < count; ++i) server.workers.push_back(std::make_unique<Worker>(server));
    std::optional<Error> listened = listening.sockets.empty() ? listenOnPort(server, listening.port)
                                                              : listenOnHanded(server, listening.sockets);
    if (listened) return listened;
    server.connectionCeiling = connectionCeiling(server.limits.connectionReserve);
    for (auto& worker : server.workers) {
        for (auto& acceptor : worker->acceptors)
            asio::co_spawn(worker->context, acceptConnections(*worker, acceptor), asio::detached);
        asio::co_spawn(worker->context, sweepExpired(*worker), asio::detached);
    }
    {
        std::lock_guard<std::mutex> lock(runningMutex);
        runningServer = &server;
        if (earlyStop) stopServer(server, *earlyStop);
    }
    std::vector<std::thread> threads;
    threads.reserve(server.workers.size());
    for (auto& worker : server.workers) {
        Worker* w = worker.get();
        threads.emplace_back([w] { w->context.run(); });
    }
    for (auto& thread : threads) thread.join();
    {
        std::lock_guard<std::mutex> lock(runningMutex);
        runningServer = nullptr;
    }
    std::lock_guard<std::mutex> lock(server.mutex);
    if (server.fatal) return server.fatal;
    if (server.stopAsked) return std::nullopt;
    return Error{"the server stopped"};
}

}  // namespace http
