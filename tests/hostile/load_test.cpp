// Hostile and faulty clients against the running binary, while a well-behaved client keeps
// asking. After each scenario the server must be alive, the well-behaved client answered
// correctly throughout, and the server's descriptors back where they were. Each scenario runs
// twice: the second round must not raise the resident memory any further, so that what a
// scenario leaves resident is a high-water mark of reused memory and not a leak. (The server
// runs on one CPU here, so with one worker; see Service.)
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hostile/hostile.hpp"
#include "platform/http/request_reader.hpp"
#include "support/chunks.hpp"

using namespace hostile;

namespace {

class HostileClients : public ::testing::Test {
protected:
    void SetUp() override {
        service = std::make_unique<Service>();
        ASSERT_TRUE(service->started()) << service->failure();
    }
    void TearDown() override { service.reset(); }

    int port() const { return service->port(); }

    void runTwice(const std::string& name, const std::function<void()>& scenario) {
        scenario();
        if (HasFatalFailure()) return;
        const size_t first = service->expectRecovered(name + ", round 1");
        scenario();
        if (HasFatalFailure()) return;
        const size_t second = service->expectRecovered(name + ", round 2");
        if (!sanitized()) {
            EXPECT_LE(second, first + 2048)
                << "resident KiB grew from round 1 to round 2 (start " << service->baselineKiB() << ")";
        }
    }

    std::unique_ptr<Service> service;
};

// A request head of exactly `total` bytes (line ends included) asking for /3.
std::string headOfSize(size_t total) {
    std::string head = "GET /3 HTTP/1.1\r\nHost: hostile\r\nUser-Agent: curl/8.5.0\r\nX-Pad: v\r\n";
    for (int n = 0; head.size() + 2 < total; ++n) {
        const std::string name = "X-Pad-" + std::to_string(n) + ": ";
        const size_t room = total - head.size() - 2;
        if (room < name.size() + 3) {
            head.insert(head.size() - 2, room, 'v');  // too little room for a field: lengthen the last
            break;
        }
        head.append(name).append(std::min<size_t>(8000, room - name.size() - 2), 'v').append("\r\n");
    }
    return head + "\r\n";
}

constexpr size_t discardLimit = 256 * 1024;

struct BodyCase {
    const char* name;
    std::string framing;  // the header field that frames the body
    std::string body;
    bool kept;  // the connection goes on after the answer
};

std::string lengthField(size_t length) { return "Content-Length: " + std::to_string(length) + "\r\n"; }

// POST /3 with the body, then GET /4 behind it: under the limit both are answered on the same
// connection; over it the first answer says "Connection: close" and nothing follows.
void expectBodyHandled(int port, const BodyCase& c) {
    SCOPED_TRACE(c.name);
    Connection connection(port);
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(
        connection.send("POST /3 HTTP/1.1\r\nHost: h\r\nUser-Agent: curl/8.5.0\r\n" + c.framing + "\r\n"));
    // The head alone first, so that the whole body is still to come when the server decides.
    std::this_thread::sleep_for(100ms);
    std::jthread writer([&] { connection.send(c.body + curlGet(4, "Connection: close\r\n")); });
    const auto first = connection.readAnswer(false, scaled(10s));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(first->body, plainBody(3));
    if (c.kept) {
        EXPECT_FALSE(first->field("Connection")) << *first->field("Connection");
        const auto second = connection.readAnswer(false, scaled(10s));
        ASSERT_TRUE(second) << "the request behind the body was not answered";
        EXPECT_EQ(second->body, plainBody(4));
    } else {
        EXPECT_EQ(first->field("Connection").value_or(""), "close");
    }
    EXPECT_TRUE(connection.endsWithoutData(scaled(10s))) << "more came after the last answer";
}

const std::string answer431 =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n431 Request Header Fields Too Large";

}  // namespace

TEST_F(HostileClients, TenThousandIdleConnections) {
    runTwice("10000 idle connections", [&] {
        const size_t limit = raiseDescriptorLimit();
        const size_t count = std::min<size_t>(10000, limit > 400 ? limit - 300 : 0);
        if (count < 10000)
            std::cout << "descriptor limit " << limit << ": opening " << count << " connections\n";
        std::vector<int> idle = openIdleConnections(port(), count);
        ASSERT_EQ(idle.size(), count) << "connections that could be opened";
        // The server accepts and holds every one of them, and goes on answering meanwhile.
        const size_t held = awaitDescriptors(service->pid(), service->baselineDescriptors() + count);
        EXPECT_GE(held, service->baselineDescriptors() + count)
            << "descriptors of the server while they are open";
        EXPECT_TRUE(service->client().awaitAnswers(20))
            << "the well-behaved client while the idle ones are open";
        closeConnections(idle);
    });
}

TEST_F(HostileClients, RequestsSentOneByteAtATime) {
    runTwice("requests one byte at a time", [&] {
        const std::string requests =
            curlGet(2) +
            "POST /3 HTTP/1.1\r\nHost: h\r\nUser-Agent: curl/8.5.0\r\nContent-Length: 5\r\n\r\nhello" +
            "POST /4 HTTP/1.1\r\nHost: h\r\nUser-Agent: curl/8.5.0\r\nTransfer-Encoding: chunked\r\n"
            "Connection: close\r\n\r\n5;x=y\r\nhello\r\n0\r\nTrailer: t\r\n\r\n";
        std::vector<std::thread> clients;
        for (int c = 0; c < 6; ++c) {
            clients.emplace_back([&] {
                Connection connection(port());
                ASSERT_TRUE(connection.connected());
                for (char byte : requests) {
                    ASSERT_TRUE(connection.send(std::string_view(&byte, 1)));
                    std::this_thread::sleep_for(std::chrono::microseconds(500));
                }
                for (int id : {2, 3, 4}) {
                    const auto answer = connection.readAnswer(false, scaled(10s));
                    ASSERT_TRUE(answer) << "no answer for /" << id;
                    EXPECT_EQ(answer->statusLine, "HTTP/1.1 200 OK");
                    EXPECT_EQ(answer->body, plainBody(id));
                }
                EXPECT_TRUE(connection.endsWithoutData());
            });
        }
        for (std::thread& t : clients) t.join();
    });
}

TEST_F(HostileClients, ClientsThatDisconnectMidRequestAndMidAnswer) {
    runTwice("disconnects mid-request and mid-answer", [&] {
        const std::vector<std::string> partial = {
            "GET /1 HTTP/1.1\r\nHo",
            "GET /1 HTTP/1.1\r\nHost: h\r\nUser-Agent: curl/8.5.0\r\n",
            "POST /1 HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\nsome of the body",
            "POST /1 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc",
        };
        for (int round = 0; round < 2; ++round) {
            std::vector<Connection> sockets;
            for (int i = 0; i < 100; ++i) {
                sockets.emplace_back(port());
                ASSERT_TRUE(sockets.back().connected());
                sockets.back().send(partial[static_cast<size_t>(i) % partial.size()]);
            }
            std::this_thread::sleep_for(50ms);  // let the server read what was sent
            for (size_t i = 0; i < sockets.size(); ++i)
                sockets[i].close(/*reset=*/(i + static_cast<size_t>(round)) % 2 == 1);
        }
        // Mid-answer: a 1 MiB answer (eight of them pipelined) that the client stops reading.
        {
            std::vector<Connection> sockets;
            std::string pipelined;
            for (int i = 0; i < 8; ++i) pipelined += curlGet(longMessage);
            for (int i = 0; i < 40; ++i) {
                Connection socket(port(), {.receiveBuffer = 4096});
                ASSERT_TRUE(socket.connected());
                socket.send(pipelined);
                sockets.push_back(std::move(socket));
            }
            for (Connection& socket : sockets) {
                EXPECT_GT(socket.readSome(1000, scaled(5s)), 0u) << "the answer did not begin";
            }
            for (size_t i = 0; i < sockets.size(); ++i) sockets[i].close(/*reset=*/i % 2 == 1);
        }
    });
}

TEST_F(HostileClients, PipelineOfTenThousandRequests) {
    runTwice("a pipeline of 10000 requests", [&] {
        constexpr int count = 10000;
        std::string requests;
        for (int i = 0; i < count; ++i)
            requests += curlGet(i % 5 + 1, i == count - 1 ? "Connection: close\r\n" : "");
        Connection connection(port());
        ASSERT_TRUE(connection.connected());
        // Sent from a thread of its own: the answers fill the buffers while requests still go out.
        std::thread writer([&] { connection.send(requests); });
        int answered = 0;
        for (; answered < count; ++answered) {
            const auto answer = connection.readAnswer(false, scaled(20s));
            if (!answer) break;
            if (answer->body != plainBody(answered % 5 + 1)) {
                ADD_FAILURE() << "answer " << answered << " out of order: " << answer->body.substr(0, 40);
                break;
            }
        }
        writer.join();
        EXPECT_EQ(answered, count);
        EXPECT_TRUE(connection.endsWithoutData());
    });
}

TEST_F(HostileClients, HeaderBlocksAroundTheLimit) {
    runTwice("header blocks around the limit", [&] {
        // Just under the limit: answered, and the connection goes on.
        {
            Connection connection(port());
            ASSERT_TRUE(connection.connected());
            const std::string head = headOfSize(http::maxHeaderBytes - 16);
            ASSERT_EQ(head.size(), http::maxHeaderBytes - 16);
            ASSERT_TRUE(connection.send(head));
            const auto answer = connection.readAnswer(false, scaled(10s));
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->statusLine, "HTTP/1.1 200 OK");
            EXPECT_EQ(answer->body, plainBody(3));
            ASSERT_TRUE(connection.send(curlGet(4, "Connection: close\r\n")));
            const auto next = connection.readAnswer(false, scaled(10s));
            ASSERT_TRUE(next);
            EXPECT_EQ(next->body, plainBody(4));
        }
        // Just over it, as many fields and as one line without an end: 431, and closed.
        for (const std::string& head :
             {headOfSize(http::maxHeaderBytes + 16),
              "GET /3 HTTP/1.1\r\nX-Long: " + std::string(http::maxHeaderBytes + 100, 'l')}) {
            Connection connection(port());
            ASSERT_TRUE(connection.connected());
            connection.send(head);
            EXPECT_EQ(connection.readToEnd(scaled(10s)), answer431);
            EXPECT_TRUE(connection.ended());
        }
    });
}

TEST_F(HostileClients, RequestBodiesAroundTheDiscardLimit) {
    runTwice("request bodies around 256 KiB", [&] {
        for (const BodyCase& c : {BodyCase{"length just under", lengthField(discardLimit - 1),
                                           std::string(discardLimit - 1, 'b'), true},
                                  BodyCase{"length just over", lengthField(discardLimit + 1),
                                           std::string(discardLimit + 1, 'b'), false},
                                  BodyCase{"chunked just under", "Transfer-Encoding: chunked\r\n",
                                           chunkedBody(discardLimit - 6 * 1024), true},
                                  BodyCase{"chunked just over", "Transfer-Encoding: chunked\r\n",
                                           chunkedBody(discardLimit + 4 * 1024), false}}) {
            expectBodyHandled(port(), c);
        }
    });
}
