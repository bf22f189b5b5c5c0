// The operator's listener: its routes, HTTP framing, keep-alive, and the bounds that keep a
// scraper from holding it.
#include "platform/metrics/listener.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "support/connection.hpp"

namespace {

using namespace std::chrono_literals;

// 127.0.0.1 at a port the system picks.
metrics::ListenAddress anyLoopbackPort() {
    // Port 1 just makes the text parse; the next line replaces it with 0, which tells bind to
    // choose a free port, so test runs side by side do not collide. The cast holds because the
    // text is an IPv4 address, and 0 needs no change of byte order.
    metrics::ListenAddress address = *metrics::parseListenAddress("127.0.0.1:1");
    reinterpret_cast<sockaddr_in&>(address.address).sin_port = 0;
    return address;
}

// A running listener with one route that counts its calls and one that answers 503. The first
// route's lambda keeps a pointer to this object, so the object must stay where it was built; the
// atomic member already rules out copies and moves.
struct Listening {
    explicit Listening(std::chrono::milliseconds timeout = metrics::sideTimeout) {
        // A write to a socket whose other end is closed raises SIGPIPE, which by default would end
        // the whole test program. Several tests here close connections from either side.
        ignoreSIGPIPE();
        std::vector<metrics::SideRoute> routes;
        routes.push_back(
            {"/metrics", [this] {
                 calls.fetch_add(1);
                 return metrics::SideAnswer{200, "text/plain; version=0.0.4; charset=utf-8", "up 1\n"};
             }});
        routes.push_back({"/ready", [] {
                              return metrics::SideAnswer{503, "text/plain; charset=utf-8", "stopping\n"};
                          }});
        // Port 0 is settled during the start, so clients have to ask port() for the real one.
        auto started = metrics::MetricsListener::start(anyLoopbackPort(), std::move(routes), timeout);
        EXPECT_TRUE(started.ok()) << started.error->text;
        listener = std::move(started.value);
    }
    int port() const { return listener->port(); }

    // Atomic because the route runs while the test thread is waiting for answers as a client. It
    // is declared before the listener, so it is destroyed after it and the route does not outlive
    // its counter.
    std::atomic<int> calls{0};
    std::unique_ptr<metrics::MetricsListener> listener;
};

TEST(MetricsListener, RoutesMethodsAndFraming) {
    Listening l;
    // Paths are matched whole with the query cut off: "/metrics?name[]=up" reaches the route,
    // "/metrics/" does not. A known path with another method is also a 404, not a 405. HTTP/1.1
    // without Host is refused, while HTTP/1.0 may leave it out.
    const struct {
        const char* request;
        const char* status;
        const char* body;
    } cases[] = {
        {"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK", "up 1\n"},
        {"GET /metrics?name[]=up HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK",
         "up 1\n"},
        {"GET /metrics HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", "up 1\n"},
        {"GET /ready HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 503 Service Unavailable",
         "stopping\n"},
        {"GET /metrics/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found",
         "404 page not found\n"},
        {"GET /3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found",
         "404 page not found\n"},
        {"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab", "HTTP/1.1 404 Not Found",
         "404 page not found\n"},
        {"GET /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request: missing required Host header",
         "400 Bad Request: missing required Host header"},
        {"\x01\x02\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request"},
    };
    for (const auto& c : cases) {
        const std::string bytes = exchange(l.port(), c.request);
        size_t used = 0;
        const std::optional<Answer> answer = parseAnswer(bytes, false, true, used);
        ASSERT_TRUE(answer) << c.request << "\n" << bytes;
        EXPECT_EQ(answer->statusLine, c.status) << c.request;
        EXPECT_EQ(answer->body, c.body) << c.request;
        // The HTTP/1.0, POST and 400 cases do not ask for a close, yet nothing may follow their
        // one answer either.
        EXPECT_EQ(used, bytes.size()) << "one answer, then the close: " << c.request;
        // The reader's own rejections are framed as the service frames them: by the close.
        if (answer->statusLine.find(" 400 ") != std::string::npos) continue;
        EXPECT_EQ(answer->field("Content-Length"), std::to_string(answer->body.size())) << c.request;
        EXPECT_TRUE(answer->field("Date")) << c.request;
    }
    // The three calls are the plain GET, the one with a query and the HTTP/1.0 one. "/ready" has a
    // lambda of its own that does not count, and the 404 and 400 cases must not reach a route.
    EXPECT_EQ(l.calls.load(), 3);
}

TEST(MetricsListener, HeadHasTheFieldsOfGetWithoutTheBody) {
    Listening l;
    Connection c(l.port());
    ASSERT_TRUE(c.send("HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The reader has to be told that this answers a HEAD request: Content-Length says 5, the size
    // of "up 1\n", but those bytes do not come, and waiting for them would stall.
    const std::optional<Answer> answer = c.readAnswer(true);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(answer->field("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(answer->field("Content-Length"), "5");
    EXPECT_EQ(answer->body, "");
    // The connection stays: the next answer follows with nothing in between.
    ASSERT_TRUE(c.send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::optional<Answer> next = c.readAnswer();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "up 1\n");
}

TEST(MetricsListener, KeepAliveAndPipelinedRequests) {
    Listening l;
    Connection c(l.port());
    const std::string get = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
    // Three requests go out in one send, so the listener must keep what it has read beyond the
    // first head and answer in the order asked. The 404 comes last to show that it does not end
    // the connection.
    ASSERT_TRUE(c.send(get + get + "GET /none HTTP/1.1\r\nHost: x\r\n\r\n"));
    for (const char* body : {"up 1\n", "up 1\n", "404 page not found\n"}) {
        const std::optional<Answer> answer = c.readAnswer();
        ASSERT_TRUE(answer) << body;
        EXPECT_EQ(answer->body, body);
        // Staying open is the default in HTTP/1.1, so the answer says nothing about it; HTTP/1.0
        // needs the explicit field below.
        EXPECT_FALSE(answer->field("Connection"));
    }
    // HTTP/1.0 keep-alive is answered in kind.
    ASSERT_TRUE(c.send("GET /metrics HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    const std::optional<Answer> kept = c.readAnswer();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->field("Connection"), "keep-alive");
    ASSERT_TRUE(c.send("GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    const std::optional<Answer> last = c.readAnswer();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->field("Connection"), "close");
    EXPECT_TRUE(c.endsWithoutData());
    // Two pipelined calls, the HTTP/1.0 one and the last make four; "/none" runs no route.
    EXPECT_EQ(l.calls.load(), 4);
}

TEST(MetricsListener, ALongHeadGets431) {
    Listening l;
    // The filler value alone is as long as sideHeadBytes, so the request line and the other fields
    // push the head over that size whatever its value.
    const std::string request =
        "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Fill: " + std::string(metrics::sideHeadBytes, 'a') +
        "\r\n\r\n";
    const std::string bytes = exchange(l.port(), request);
    EXPECT_EQ(bytes.substr(0, bytes.find("\r\n")), "HTTP/1.1 431 Request Header Fields Too Large");
    // The refusal has to come before routing, so the handler has not run.
    EXPECT_EQ(l.calls.load(), 0);
}

// A client that starts a head and stops, or one that stays idle, is closed after the time-out;
// meanwhile other clients are answered as usual.
TEST(MetricsListener, SlowClientsAreClosedAndHoldNoOneUp) {
    // A short time-out keeps the test quick; the waits at the end allow ten times as much, before
    // scaling, for a busy machine.
    Listening l(300ms);
    Connection slow(l.port());
    ASSERT_TRUE(slow.send("GET /metr"));
    Connection idle(l.port());
    // This client gets a full answer first and then falls silent, so the time-out must also cover
    // the gap between requests, not just an unfinished head.
    ASSERT_TRUE(idle.send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(idle.readAnswer());
    const std::string bytes =
        exchange(l.port(), "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(bytes.substr(0, bytes.find("\r\n")), "HTTP/1.1 200 OK");
    // The close comes without an answer: a client that is too slow gets no error status.
    EXPECT_TRUE(slow.endsWithoutData(scaled(3s)));
    EXPECT_TRUE(idle.endsWithoutData(scaled(3s)));
}

TEST(MetricsListener, ManyConnectionsAtOnceAreAllAnsweredInTurn) {
    Listening l;
    std::vector<Connection> held;
    // Eight more connections than sideConnections are opened before the first request is sent, so
    // the listener cannot simply serve them one by one as they come.
    for (size_t i = 0; i < metrics::sideConnections + 8; ++i) held.emplace_back(l.port());
    // Asking for a close lets an answered connection make room for one still waiting; kept alive,
    // the early ones would hold their places until the time-out.
    for (Connection& c : held)
        ASSERT_TRUE(c.send("GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    for (Connection& c : held) {
        const std::optional<Answer> answer = c.readAnswer();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->body, "up 1\n");
    }
}

TEST(MetricsListener, ATakenPortIsNamedAndStopClosesTheSocket) {
    Listening l;
    metrics::ListenAddress same = *metrics::parseListenAddress("127.0.0.1:" + std::to_string(l.port()));
    // No routes are needed, since the start must already fail at bind; the error text names the
    // address and port, so an operator can see which one is taken.
    const auto second = metrics::MetricsListener::start(same, {});
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error->text,
              "listen tcp 127.0.0.1:" + std::to_string(l.port()) + ": bind: address already in use");
    // The connection is checked before the stop, so that its end below is due to the stop and not
    // to a failed connect.
    Connection open(l.port());
    ASSERT_TRUE(open.connected());
    l.listener->stop();
    EXPECT_TRUE(open.endsWithoutData());
    // The listening socket must be gone too, so a new connect fails. port() is still asked after
    // the stop, so the listener has to remember its number.
    EXPECT_FALSE(Connection(l.port()).connected());
}

}  // namespace
