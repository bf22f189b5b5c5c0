// The connection's own state: its lists by phase, its input as it comes in pieces through a
// scratch buffer that is overwritten between reads, and what it holds against the budget.
#include "platform/http/connection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using http::Clock;
using http::Connection;
using http::Phase;

std::vector<const Connection*> listed(http::ConnectionList& list) {
    std::vector<const Connection*> out;
    for (const Connection* c = list.front(); c != nullptr; c = http::ConnectionList::next(*c))
        out.push_back(c);
    return out;
}

TEST(ConnectionLists, EachPhaseKeepsItsConnectionsOldestFirst) {
    http::MemoryBudget budget(1 << 20);
    Connection a(budget), b(budget), c(budget);
    http::ConnectionLists lists;
    const Clock::time_point t0 = Clock::now();
    lists.add(a, t0);
    lists.add(b, t0 + std::chrono::seconds(1));
    lists.add(c, t0 + std::chrono::seconds(2));
    EXPECT_EQ(listed(lists.of(Phase::idle)), (std::vector<const Connection*>{&a, &b, &c}));

    // Leaving from the middle, the front and the back keeps both lists linked in order.
    lists.enter(b, Phase::readingHead, t0 + std::chrono::seconds(3));
    lists.enter(a, Phase::readingHead, t0 + std::chrono::seconds(4));
    EXPECT_EQ(listed(lists.of(Phase::idle)), (std::vector<const Connection*>{&c}));
    EXPECT_EQ(listed(lists.of(Phase::readingHead)), (std::vector<const Connection*>{&b, &a}));
    EXPECT_EQ(b.phase(), Phase::readingHead);
    EXPECT_EQ(b.since(), t0 + std::chrono::seconds(3));

    // Entering the phase it is in again (progress) moves it to the back with the new time.
    lists.enter(b, Phase::readingHead, t0 + std::chrono::seconds(5));
    EXPECT_EQ(listed(lists.of(Phase::readingHead)), (std::vector<const Connection*>{&a, &b}));
    EXPECT_EQ(b.since(), t0 + std::chrono::seconds(5));

    lists.remove(c);
    lists.remove(a);
    EXPECT_EQ(lists.of(Phase::idle).front(), nullptr);
    EXPECT_EQ(listed(lists.of(Phase::readingHead)), (std::vector<const Connection*>{&b}));
    EXPECT_EQ(lists.size(), 1u);
    lists.remove(b);
    EXPECT_EQ(lists.size(), 0u);
    EXPECT_EQ(lists.of(Phase::readingHead).front(), nullptr);
}

TEST(ConnectionLists, MovesOutsideThePhaseTableAreRefused) {
    // The table itself: a connection is read before it is answered, and nothing leaves closing.
    EXPECT_TRUE(http::allowedMove(Phase::idle, Phase::readingHead));
    EXPECT_TRUE(http::allowedMove(Phase::sending, Phase::idle));
    EXPECT_TRUE(http::allowedMove(Phase::sending, Phase::sending));
    EXPECT_FALSE(http::allowedMove(Phase::idle, Phase::sending));
    EXPECT_FALSE(http::allowedMove(Phase::idle, Phase::discardingBody));
    EXPECT_FALSE(http::allowedMove(Phase::sending, Phase::discardingBody));
    for (size_t to = 0; to < http::phaseCount; ++to)
        EXPECT_FALSE(http::allowedMove(Phase::closing, static_cast<Phase>(to)));
}

// Only builds with the checks compiled in (Debug, the sanitizer suites) have this test.
#if defined(TOVIX_CHECKS) && TOVIX_CHECKS
TEST(ConnectionChecks, AForbiddenMoveOrACallOutOfTurnEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    http::MemoryBudget budget(1 << 20);
    EXPECT_DEATH(
        {
            Connection c(budget);
            http::ConnectionLists lists;
            lists.add(c, Clock::now());
            lists.enter(c, Phase::sending, Clock::now());
        },
        "phase moved in a way its table forbids");
    EXPECT_DEATH(
        {
            Connection c(budget);
            bool fits = true;
            c.discard("body", fits);
        },
        "discard\\(\\) without a body to drop");
    EXPECT_DEATH(
        {
            Connection c(budget);
            (void)c.request();
        },
        "request\\(\\) with no request read");
}
#endif

// Everything a request tells, as one comparable line.
std::string describe(const http::Request& r) {
    std::string out = std::string(r.method) + " " + r.path + "?" + std::string(r.rawQuery);
    for (const http::HeaderField& f : r.fields)
        out += " | " + std::string(f.name) + ": " + std::string(f.value);
    return out;
}

// Serves `stream` as the server does, handing it over in pieces of `piece` bytes through one
// scratch buffer that is scrubbed before every read. `keepEvery`: after every so many answers the
// input behind them is kept (as when an answer waits for the client). A log of the requests.
std::vector<std::string> serve(const std::string& stream, size_t piece, size_t keepEvery,
                               http::MemoryBudget& budget) {
    std::vector<std::string> log;
    auto connection = std::make_unique<Connection>(budget);
    Connection& c = *connection;
    http::Request shared;
    std::vector<char> scratch(std::max<size_t>(piece, 1));
    size_t at = 0;
    size_t answered = 0;
    bool wantInput = true;
    bool inBody = false;
    bool bodyDone = false;  // the request's body was just dropped: it is answered next
    for (;;) {
        if (wantInput) {
            if (at == stream.size()) break;
            const size_t n = std::min(piece, stream.size() - at);
            std::fill(scratch.begin(), scratch.end(), '#');
            std::memcpy(scratch.data(), stream.data() + at, n);
            at += n;
            const std::string_view bytes(scratch.data(), n);
            if (inBody) {
                bool fits = true;
                const Connection::Body body = c.discard(bytes, fits);
                if (body == Connection::Body::more) continue;
                inBody = false;
                if (body != Connection::Body::done) {
                    log.push_back("body refused");
                    break;
                }
                bodyDone = true;
            } else if (!c.received(bytes)) {
                log.push_back("over budget");
                break;
            }
        }
        const Connection::Step step = bodyDone ? Connection::Step::ready : c.readRequest(shared);
        bodyDone = false;
        if (step == Connection::Step::needMore) {
            if (!c.keepPending()) {
                log.push_back("over budget");
                break;
            }
            wantInput = true;
            continue;
        }
        if (step == Connection::Step::rejected) {
            log.push_back("rejected " + c.rejection().substr(0, 24));
            break;
        }
        if (step == Connection::Step::needBody) {
            inBody = true;
            wantInput = true;
            continue;
        }
        log.push_back(describe(c.request()) + (c.forceClose() ? " (close)" : ""));
        c.finishRequest();
        if (++answered % keepEvery == 0) c.keepPending();
        wantInput = c.pending().empty();
    }
    connection.reset();
    EXPECT_EQ(budget.used(), 0u) << "the connection gave back what it held";
    return log;
}

std::string get(const std::string& path, const std::string& fields = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: h\r\n" + fields + "\r\n";
}

TEST(Connection, RequestsComeOutTheSameWhateverThePieces) {
    std::string manyFields;
    for (int i = 0; i < 3000; ++i) manyFields += "F" + std::to_string(i) + ": v" + std::to_string(i) + "\r\n";
    struct Case {
        const char* name;
        std::string stream;
    };
    const Case cases[] = {
        {"pipelined", get("/a?q", "User-Agent:  curl/8 \r\n") + get("/b") + get("/c")},
        {"a long field", get("/x", "X-Long: " + std::string(70000, 'v') + "\r\n") + get("/after")},
        {"many fields", get("/m", manyFields) + get("/after")},
        {"length body",
         "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\nhello world" + get("/after")},
        {"large length body", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n" +
                                  std::string(100000, 'b') + get("/after")},
        {"chunked body",
         "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n"
         "0\r\nTrailer: t\r\n\r\n" +
             get("/after")},
        {"rejected after one",
         get("/ok") + "GET / HTTP/1.1\r\nHost: h\r\nBad Name: x\r\n\r\n" + get("/never")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        http::MemoryBudget budget(64 << 20);
        const std::vector<std::string> whole = serve(c.stream, c.stream.size(), 1000, budget);
        ASSERT_GE(whole.size(), 2u);
        for (size_t piece : {1, 7, 1460, 65536}) {
            if (piece == 1 && c.stream.size() > 20000) continue;  // slow, and 7 covers it
            for (size_t keepEvery : {1, 1000}) {
                SCOPED_TRACE("piece " + std::to_string(piece) + ", keep every " + std::to_string(keepEvery));
                EXPECT_EQ(serve(c.stream, piece, keepEvery, budget), whole);
            }
        }
    }
}

TEST(Connection, HoldsNothingWhenIdleAndStaysWithinTheBudget) {
    http::MemoryBudget budget(64 * 1024);
    {
        Connection c(budget);
        http::Request shared;
        // A whole request in the scratch buffer is read in place: nothing is held.
        const std::string whole = get("/1");
        ASSERT_TRUE(c.received(whole));
        ASSERT_EQ(c.readRequest(shared), Connection::Step::ready);
        EXPECT_EQ(c.heldBytes(), 0u);
        c.finishRequest();
        // A partial head is kept; within the connection's free share it asks the budget nothing.
        ASSERT_TRUE(c.received("GET /2 HTTP/1.1\r\nHost: h\r\n"));
        ASSERT_EQ(c.readRequest(shared), Connection::Step::needMore);
        ASSERT_TRUE(c.keepPending());
        EXPECT_EQ(c.heldBytes(), 0u);
        EXPECT_EQ(budget.used(), 0u);
        // Beyond the share it is counted.
        ASSERT_TRUE(c.received("X-Pad: " + std::string(40 * 1024, 'p')));
        EXPECT_GT(c.heldBytes(), 0u);
        EXPECT_LT(c.heldBytes(), 40u * 1024);
        EXPECT_EQ(budget.used(), c.heldBytes());
        // Input beyond the budget is refused, and nothing more is counted.
        const size_t before = budget.used();
        EXPECT_FALSE(c.received("X-Big: " + std::string(100 * 1024, 'x')));
        EXPECT_EQ(budget.used(), before);
        EXPECT_GT(c.askedBytes(), 64u * 1024);
        c.dropInput();
        EXPECT_EQ(c.heldBytes(), 0u);
        EXPECT_EQ(budget.used(), 0u);
        // An unsent answer is counted beyond its free share of 64 KiB, while it is held.
        EXPECT_TRUE(c.holdAnswer(60 * 1024));
        EXPECT_EQ(budget.used(), 0u);
        EXPECT_TRUE(c.holdAnswer(100 * 1024));
        EXPECT_EQ(budget.used(), 36u * 1024);
        EXPECT_FALSE(c.holdAnswer(200 * 1024));
        EXPECT_EQ(budget.used(), 36u * 1024);
        EXPECT_TRUE(c.holdAnswer(0));
    }
    EXPECT_EQ(budget.used(), 0u);
}

TEST(MemoryBudget, GrowsOnlyWithinItsLimit) {
    http::MemoryBudget budget(100);
    size_t a = 0, b = 0;
    EXPECT_TRUE(budget.adjust(a, 60));
    EXPECT_FALSE(budget.adjust(b, 41));
    EXPECT_EQ(b, 0u);
    EXPECT_TRUE(budget.adjust(b, 40));
    EXPECT_EQ(budget.used(), 100u);
    EXPECT_TRUE(budget.adjust(a, 10));
    EXPECT_EQ(budget.used(), 50u);
    EXPECT_TRUE(budget.adjust(a, 0));
    EXPECT_TRUE(budget.adjust(b, 0));
    EXPECT_EQ(budget.used(), 0u);
}

}  // namespace
