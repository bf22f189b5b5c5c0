// Limits against the real binary: both address families on one port, accepting that pauses, but
// goes on, when the process runs out of descriptors, and chunked bodies around the discard limit.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/chunks.hpp"
#include "support/run.hpp"
#include "support/server.hpp"

namespace {

const std::string content = R"({"name":"l","id":1,"messages":[{"id":1,"text":"one"}]})";
const std::string request = "GET /1 HTTP/1.1\r\nHost: t\r\nUser-Agent: curl\r\n\r\n";
const std::string plainOne =
    "\xD0\x90\xD0\xBD\xD0\xB5\xD0\xBA \xE2\x84\x96"
    "1\n\none\n";

// Sends the request to [::1]:port and gives everything until the answer's end or the limit.
std::string askOverIPv6(int port) {
    Connection connection(port, {.ipv6 = true});
    if (!connection.connected()) return "cannot connect";
    connection.send("GET /1 HTTP/1.1\r\nHost: t\r\nUser-Agent: curl\r\nConnection: close\r\n\r\n");
    return connection.readToEnd(scaled(3s));
}

TEST(HTTPListener, BothAddressFamiliesOnOnePort) {
    TovixServer server(content, "page");
    ASSERT_TRUE(server.started()) << server.failure();
    // Starting it already reached it over IPv4; now IPv6 loopback, where the system has it.
    const int probe = socket(AF_INET6, SOCK_STREAM, 0);
    if (probe < 0) GTEST_SKIP() << "no IPv6 here";
    close(probe);
    const std::string answer = askOverIPv6(server.port());
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find(plainOne), std::string::npos) << answer;
}

TEST(HTTPListener, AcceptingGoesOnAfterRunningOutOfDescriptors) {
    // One worker, a hard limit of 40 descriptors (about 30 connections) and no reserve, so that
    // accepting runs out of descriptors.
    TovixServer server(content, "page", {},
                       {"/usr/bin/env", "TOVIX_CONNECTION_RESERVE=0", "/usr/bin/prlimit", "--nofile=40:40",
                        "/usr/bin/taskset", "-c", "0"});
    ASSERT_TRUE(server.started()) << server.failure();
    const int port = server.port();
    {
        // Idle connections beyond the limit: the longest-idle ones are closed to make room, so a
        // new client is answered.
        std::vector<std::unique_ptr<Connection>> held;
        for (int i = 0; i < 61; ++i) held.push_back(std::make_unique<Connection>(port));
        usleep(100000);
        Connection fresh(port);
        fresh.send(request);
        const auto answer = fresh.readAnswer(false, scaled(2s));
        EXPECT_TRUE(answer && answer->body == plainOne) << "no answer with idle connections at the limit";
    }
    {
        // Connections in the middle of a request are never closed for room: accepting waits
        // (and says why) until descriptors are free again.
        std::vector<std::unique_ptr<Connection>> held;
        for (int i = 0; i < 60; ++i) {
            held.push_back(std::make_unique<Connection>(port));
            held.back()->send("GET /1 HTTP/1.1\r\nHost: h\r\n");
            usleep(3000);  // read by the server before the next one comes
        }
        // Polled: the line comes once the server has tried to accept beyond its limit.
        EXPECT_TRUE(server.waitForErrors("too many open files")) << server.errors();
    }
    // Descriptors are free again: new connections are accepted and served.
    Connection later(port);
    later.send(request);
    const auto again = later.readAnswer(false, scaled(3s));
    EXPECT_TRUE(again && again->body == plainOne) << "not served once descriptors were free again";
    EXPECT_TRUE(server.running()) << "stdout: " << server.output() << " stderr: " << server.errors();
    server.stop();
    // Read whole once the process has ended. One line per failed attempt, with growing pauses: a
    // handful of lines, not a flood.
    const std::string errors = server.errors();
    EXPECT_NE(errors.find("too many open files"), std::string::npos) << errors;
    const size_t lines = countOf(errors, "\n");
    EXPECT_GE(lines, 1u);
    EXPECT_LT(lines, 30u) << errors;
}

TEST(HTTPListener, SoftDescriptorLimitIsRaisedToTheHardOne) {
    // A soft limit of 24 would stop accepting after about 15 connections; the hard limit of 400
    // leaves room for all 100.
    TovixServer server(content, "page", {},
                       {"/usr/bin/prlimit", "--nofile=24:400", "/usr/bin/taskset", "-c", "0"});
    ASSERT_TRUE(server.started()) << server.failure();
    int answered = 0;
    {
        std::vector<std::unique_ptr<Connection>> held;
        while (held.size() < 100) held.push_back(std::make_unique<Connection>(server.port()));
        for (auto& connection : held) {
            connection->send(request);
            const auto answer = connection->readAnswer(false, scaled(2s));
            if (answer && answer->body == plainOne) ++answered;
        }
    }
    EXPECT_EQ(answered, 100);
    EXPECT_TRUE(server.running());
    server.stop();
    EXPECT_EQ(server.errors(), "");
}

// Request bodies that the server reads and discards (shorter than 256 KiB) or leaves unread,
// closing the connection after the answer. The chunked reader's own table holds every way of
// crossing the limit; these rows show the server's limit at work on the wire.
TEST(HTTPLimits, BodiesAroundTheDiscardLimit) {
    TovixServer server(content, "page");
    ASSERT_TRUE(server.started()) << server.failure();
    // Attacks send up to this much; a server that stops reading leaves most of it unsent.
    constexpr size_t flood = 64 << 20;
    std::string endlessTrailer = "0\r\n";
    while (endlessTrailer.size() < flood) endlessTrailer += "X-Pad: " + std::string(4000, 'v') + "\r\n";
    struct Case {
        const char* name;
        std::string framing;  // the header field that frames the body
        std::string body;
        bool kept;  // the request behind the body is answered on the same connection
    };
    const std::string chunked = "Transfer-Encoding: chunked\r\n";
    const std::vector<Case> cases = {
        {"a length of 256 KiB, sent with the head: too long to be read", "Content-Length: 262144\r\n",
         std::string(262144, 'e'), false},
        {"a length over 256 KiB, most of it never sent: answered at once", "Content-Length: 300000\r\n",
         "abc", false},
        {"256 KiB of chunked data", chunked, chunks(32, 8192) + "0\r\n\r\n", true},
        {"256 KiB and one byte of chunked data", chunked, chunks(32, 8192) + "1\r\nd\r\n0\r\n\r\n", false},
        {"an endless trailer section", chunked, endlessTrailer, false},
    };
    const std::string head = "POST /1 HTTP/1.1\r\nHost: t\r\nUser-Agent: curl\r\n";
    const std::string behind = "GET /1 HTTP/1.1\r\nHost: t\r\nUser-Agent: curl\r\nConnection: close\r\n\r\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Connection connection(server.port());
        ASSERT_TRUE(connection.connected());
        bool sentAll = false;
        std::jthread writer([&] { sentAll = connection.send(head + c.framing + "\r\n" + c.body + behind); });
        const auto first = connection.readAnswer(false, scaled(10s));
        if (first) {
            EXPECT_EQ(first->body, plainOne);
            EXPECT_EQ(first->field("Connection").value_or(""), c.kept ? "" : "close");
        } else {
            ADD_FAILURE() << "no answer";
        }
        if (c.kept) {
            const auto second = connection.readAnswer(false, scaled(10s));
            EXPECT_TRUE(second && second->body == plainOne) << "the request behind the body was not answered";
        }
        EXPECT_TRUE(connection.endsWithoutData(scaled(10s))) << "more came after the last answer";
        writer.join();
        if (c.body.size() > flood / 2) {
            EXPECT_FALSE(sentAll) << "the server read the whole flood";
        }
    }
}

}  // namespace
