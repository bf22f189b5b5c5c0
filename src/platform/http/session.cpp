// One connection, from the bytes that come to the answers that go and its close. The worker's
// loop calls serveTurn when the socket is ready or the connection has work left; a turn reads
// into the worker's scratch buffer, answers every complete request from there and sends each
// answer with one gathered write. Whatever has to outlive the turn (a partial head, the head
// while a body is dropped, input behind an answer the client has not taken, that answer's rest)
// is copied into the connection, which lets it go as soon as it is done with it.
//
// A turn ends when the connection has to wait for the socket, or after a few requests or a few
// hundred KiB of answers: then it goes to the back of the worker's queue, so that one client's
// pipelined requests cannot hold up the worker's other clients.
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "platform/http/router.hpp"
#include "platform/http/socket_io.hpp"
#include "platform/http/worker.hpp"

namespace http {
namespace {

// What a connection may do in one turn before the others get theirs.
constexpr int requestsPerTurn = 16;
constexpr size_t answerBytesPerTurn = 256 * 1024;
// Closing a connection that may still deliver input: how much to drain after the sending side
// is shut down (for at most the linger time, see worker.cpp), so that the peer reads the answer
// instead of a reset.
constexpr size_t maxLingerBytes = 256 * 1024;

struct Allowance {
    int requests = requestsPerTurn;
    size_t bytes = answerBytesPerTurn;
    bool spent() const { return requests <= 0 || bytes == 0; }
    void use(size_t answerBytes) {
        --requests;
        bytes -= std::min(bytes, answerBytes);
    }
};

// What a step of a turn leaves: go on with the next step, wait for the socket (or the
// connection is gone), or give the turn to the worker's other connections.
enum class Next { goOn, wait, yield };

// What an answer's send leaves: all sent, the rest held until the client takes it, or the
// connection is to end (the peer went away, or the rest does not fit in the budget).
enum class Sent { done, mustWait, gone, overBudget };

// Ends the connection that a send left gone or over the budget.
void endAfterSend(Session& s, Sent sent) {
    endSession(s,
               sent == Sent::overBudget ? metrics::CloseReason::memoryBudget : metrics::CloseReason::client);
}

// What the access log says of the connection's client and of when its request began to come.
metrics::AnswerFacts answerFacts(const Session& s) {
    return {s.peer ? reinterpret_cast<const sockaddr*>(s.peer.get()) : nullptr, s.since()};
}

Next step(Session& s, Allowance& allowance);

}  // namespace

Session::Session(Worker& w, int socket) : Connection(*w.server.budget), worker(w), fd(socket) {}

void startSession(Worker& worker, int fd, const sockaddr_in6* peer) {
    auto* session = new Session(worker, fd);
    if (peer != nullptr) session->peer = std::make_unique<sockaddr_in6>(*peer);
    worker.connections.add(*session, worker.now);
    worker.server.openConnections.fetch_add(1, std::memory_order_relaxed);
    if (worker.observing) {
        worker.observer.counters.accepted.add();
        worker.observer.counters.open[static_cast<size_t>(metrics::ConnectionPhase::idle)].add();
    }
    // The same registration serves the connection until it closes: edge-triggered, so that
    // nothing needs changing between requests. Ready sockets are reported at once.
    if (!worker.loop.watch(fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, static_cast<LoopEntry*>(session)))
        endSession(*session);
}

void serveTurn(Session& s) {
    Allowance allowance;
    for (;;) {
        if (s.gone) return;
        const Next next = step(s, allowance);
        if (next == Next::wait) return;
        if (next == Next::yield) {
            // The next turn comes after the others': bytes in the scratch buffer move out now.
            if (!fitsOrMakeRoom(s, s.keepPending())) {
                endSession(s, metrics::CloseReason::memoryBudget);
                return;
            }
            s.queued = true;
            s.worker.ready.push_back(&s);
            return;
        }
    }
}

void endSession(Session& s, metrics::CloseReason reason) {
    if (s.gone) return;
    Worker& worker = s.worker;
    if (worker.observing) {
        metrics::WorkerCounters& counters = worker.observer.counters;
        if (s.phase() == Phase::closing) reason = s.closingFor;
        counters.open[static_cast<size_t>(Worker::observedPhase(s.phase()))].subtract();
        counters.closed[static_cast<size_t>(reason)].add();
    }
    s.gone = true;
    if (s.heldBytes() > 0 || (s.unsent && s.unsent->bytes.capacity() > keptBufferBytes))
        worker.letGoLarge = true;
    worker.connections.remove(s);
    worker.server.openConnections.fetch_sub(1, std::memory_order_relaxed);
    ::close(s.fd);
    s.fd = -1;
    s.unsent.reset();
    s.holdAnswer(0);
    s.dropInput();
    // A queued one is deleted when the queue reaches it.
    if (!s.queued) worker.graveyard.push_back(&s);
}

namespace {

Next sendHeld(Session& s);
Next readRequest(Session& s, Allowance& allowance);
Next readInput(Session& s);
void linger(Session& s);

// One step: sending what the client has not taken, reading the request in the input, reading
// more input; or, once closing, dropping what still comes.
Next step(Session& s, Allowance& allowance) {
    if (s.phase() == Phase::closing) {
        linger(s);
        return Next::wait;
    }
    if (s.unsent) return s.writable ? sendHeld(s) : Next::wait;
    if (!s.unparsed && !s.readable) return Next::wait;
    if (allowance.spent()) return Next::yield;
    return s.unparsed ? readRequest(s, allowance) : readInput(s);
}

// One read into the worker's scratch buffer. A read that fills it leaves the socket readable;
// a shorter one has taken all there was, and the loop reports what comes later (but for the
// end of the stream, when the peer has hung up already).
Next readInput(Session& s) {
    Worker& worker = s.worker;
    const ssize_t n = readSocket(s.fd, worker.scratch.get(), scratchBytes);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        s.readable = false;
        return Next::wait;
    }
    // The end of the stream, or a failed connection: nothing more is answered.
    if (n <= 0) {
        endSession(s);
        return Next::wait;
    }
    if (static_cast<size_t>(n) < scratchBytes && !s.hungUp) s.readable = false;
    const std::string_view bytes(worker.scratch.get(), static_cast<size_t>(n));
    if (s.phase() == Phase::discardingBody) {
        bool fits = true;
        const Connection::Body body = s.discard(bytes, fits);
        if (!fitsOrMakeRoom(s, fits)) {
            endSession(s, metrics::CloseReason::memoryBudget);
            return Next::wait;
        }
        if (body == Connection::Body::more) {
            worker.enter(s, Phase::discardingBody);  // progress restarts the time-out
            s.addPhaseBytes(bytes.size());
            return Next::goOn;
        }
        s.unparsed = true;  // the request is ready; a malformed or long body closes after it
        return Next::goOn;
    }
    if (s.phase() == Phase::idle) worker.enter(s, Phase::readingHead);
    s.addPhaseBytes(bytes.size());
    // Input that does not fit in the budget ends the connection without an answer.
    if (!fitsOrMakeRoom(s, s.received(bytes))) {
        endSession(s, metrics::CloseReason::memoryBudget);
        return Next::wait;
    }
    s.unparsed = true;
    return Next::goOn;
}

Next answerAndSend(Session& s, Allowance& allowance);
Next sendRejection(Session& s);

// Reads the request at the front of the pending input, and answers it when it is complete.
Next readRequest(Session& s, Allowance& allowance) {
    s.unparsed = false;
    if (s.phase() == Phase::discardingBody) return answerAndSend(s, allowance);
    switch (s.readRequest(s.worker.request)) {
        case Connection::Step::needMore:
            return Next::goOn;  // the head moved into the connection; more is read when it comes
        case Connection::Step::rejected: return sendRejection(s);
        case Connection::Step::needBody: s.worker.enter(s, Phase::discardingBody); return Next::goOn;
        case Connection::Step::ready: break;
    }
    return answerAndSend(s, allowance);
}

Sent send(Session& s, iovec* parts, int count);
Next afterAnswer(Session& s);
void startClosing(Session& s);
bool answerRequest(Worker& worker, const Request& request, bool forceClose);

// Answers the request read last and sends the answer: the one step from a complete request to
// its bytes on the wire, whether the request came at once or over several turns.
Next answerAndSend(Session& s, Allowance& allowance) {
    Worker& worker = s.worker;
    if (!answerRequest(worker, s.request(), s.forceClose())) {
        // The answer could not be allocated: this connection alone ends.
        trimWorkerBuffers(worker);
        endSession(s);
        return Next::wait;
    }
    if (worker.observing) {
        metrics::observeAnswer(worker.observer, s.request(), worker.handled, worker.writer.status(),
                               worker.answer, answerFacts(s));
    }
    s.finishRequest();
    s.closeAfterSend = worker.answer.close;
    if (s.closeAfterSend) s.dropInput();
    WireAnswer& answer = worker.answer;
    iovec parts[3] = {{answer.head.data(), answer.head.size()},
                      {const_cast<char*>(answer.body.data()), answer.body.size()},
                      {const_cast<char*>(answer.tail.data()), answer.tail.size()}};
    const size_t total = answer.head.size() + answer.body.size() + answer.tail.size();
    // The turn's share counts what was built, also where little of it is sent (HEAD).
    allowance.use(std::max(total, answer.head.size() + worker.writer.body().size()));
    // An answer larger than a read counts toward the budget while it is built and sent, like
    // one that waits for its client.
    const bool large = total > scratchBytes;
    if (large || s.heldBytes() > 0) worker.letGoLarge = true;
    const bool held = !large || s.holdAnswer(total) || makeRoom(s, [&] { return s.holdAnswer(total); });
    Sent sent = held ? send(s, parts, 3) : Sent::overBudget;
    if (large && sent == Sent::done) s.holdAnswer(0);
    trimWorkerBuffers(worker);
    if (sent == Sent::gone || sent == Sent::overBudget) endAfterSend(s, sent);
    if (sent != Sent::done) return Next::wait;
    return afterAnswer(s);
}

// A head that can never be read: its answer, then the close.
Next sendRejection(Session& s) {
    std::string answer = s.rejection();
    if (s.worker.observing) metrics::observeRejection(s.worker.observer, answer, s.pending(), answerFacts(s));
    s.dropInput();
    s.closeAfterSend = true;
    iovec part{answer.data(), answer.size()};
    const Sent sent = send(s, &part, 1);
    if (sent == Sent::gone || sent == Sent::overBudget) endAfterSend(s, sent);
    if (sent != Sent::done) return Next::wait;
    return afterAnswer(s);
}

// Writes `parts` with one gathered write. What the socket does not take is copied into the
// session, with the connection's input that lies in the scratch buffer, to go when it can.
Sent send(Session& s, iovec* parts, int count) {
    const ssize_t n = writeSocket(s.fd, parts, count);
    if (n < 0) return Sent::gone;
    size_t skip = static_cast<size_t>(n);
    std::string rest;
    for (int i = 0; i < count; ++i) {
        const size_t step = std::min(skip, parts[i].iov_len);
        skip -= step;
        rest.append(static_cast<const char*>(parts[i].iov_base) + step, parts[i].iov_len - step);
    }
    if (rest.empty()) return Sent::done;
    s.writable = false;
    s.unsent = std::make_unique<HeldAnswer>(HeldAnswer{std::move(rest), 0});
    if (!fitsOrMakeRoom(s, s.keepPending())) return Sent::overBudget;
    const size_t unsent = s.unsent->bytes.capacity();
    if (!s.holdAnswer(unsent) && !makeRoom(s, [&] { return s.holdAnswer(unsent); })) return Sent::overBudget;
    s.worker.enter(s, Phase::sending);
    return Sent::mustWait;
}

// Sends more of the answer that the client had not taken; each step of progress restarts the
// send time-out.
Next sendHeld(Session& s) {
    HeldAnswer& held = *s.unsent;
    iovec part{held.bytes.data() + held.from, held.bytes.size() - held.from};
    const ssize_t n = writeSocket(s.fd, &part, 1);
    if (n < 0) {
        endSession(s);
        return Next::wait;
    }
    held.from += static_cast<size_t>(n);
    if (held.from < held.bytes.size()) {
        s.writable = false;
        if (n > 0) s.worker.enter(s, Phase::sending);
        s.addPhaseBytes(static_cast<size_t>(n));
        return Next::wait;
    }
    s.unsent.reset();
    s.holdAnswer(0);
    return afterAnswer(s);
}

// After an answer has gone: the close it asked for, the next request in the input, or the wait
// for one.
Next afterAnswer(Session& s) {
    if (s.closeAfterSend) {
        startClosing(s);
        return Next::wait;
    }
    if (s.pending().empty()) {
        s.worker.enter(s, Phase::idle);
    } else {
        s.worker.enter(s, Phase::readingHead);
        s.unparsed = true;
    }
    return Next::goOn;
}

// Shuts down the sending side, then reads and drops what the peer still sends (see linger):
// closing with unread input would send a reset that can destroy the answer before the peer
// has read it.
void startClosing(Session& s) {
    s.dropInput();
    s.closingFor = s.worker.stopping ? metrics::CloseReason::stop : metrics::CloseReason::answer;
    s.worker.enter(s, Phase::closing);
    if (!shutdownSending(s.fd)) {
        endSession(s);
        return;
    }
    linger(s);
}

// Drops what the peer sends on a closing connection, up to a bound; the end of its stream ends
// the connection. The worker ends it when it has lingered long enough.
void linger(Session& s) {
    while (s.readable) {
        const ssize_t n = readSocket(s.fd, s.worker.scratch.get(), scratchBytes);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            s.readable = false;
            return;
        }
        if (n <= 0) break;
        s.lingered += static_cast<uint32_t>(n);
        if (s.lingered >= maxLingerBytes) break;
        if (static_cast<size_t>(n) < scratchBytes && !s.hungUp) s.readable = false;
    }
    if (s.readable || s.lingered >= maxLingerBytes) endSession(s);
}

// Runs the router and the handler on `request` and frames the answer in the worker; false when
// memory for it ran out.
bool answerRequest(Worker& worker, const Request& request, bool forceClose) {
    try {
        worker.writer.reset();
        worker.handled = routeRequest(request, worker.writer);
        if (worker.handled) worker.server.handler(worker.writer, request);
        frameAnswer(worker.writer, request, forceClose || worker.stopping, worker.currentDate(),
                    worker.answer);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace
}  // namespace http
