#include "platform/http/connection.hpp"

#include <algorithm>

#include "platform/http/check.hpp"

namespace http {

namespace {

// What one read brings at most (the server's scratch buffer).
constexpr size_t inputStep = 64 * 1024;

}  // namespace

bool allowedMove(Phase from, Phase to) {
    // Rows: from; columns: to, in the order idle, readingHead, discardingBody, sending, closing.
    static constexpr bool moves[phaseCount][phaseCount] = {
        {false, true, false, false, true},  // idle: bytes come, or it is closed
        {true, true, true, true, true},     // readingHead: answered, next head, body, sending
        {true, true, true, true, true},     // discardingBody: as a head, once the body is dropped
        {true, true, false, true, true},    // sending: sent, then waiting or the next head
        {false, false, false, false, false},
    };
    return moves[static_cast<size_t>(from)][static_cast<size_t>(to)];
}

bool MemoryBudget::adjust(size_t& held, size_t wanted) {
    if (wanted == held) return true;
    if (wanted < held) {
        used_.fetch_sub(held - wanted, std::memory_order_relaxed);
        held = wanted;
        return true;
    }
    const uint64_t more = wanted - held;
    const uint64_t before = used_.fetch_add(more, std::memory_order_relaxed);
    if (before + more > limit_) {
        used_.fetch_sub(more, std::memory_order_relaxed);
        return false;
    }
    held = wanted;
    return true;
}

// Read this before moving or removing `c`: both change its links.
Connection* ConnectionList::next(const Connection& c) { return c.next_; }

void ConnectionList::pushBack(Connection& c) {
    c.prev_ = tail_;
    c.next_ = nullptr;
    if (tail_) {
        tail_->next_ = &c;
    } else {
        head_ = &c;
    }
    tail_ = &c;
    ++size_;
}

// `c` must be in this very list: a missing neighbour is taken to mean that `c` is its head or
// tail.
void ConnectionList::remove(Connection& c) {
    if (c.prev_) {
        c.prev_->next_ = c.next_;
    } else {
        head_ = c.next_;
    }
    if (c.next_) {
        c.next_->prev_ = c.prev_;
    } else {
        tail_ = c.prev_;
    }
    c.prev_ = nullptr;
    c.next_ = nullptr;
    --size_;
}

size_t ConnectionLists::size() const {
    size_t total = 0;
    for (const ConnectionList& list : lists_) total += list.size();
    return total;
}

void ConnectionLists::add(Connection& c, Clock::time_point now) {
    c.phase_ = Phase::idle;
    c.since_ = now;
    c.began_ = now;
    c.phaseBytes_ = 0;
    of(Phase::idle).pushBack(c);
}

void ConnectionLists::enter(Connection& c, Phase phase, Clock::time_point now) {
    TOVIX_CHECK(allowedMove(c.phase_, phase), "a connection's phase moved in a way its table forbids");
    of(c.phase_).remove(c);
    // Within a head, the phase is entered once: entering it again is the next head.
    if (phase != c.phase_ || phase == Phase::readingHead) {
        c.began_ = now;
        c.phaseBytes_ = 0;
    }
    c.phase_ = phase;
    c.since_ = now;
    of(phase).pushBack(c);
}

void ConnectionLists::remove(Connection& c) { of(c.phase_).remove(c); }

Connection::~Connection() { budget_.adjust(held_, 0); }

bool Connection::account() {
    // A string's own small buffer is part of the connection, not held memory.
    static const size_t inPlace = std::string().capacity();
    size_t input = input_.capacity() > inPlace ? input_.capacity() : 0;
    if (own_) {
        const Request& r = own_->request;
        input += sizeof(Spanning) + r.fields.capacity() * sizeof(HeaderField) + r.path.capacity();
    }
    const auto beyond = [](size_t bytes, size_t free) { return bytes > free ? bytes - free : 0; };
    asked_ = beyond(input, freeInputBytes) + beyond(unsent_, freeAnswerBytes);
    return budget_.adjust(held_, asked_);
}

size_t Connection::appendInput(std::string_view bytes) {
    // The first byte still needed: the live request's head or the first pending byte.
    size_t from = pendingInInput_ ? inputStart_ : input_.size();
    if (ownLive_) from = std::min(from, headAt_);
    // With room left the bytes do not move, so offsets and views stay right.
    if (input_.capacity() - input_.size() >= bytes.size()) {
        const size_t at = input_.size();
        input_.append(bytes);
        return at;
    }
    // Growing: the bytes move to a larger string, without what is done with, and the views of
    // the live request move with them. Doubling keeps the moves few for a head in many pieces;
    // no more than a head at the size limit and one read behind it is asked for ahead.
    const size_t kept = input_.size() - from;
    std::string grown;
    grown.reserve(std::max(kept + bytes.size(), std::min(2 * kept, maxHeaderBytes + inputStep)));
    grown.append(input_, from, kept);
    grown.append(bytes);
    if (ownLive_) {
        moveHeadViews(own_->request, input_.data() + from, grown.data());
        // `from` is at most headAt_, and at most inputStart_ where that is in use, so neither goes
        // below 0: 700 and 900 become 0 and 200.
        headAt_ -= from;
    }
    if (pendingInInput_) inputStart_ -= from;
    input_.swap(grown);
    return kept;
}

void Connection::takeOwnRequest(const Request& from, const char* oldBase) {
    if (!own_) own_ = std::make_unique<Spanning>();
    if (&from != &own_->request) own_->request = from;
    // The head must already lie in input_ at headAt_: both callers copy it and set the offset
    // first.
    moveHeadViews(own_->request, oldBase, input_.data() + headAt_);
    request_ = &own_->request;
    ownLive_ = true;
}

// To be called after a change of input_, which can leave pending_ pointing at bytes that moved.
void Connection::syncPending() {
    pending_ = std::string_view(input_).substr(inputStart_);
    pendingInInput_ = true;
}

bool Connection::received(std::string_view bytes) {
    if (!pendingInInput_ && input_.empty()) {
        pending_ = bytes;
        return true;
    }
    if (!pendingInInput_) inputStart_ = input_.size();
    pendingInInput_ = true;
    appendInput(bytes);
    syncPending();
    return account();
}

Connection::Step Connection::readRequest(Request& shared) {
    Request* request = &shared;
    if (pendingInInput_) {
        if (!own_) own_ = std::make_unique<Spanning>();
        request = &own_->request;
    }
    request_ = request;
    // A head that is not complete yet keeps its reader's progress with its request.
    HeadProgress start;
    HeadProgress& progress = own_ ? own_->progress : start;
    ReadResult read = readRequestHead(pending_, *request, progress);
    if (read.status == ReadStatus::needMore) {
        if (!pendingInInput_) {
            // The head began in the scratch buffer: it and the request move to the connection.
            const char* old = pending_.data();
            inputStart_ = appendInput(pending_);
            headAt_ = inputStart_;
            takeOwnRequest(shared, old);
            own_->progress = progress;
            syncPending();
        } else {
            headAt_ = inputStart_;
            ownLive_ = true;
        }
        return Step::needMore;
    }
    if (read.status == ReadStatus::rejected) {
        if (!own_) own_ = std::make_unique<Spanning>();
        own_->rejection = std::move(read.answer);
        return Step::rejected;
    }
    consumed_ = read.consumed;
    headBytes_ = read.consumed;
    forceClose_ = false;
    return readBody(*request);
}

Connection::Step Connection::readBody(const Request& request) {
    const std::string_view after = pending_.substr(headBytes_);
    // A connection that closes after this answer anyway does not read the body.
    if (request.framing == BodyFraming::length && !request.closeAfter) {
        if (request.contentLength >= discardLimit) {
            forceClose_ = true;
        } else if (request.contentLength <= after.size()) {
            consumed_ += static_cast<size_t>(request.contentLength);
        } else {
            const uint64_t left = request.contentLength - after.size();
            chunkedBody_ = false;
            keepHeadAlone();
            own_->bodyLeft = left;
            return Step::needBody;
        }
    } else if (request.framing == BodyFraming::chunked && !request.closeAfter) {
        ChunkedBodyReader chunked(discardLimit);
        size_t used = 0;
        const auto status = chunked.feed(after, used);
        if (status == ChunkedBodyReader::Status::malformed ||
            status == ChunkedBodyReader::Status::overLimit) {
            forceClose_ = true;
        } else if (status == ChunkedBodyReader::Status::done) {
            consumed_ += used;
        } else {
            chunkedBody_ = true;
            keepHeadAlone();
            own_->chunked = chunked;
            return Step::needBody;
        }
    }
    return Step::ready;
}

void Connection::keepHeadAlone() {
    const std::string_view head = pending_.substr(0, headBytes_);
    if (!pendingInInput_) {
        input_.assign(head);
        headAt_ = 0;
        takeOwnRequest(*request_, head.data());
    } else {
        headAt_ = inputStart_;
        input_.resize(headAt_ + headBytes_);
        ownLive_ = true;
    }
    // What follows the body is appended behind the head once the body is done.
    inputStart_ = input_.size();
    syncPending();
    // The head is no longer among the pending bytes, so finishRequest() must not take it off
    // again.
    consumed_ = 0;
}

const Request& Connection::request() const {
    TOVIX_CHECK(request_ != nullptr, "request() with no request read");
    return *request_;
}

Connection::Body Connection::discard(std::string_view bytes, bool& fits) {
    TOVIX_CHECK(own_ != nullptr && request_ != nullptr, "discard() without a body to drop");
    fits = true;
    size_t used = 0;
    if (!chunkedBody_) {
        uint64_t& left = own_->bodyLeft;
        used = static_cast<size_t>(std::min<uint64_t>(left, bytes.size()));
        left -= used;
        if (left != 0) return Body::more;
    } else {
        const auto status = own_->chunked.feed(bytes, used);
        if (status == ChunkedBodyReader::Status::malformed) {
            forceClose_ = true;
            return Body::malformed;
        }
        if (status == ChunkedBodyReader::Status::overLimit) {
            forceClose_ = true;
            return Body::tooLong;
        }
        if (status != ChunkedBodyReader::Status::done) return Body::more;
    }
    appendInput(bytes.substr(used));
    syncPending();
    fits = account();
    return Body::done;
}

void Connection::finishRequest() {
    pending_.remove_prefix(consumed_);
    if (pendingInInput_) inputStart_ += consumed_;
    consumed_ = 0;
    // From here on appendInput() may leave the head's bytes behind when it grows input_.
    ownLive_ = false;
    request_ = nullptr;
    if (pending_.empty()) dropInput();
}

bool Connection::keepPending() {
    if (!pendingInInput_ && !pending_.empty()) {
        inputStart_ = appendInput(pending_);
        syncPending();
    }
    // Needed even when nothing was copied: readRequest() can grow what is held without telling the
    // budget.
    return account();
}

bool Connection::holdAnswer(size_t bytes) {
    // Replaces the earlier figure; on refusal it goes back to 0 so that later calls of account()
    // do not count the answer.
    unsent_ = bytes;
    if (account()) return true;
    unsent_ = 0;
    return false;
}

void Connection::dropInput() {
    pending_ = {};
    pendingInInput_ = false;
    inputStart_ = 0;
    ownLive_ = false;
    // Swapping frees the buffer, whereas clear() would keep its capacity, which account() counts.
    std::string().swap(input_);
    // The rejection text goes too, so it has to be taken from rejection() before.
    own_.reset();
    account();
}

}  // namespace http
