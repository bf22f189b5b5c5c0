// A worker's loop: it waits for its sockets with the nearest deadline as the time-out, serves
// each connection the loop reports, then those whose turn was cut short, and keeps its
// connections in lists by phase, so that heads that take too long and answers that are not
// taken are found at the lists' fronts and closed (one sweep for all, no timer per connection),
// and so are the longest-idle connections when descriptors run short. The same lists let a stop
// finish the work in hand: a stopping worker ends once its last connection has closed after its
// last answer, or at the stop's deadline. A connection that waits for a request stays open
// until then, since its client may be about to send: that request is answered, with
// Connection: close.
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "platform/http/listener.hpp"
#include "platform/http/worker.hpp"

namespace http {
namespace {

// How often a worker looks for expired heads and answers.
constexpr auto sweepInterval = std::chrono::milliseconds(250);
// Expired connections closed at a time before the worker serves others.
constexpr size_t expiredBatch = 32;
// An idle connection this young is never closed to make room: it may not have been read yet.
constexpr auto idleGrace = std::chrono::milliseconds(100);
// How long a closing connection is drained before it is closed whatever comes.
constexpr auto lingerTime = std::chrono::milliseconds(500);

void dispatch(Worker& worker, const epoll_event& event);
void serveQueued(Worker& worker);
void keepTime(Worker& worker);
int waitTimeout(const Worker& worker);
void buryClosed(Worker& worker);
void endRemaining(Worker& worker);

}  // namespace

void runWorker(Worker& worker) {
    epoll_event events[EventLoop::batch];
    worker.now = Clock::now();
    worker.nextSweep = worker.now + sweepInterval;
    while (!worker.ended) {
        const int count = worker.loop.wait(events, waitTimeout(worker));
        worker.now = Clock::now();
        worker.turnAt.store(worker.now.time_since_epoch().count(), std::memory_order_relaxed);
        for (int i = 0; i < count; ++i) dispatch(worker, events[i]);
        serveQueued(worker);
        keepTime(worker);
        buryClosed(worker);
    }
    endRemaining(worker);
}

namespace {

void startStopping(Worker& worker);

// One event: a wake-up from another thread, a listening socket with connections to accept, or
// a connection's socket that is ready.
void dispatch(Worker& worker, const epoll_event& event) {
    if (event.data.ptr == worker.loop.wakeTag()) {
        if (worker.endAsked.load(std::memory_order_acquire)) worker.ended = true;
        if (worker.stopAsked.load(std::memory_order_acquire)) startStopping(worker);
        return;
    }
    auto* entry = static_cast<LoopEntry*>(event.data.ptr);
    if (entry->listener) {
        acceptBurst(worker, *static_cast<Listener*>(entry));
        return;
    }
    auto& session = *static_cast<Session*>(entry);
    if (session.gone) return;  // closed earlier in this turn
    if (event.events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) session.readable = true;
    if (event.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) session.hungUp = true;
    if (event.events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) session.writable = true;
    if (session.queued) return;  // its turn comes in the queue
    try {
        serveTurn(session);
    } catch (const std::bad_alloc&) {
        endSession(session);  // this connection alone ends when memory runs out
    }
}

// Gives each connection whose turn was cut short one more turn, in order; those that have work
// left again wait for the next round, after the loop has looked for events.
void serveQueued(Worker& worker) {
    for (size_t n = worker.ready.size(); n > 0; --n) {
        Session* session = worker.ready.front();
        worker.ready.pop_front();
        session->queued = false;
        if (session->gone) {
            worker.graveyard.push_back(session);
            continue;
        }
        try {
            serveTurn(*session);
        } catch (const std::bad_alloc&) {
            endSession(*session);
        }
    }
}

size_t closeExpired(Worker& worker, Phase phase, Clock::duration limit, size_t most);
void giveMemoryBack(Worker& worker);
size_t closeSlow(Worker& worker, Phase phase, uint64_t leastRate, size_t most);

// What is due by the clock: the sweep of expired heads, bodies and answers, the end of
// lingering closes, listening again after an accept error's pause, the stop's steps.
void keepTime(Worker& worker) {
    const Clock::time_point now = worker.now;
    closeExpired(worker, Phase::closing, lingerTime, SIZE_MAX);
    if (worker.sweeps && now >= worker.nextSweep) {
        // Many that expire together are closed a batch at a time, the worker's other
        // connections served between batches (closing lets go of what each one held).
        const ServerLimits& limits = worker.server.limits;
        size_t left = expiredBatch;
        left -= closeExpired(worker, Phase::readingHead, limits.headerTimeout, left);
        left -= closeExpired(worker, Phase::discardingBody, limits.headerTimeout, left);
        left -= closeExpired(worker, Phase::sending, limits.sendTimeout, left);
        left -= closeSlow(worker, Phase::readingHead, limits.leastInputRate, left);
        left -= closeSlow(worker, Phase::discardingBody, limits.leastInputRate, left);
        left -= closeSlow(worker, Phase::sending, limits.leastSendRate, left);
        worker.nextSweep = left > 0 ? now + sweepInterval : now;
        if (worker.letGoLarge && worker.ready.empty()) giveMemoryBack(worker);
    }
    resumeListening(worker);
    if (worker.stopping && now >= worker.acceptUntil) closeListeners(worker);
    if (worker.stopping && worker.listeners.empty() &&
        (now >= worker.deadline || worker.connections.size() == 0))
        worker.ended = true;
    if (worker.endsWhenEmpty && worker.connections.size() == 0) worker.ended = true;
}

// Why a connection that took too long in `phase` is closed, as the metrics count it.
metrics::CloseReason timeoutIn(Phase phase) {
    return phase == Phase::sending ? metrics::CloseReason::sendTimeout : metrics::CloseReason::headerTimeout;
}

// Closes up to `most` of the connections at the front of `phase`'s list that have been in it
// for `limit`; how many it closed.
size_t closeExpired(Worker& worker, Phase phase, Clock::duration limit, size_t most) {
    ConnectionList& list = worker.connections.of(phase);
    const metrics::CloseReason reason = timeoutIn(phase);
    size_t closed = 0;
    while (closed < most) {
        Connection* c = list.front();
        if (c == nullptr || worker.now - c->since() < limit) break;
        endSession(static_cast<Session&>(*c), reason);
        ++closed;
    }
    return closed;
}

// The last time any worker gave free memory back, so that it is done at most once a second: it
// walks every heap of the process.
std::atomic<Clock::rep> lastGivenBack{0};
constexpr auto giveBackInterval = std::chrono::seconds(1);

// Once a worker with nothing to do has let go of large blocks (a large head, answer or buffer),
// the heaps' free memory goes back to the system: freed blocks below the size that is mapped
// on its own stay with the heap otherwise, and an attack's worth of them would stay resident.
void giveMemoryBack(Worker& worker) {
    const Clock::rep now = worker.now.time_since_epoch().count();
    Clock::rep last = lastGivenBack.load(std::memory_order_relaxed);
    if (now - last < std::chrono::duration_cast<Clock::duration>(giveBackInterval).count()) return;
    if (!lastGivenBack.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
    worker.letGoLarge = false;
    ::malloc_trim(0);
}

// Closes up to `most` of the connections in `phase` that, past the grace of their phase, have
// moved fewer bytes than `leastRate` per second since it began; how many it closed. The list is
// in the order of the last progress, not of the phase's start, so all of it is looked at.
size_t closeSlow(Worker& worker, Phase phase, uint64_t leastRate, size_t most) {
    const auto grace = std::chrono::duration_cast<Clock::duration>(worker.server.limits.rateGrace);
    size_t closed = 0;
    Connection* c = worker.connections.of(phase).front();
    while (c != nullptr && closed < most) {
        Connection* next = ConnectionList::next(*c);
        const Clock::duration taken = worker.now - c->phaseBegan();
        const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(taken).count();
        if (taken >= grace && c->phaseBytes() * 1000 < leastRate * static_cast<uint64_t>(millis)) {
            endSession(static_cast<Session&>(*c), timeoutIn(phase));
            ++closed;
        }
        c = next;
    }
    return closed;
}

// Milliseconds until the nearest thing that keepTime has to do, 0 when connections wait in
// the queue, -1 when nothing is due.
int waitTimeout(const Worker& worker) {
    if (!worker.ready.empty() || worker.ended) return 0;
    std::optional<Clock::time_point> due;
    const auto consider = [&due](Clock::time_point t) { due = due ? std::min(*due, t) : t; };
    if (worker.sweeps) consider(worker.nextSweep);
    if (const Connection* closing = worker.connections.of(Phase::closing).front())
        consider(closing->since() + lingerTime);
    for (const auto& listener : worker.listeners)
        if (listener->resumeAt) consider(*listener->resumeAt);
    if (worker.stopping) consider(worker.listeners.empty() ? worker.deadline : worker.acceptUntil);
    if (!due) return -1;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(wait.count(), 0, 60 * 1000));
}

// On the worker's thread: every answer from now on closes its connection; accepting goes on
// until the stop's delay is over.
void startStopping(Worker& worker) {
    if (worker.stopping) return;
    worker.stopping = true;
    worker.acceptUntil = Clock::time_point(Clock::duration(worker.askedAcceptUntil.load()));
    worker.deadline = Clock::time_point(Clock::duration(worker.askedDeadline.load()));
}

void buryClosed(Worker& worker) {
    for (Session* session : worker.graveyard) delete session;
    worker.graveyard.clear();
}

// Whatever is left when the loop ends is cut.
void endRemaining(Worker& worker) {
    for (size_t phase = 0; phase < phaseCount; ++phase) {
        ConnectionList& list = worker.connections.of(static_cast<Phase>(phase));
        while (Connection* c = list.front())
            endSession(static_cast<Session&>(*c), metrics::CloseReason::stop);
    }
    for (Session* session : worker.ready) {
        session->queued = false;
        worker.graveyard.push_back(session);
    }
    worker.ready.clear();
    buryClosed(worker);
    closeListeners(worker);
}

}  // namespace

size_t closeIdle(Worker& worker, size_t count) {
    size_t closed = 0;
    ConnectionList& idle = worker.connections.of(Phase::idle);
    while (closed < count && idle.front() != nullptr && worker.now - idle.front()->since() >= idleGrace) {
        endSession(static_cast<Session&>(*idle.front()), metrics::CloseReason::descriptorReserve);
        ++closed;
    }
    return closed;
}

size_t closeUnfinished(Worker& worker, size_t count) {
    size_t closed = 0;
    for (; closed < count; ++closed) {
        Connection* longest = nullptr;
        for (const Phase phase : {Phase::readingHead, Phase::discardingBody}) {
            for (Connection* c = worker.connections.of(phase).front(); c != nullptr;
                 c = ConnectionList::next(*c)) {
                if (longest == nullptr || c->phaseBegan() < longest->phaseBegan()) longest = c;
            }
        }
        if (longest == nullptr) break;
        endSession(static_cast<Session&>(*longest), metrics::CloseReason::descriptorReserve);
    }
    return closed;
}

std::string_view Worker::currentDate() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec != dateSecond) {
        dateSecond = now.tv_sec;
        formatHTTPDate(now.tv_sec, date);
    }
    return std::string_view(date, sizeof date);
}

void Server::giveUp(Error error) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!fatal) fatal = std::move(error);
    for (auto& worker : workers) {
        worker->endAsked.store(true, std::memory_order_release);
        worker->loop.wake();
    }
}

void writeStandardError(const std::string& line) {
    const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

Session* largerHolder(Session& s) {
    Session* largest = nullptr;
    for (size_t phase = 0; phase < phaseCount; ++phase) {
        for (Connection* c = s.worker.connections.of(static_cast<Phase>(phase)).front(); c != nullptr;
             c = ConnectionList::next(*c)) {
            if (c != &s && c->heldBytes() > s.askedBytes() &&
                (!largest || c->heldBytes() > largest->heldBytes()))
                largest = static_cast<Session*>(c);
        }
    }
    return largest;
}

void trimWorkerBuffers(Worker& worker) {
    for (std::string* buffer : {&worker.answer.head, &worker.request.path}) {
        if (buffer->capacity() <= keptBufferBytes) continue;
        std::string().swap(*buffer);
        worker.letGoLarge = true;
    }
    worker.writer.reset();
}

}  // namespace http
