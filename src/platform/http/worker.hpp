#pragma once
// What the server's parts share: the server's own state, each worker's state and loop, and one
// connection with its socket (the session). Internal to the server.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/http/connection.hpp"
#include "platform/http/event_loop.hpp"
#include "platform/http/limits.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"
#include "platform/http/server.hpp"
#include "platform/metrics/observe.hpp"

namespace http {

// The size of each worker's scratch buffer, and so the most one read takes.
inline constexpr size_t scratchBytes = 64 * 1024;

struct Worker;

// What the loop reports an event for: a connection or a listening socket.
struct LoopEntry {
    bool listener = false;
};

// An answer's bytes that the client has not taken yet, from `from` on.
struct HeldAnswer {
    std::string bytes;
    size_t from = 0;
};

// A connection with its socket, as a worker serves it: its input and request (the Connection),
// what the loop last said of the socket, and the part of an answer the client has not taken.
// Laid out small, since every open connection has one (an idle one holds nothing else): the
// loop's tag sits in the tail of the connection's state, the flags together, and what only some
// connections need (an answer held for a slow client, the client's address for the access log)
// behind pointers.
struct Session : Connection, LoopEntry {
    Session(Worker& w, int socket);

    Worker& worker;
    int fd;
    // The socket may have bytes to read / room to write: the loop said so and no call since
    // found otherwise.
    bool readable = false;
    bool writable = true;
    // The peer has ended its side: reads go on until they find the end, since no later report
    // of the socket comes.
    bool hungUp = false;
    // Pending input that the request reader has not looked at since it came.
    bool unparsed = false;
    // Waiting in the worker's queue for another turn.
    bool queued = false;
    // Closed: no longer in the lists; deleted once nothing refers to it.
    bool gone = false;
    // The answer being sent is the connection's last.
    bool closeAfterSend = false;
    // Why the connection is closing, once it is (counted when it is gone).
    metrics::CloseReason closingFor = metrics::CloseReason::answer;
    // Bytes read and dropped while closing (bounded far below 4 GiB).
    uint32_t lingered = 0;
    // The answer the client has not taken whole; null when nothing is held.
    std::unique_ptr<HeldAnswer> unsent;
    // The client's address, kept when the access log is on.
    std::unique_ptr<sockaddr_in6> peer;
};

// A listening socket of one worker, and the pause after an accept error.
struct Listener : LoopEntry {
    explicit Listener(int socket) : fd(socket) { listener = true; }
    int fd;
    std::chrono::milliseconds pause{0};
    std::optional<Clock::time_point> resumeAt;  // paused until then
};

struct Server;

// Everything one worker thread owns. The request, the answer and the scratch buffer are shared
// by the worker's connections: each is used for one connection's turn at a time.
struct Worker {
    explicit Worker(Server& s) : server(s), scratch(new char[scratchBytes]) {}

    Server& server;
    EventLoop loop;
    ConnectionLists connections;
    std::vector<std::unique_ptr<Listener>> listeners;
    // Connections with work left after their turn, served again after the others' events.
    std::deque<Session*> ready;
    // Closed connections to delete at the end of the loop's turn.
    std::vector<Session*> graveyard;
    std::unique_ptr<char[]> scratch;
    Request request;
    ResponseWriter writer;
    WireAnswer answer;
    char date[29] = {};
    long long dateSecond = -1;

    // The time this turn of the loop began; what phase changes are stamped with.
    Clock::time_point now = Clock::now();
    // The same, for other threads (steady clock ticks).
    std::atomic<Clock::rep> turnAt{0};
    // Large blocks were let go since the worker last gave free memory back to the system.
    bool letGoLarge = false;
    // The time-outs of heads, bodies and answers are enforced (not for a single connection).
    bool sweeps = true;
    Clock::time_point nextSweep{};
    // The loop ends once it has no connection (a single connection's worker).
    bool endsWhenEmpty = false;
    bool ended = false;

    // A stop has begun: every answer closes its connection. Accepting goes on until acceptUntil,
    // the connections until deadline.
    bool stopping = false;
    Clock::time_point acceptUntil{};
    Clock::time_point deadline{};
    // Set by other threads, then the loop is woken: a stop, or the end of serving.
    std::atomic<bool> stopAsked{false};
    std::atomic<bool> endAsked{false};
    std::atomic<Clock::rep> askedAcceptUntil{0};
    std::atomic<Clock::rep> askedDeadline{0};

    // The HTTP date text, formatted at most once per second.
    std::string_view currentDate();
    // Counts and logs for the operator; `observing` while the metrics or the access log are on.
    metrics::WorkerObserver observer;
    bool observing = false;
    // The request answered last reached the handler (it was not the router's own answer).
    bool handled = false;

    // Moves `session` into `phase`, stamped with the turn's time.
    void enter(Session& session, Phase phase) {
        if (observing) observer.counters.move(observedPhase(session.phase()), observedPhase(phase));
        connections.enter(session, phase, now);
    }
    static metrics::ConnectionPhase observedPhase(Phase phase) {
        static_assert(phaseCount == metrics::connectionPhaseCount &&
                      static_cast<int>(Phase::closing) ==
                          static_cast<int>(metrics::ConnectionPhase::closing));
        return static_cast<metrics::ConnectionPhase>(phase);
    }
};

// What all workers share; written before they start, then only read, but for the counters.
struct Server {
    Handler handler = nullptr;
    // The handler has something to serve (otherwise every answer says it is unavailable).
    bool servable = true;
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

    // Records the first fatal error and ends every worker.
    void giveUp(Error error);
};

// Runs the worker's loop on the calling thread until it ends.
void runWorker(Worker& worker);

// Serves the connected socket `fd` on `worker` from now on; `peer`, when given, is the client's
// address (for the access log).
void startSession(Worker& worker, int fd, const sockaddr_in6* peer = nullptr);

// Serves what the connection can do now (sending, reading, answering, closing), for one turn.
void serveTurn(Session& session);

// Closes the connection at once, without waiting for anything; the descriptor is free on return.
// `reason` is why, as the metrics count it; a connection that was closing after its last
// answer keeps the reason it was closing for.
void endSession(Session& session, metrics::CloseReason reason = metrics::CloseReason::client);

// Closes up to `count` of the worker's longest-idle connections, none idle for less than a
// moment (its request may be on its way in); how many it closed.
size_t closeIdle(Worker& worker, size_t count);

// Closes up to `count` of the worker's unfinished heads and bodies being dropped, those that have
// taken longest first; how many it closed. For descriptors, once no idle connection can go.
size_t closeUnfinished(Worker& worker, size_t count);

// The worker's connection, other than `s`, that holds the most against the budget, if it holds
// more than `s` asked for; else nullptr.
Session* largerHolder(Session& s);

// After `s` was refused by the full budget: closes the worker's connections that hold more than
// `s` asks for, the largest first, until `fits` (which asks again) succeeds. False when `s`
// itself holds the most and still does not fit: then it is the one to go.
template <class Fits>
bool makeRoom(Session& s, Fits fits) {
    for (;;) {
        Session* larger = largerHolder(s);
        if (larger == nullptr) return false;
        endSession(*larger, metrics::CloseReason::memoryBudget);
        if (fits()) return true;
    }
}

// Whether the connection's holdings fit in the budget, room made for them where others hold more.
inline bool fitsOrMakeRoom(Session& s, bool fitted) {
    return fitted || makeRoom(s, [&s] { return s.fitsBudget(); });
}

// Lets go of the worker's buffers that a large answer has grown.
void trimWorkerBuffers(Worker& worker);

// Writes `line` to standard error in one write.
void writeStandardError(const std::string& line);

}  // namespace http
