#pragma once
// One client connection's state, apart from its socket: the input bytes it holds, the reader's
// progress through them, the request read from them, the phase it is in and since when, and the
// bytes it holds against the server's memory budget. The server does the reading and writing;
// the connection decides what the bytes mean.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/chunked_reader.hpp"
#include "platform/http/request.hpp"
#include "platform/http/request_reader.hpp"

namespace http {

using Clock = std::chrono::steady_clock;

enum class Phase : uint8_t {
    idle,            // between requests, no byte of the next one yet
    readingHead,     // bytes of a head have come, not the whole head
    discardingBody,  // the head is complete; its body is read and dropped
    sending,         // an answer waits for the client to take it
    closing,         // done with; the socket is being shut down
};
inline constexpr size_t phaseCount = 5;

// Whether a connection may go from phase `from` to phase `to` (the same phase again restarts its
// time-out). Closing is the last phase: nothing leaves it.
bool allowedMove(Phase from, Phase to);

// A buffer kept from one request to the next is let go above this size.
inline constexpr size_t keptBufferBytes = 64 * 1024;

// What every connection may hold without asking the memory budget: this much input and this
// much of the answer it is sending. Bounded in total by the number of connections, and so by
// the descriptor limit; a client that asks for little is served whatever the budget's state.
inline constexpr size_t freeInputBytes = 16 * 1024;
inline constexpr size_t freeAnswerBytes = 64 * 1024;

// Request bodies are never read by the handler. A Content-Length body shorter than this is read
// and dropped so that the connection can go on; a longer one is left unread and the connection is
// closed after the answer. A chunked body is dropped while its data, and apart its framing, stay
// within this many bytes (its reader counts them).
inline constexpr uint64_t discardLimit = 256 * 1024;

// The bytes that all connections together may hold for unfinished heads and unsent answers.
// Shared by the workers.
class MemoryBudget {
public:
    explicit MemoryBudget(uint64_t limit) : limit_(limit) {}
    // Changes a holder's count from `held` to `wanted`; false (and `held` unchanged) when growing
    // it would take the total over the limit.
    bool adjust(size_t& held, size_t wanted);
    uint64_t used() const { return used_.load(std::memory_order_relaxed); }
    uint64_t limit() const { return limit_; }

private:
    const uint64_t limit_;
    std::atomic<uint64_t> used_{0};
};

class Connection;

// The connections of one worker in one phase, in the order in which they entered it: the front
// is the one that has been in it longest. Adding, removing and finding the front take O(1).
class ConnectionList {
public:
    Connection* front() const { return head_; }
    size_t size() const { return size_; }
    // The connection behind `c` in its list, or nullptr.
    static Connection* next(const Connection& c);

    void pushBack(Connection& c);
    void remove(Connection& c);

private:
    Connection* head_ = nullptr;
    Connection* tail_ = nullptr;
    size_t size_ = 0;
};

// Every connection of one worker, one list per phase.
class ConnectionLists {
public:
    ConnectionList& of(Phase phase) { return lists_[static_cast<size_t>(phase)]; }
    const ConnectionList& of(Phase phase) const { return lists_[static_cast<size_t>(phase)]; }
    size_t size() const;
    // Puts a new connection into the idle list.
    void add(Connection& c, Clock::time_point now);
    // Moves `c` to the back of `phase`'s list and notes `now` as the time it entered it (also
    // when it is in that phase already: for progress that restarts a time-out). A move to another
    // phase, or to the next head, also starts the phase's measure of rate afresh. The move must be
    // one that allowedMove permits (checked where checks are on).
    void enter(Connection& c, Phase phase, Clock::time_point now);
    void remove(Connection& c);

private:
    ConnectionList lists_[phaseCount];
};

class Connection {
public:
    explicit Connection(MemoryBudget& budget) : budget_(budget) {}
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Phase phase() const { return phase_; }
    Clock::time_point since() const { return since_; }
    // When the connection entered its phase, and the bytes that came (a head, a body dropped)
    // or went (an answer) in it since: what the time-outs by rate measure. Entering the same
    // phase again for progress keeps both; a new head starts them afresh.
    Clock::time_point phaseBegan() const { return began_; }
    uint64_t phaseBytes() const { return phaseBytes_; }
    void addPhaseBytes(size_t bytes) { phaseBytes_ += bytes; }
    // Bytes held against the budget: kept input, a partial head's request, an unsent answer,
    // each beyond its free share.
    size_t heldBytes() const { return held_; }
    // What the last change asked the budget for, whether or not it was granted.
    size_t askedBytes() const { return asked_; }
    // Asks the budget again for what the connection holds, after others have let go of theirs;
    // false when it still does not fit.
    bool fitsBudget() { return account(); }

    // The bytes not yet answered; they lie in the worker's scratch buffer or in the connection.
    std::string_view pending() const { return pending_; }
    // Bytes read into the worker's scratch buffer (valid until the next suspension). They are
    // appended behind what the connection keeps, or looked at in place when it keeps nothing.
    // False when keeping them would take the budget over its limit.
    bool received(std::string_view bytes);

    enum class Step {
        needMore,  // the head is incomplete: keep the input and read more
        rejected,  // never readable: send rejection(), then close
        ready,     // request() is ready to be answered
        needBody,  // the head is complete; discard() the body before answering
    };
    // Reads the request at the front of the pending bytes, from where the last call stopped.
    // `shared` is the worker's request, used while the head lies in the scratch buffer whole.
    Step readRequest(Request& shared);
    // The request that readRequest gave as ready or needBody, until finishRequest.
    const Request& request() const;
    // The answer is to close the connection (a body too long or malformed to skip).
    bool forceClose() const { return forceClose_; }
    const std::string& rejection() const { return own_->rejection; }

    enum class Body { more, done, tooLong, malformed };
    // Drops request body bytes read into the scratch buffer; bytes behind the body are kept as
    // pending input. Only after needBody, until it gives anything but more. False in `fits` when
    // keeping the bytes behind the body would go over the budget.
    Body discard(std::string_view bytes, bool& fits);

    // Done with the request read last (its answer is framed): its bytes leave the pending input.
    void finishRequest();
    // Copies pending bytes that lie in the scratch buffer into the connection, before it waits.
    // False over the budget.
    bool keepPending();
    // Notes `bytes` of an unsent answer held by the connection (0 once sent). False over budget.
    bool holdAnswer(size_t bytes);
    // Lets go of all input (the connection is to be closed).
    void dropInput();

private:
    friend class ConnectionList;
    friend class ConnectionLists;

    // Appends to the kept input, moving the live request's views if the bytes move; the offset
    // at which the appended bytes now begin.
    size_t appendInput(std::string_view bytes);
    // Makes `from`, whose views point at `oldBase`, the connection's own request, its views
    // pointing at the same head in `input_` (at headAt_).
    void takeOwnRequest(const Request& from, const char* oldBase);
    // After a complete head: drops a body that lies in the pending input whole, or readies the
    // discarding of the rest, or marks a body too long to skip for closing.
    Step readBody(const Request& request);
    // Keeps the complete head alone while its body is dropped.
    void keepHeadAlone();
    // The pending bytes are those of input_ from inputStart_ on.
    void syncPending();
    // Brings the budget up to date with what is held; false when it does not fit.
    bool account();

    // What only a request whose head or body spans suspensions, or a rejected one, needs; a
    // connection that waits for a request holds none of it.
    struct Spanning {
        Request request;
        HeadProgress progress;
        ChunkedBodyReader chunked;
        uint64_t bodyLeft = 0;  // Content-Length bytes still to drop
        std::string rejection;
    };

    MemoryBudget& budget_;
    Clock::time_point since_{};
    Clock::time_point began_{};
    uint64_t phaseBytes_ = 0;
    Connection* prev_ = nullptr;
    Connection* next_ = nullptr;
    size_t held_ = 0;
    size_t asked_ = 0;
    size_t unsent_ = 0;

    std::string input_;         // the connection's own bytes; empty when it keeps none
    std::string_view pending_;  // unanswered bytes, in the scratch buffer or in input_
    size_t inputStart_ = 0;     // where the pending bytes begin in input_
    size_t headAt_ = 0;         // where the live request's head begins in input_
    std::unique_ptr<Spanning> own_;
    Request* request_ = nullptr;
    size_t consumed_ = 0;  // bytes of the pending input that the last request took
    size_t headBytes_ = 0;
    Phase phase_ = Phase::idle;
    bool pendingInInput_ = false;
    bool ownLive_ = false;  // the own request's views point into input_
    bool chunkedBody_ = false;
    bool forceClose_ = false;
};

}  // namespace http
