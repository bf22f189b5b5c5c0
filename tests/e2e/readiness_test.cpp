// The operator's /ready and /live beside /metrics: ready while the service accepts and has
// something to serve, not ready from the moment a stop begins (while the joke listener goes on
// answering through the stop's delay) or when there is nothing to serve; live while the workers
// turn their loops.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "support/connection.hpp"
#include "support/sanitizers.hpp"
#include "support/server.hpp"

namespace {

const std::string content = R"({"name":"r","id":1,"messages":[{"id":1,"text":"one"}]})";

struct Probe {
    std::string status;  // "200", "503", or empty when nothing came
    std::string body;
};

Probe probe(int port, const std::string& path) {
    const std::string bytes =
        ::exchange(port, "GET " + path + " HTTP/1.1\r\nHost: m\r\nConnection: close\r\n\r\n");
    Probe p;
    if (bytes.rfind("HTTP/1.1 ", 0) == 0) p.status = bytes.substr(9, 3);
    const size_t body = bytes.find("\r\n\r\n");
    if (body != std::string::npos) p.body = bytes.substr(body + 4);
    return p;
}

std::vector<std::string> metricsOn(int metricsPort, std::vector<std::string> more = {}) {
    std::vector<std::string> launcher = {"/usr/bin/env",
                                         "TOVIX_METRICS_LISTEN=" + std::to_string(metricsPort)};
    launcher.insert(launcher.end(), more.begin(), more.end());
    return launcher;
}

TEST(Readiness, ReadyAndLiveWhileServing) {
    const int metricsPort = freeLoopbackPort();
    TovixServer server(content, "page", {}, metricsOn(metricsPort));
    ASSERT_TRUE(server.started()) << server.failure();
    ASSERT_TRUE(connectWhenListening(metricsPort).connected());
    const Probe ready = probe(metricsPort, "/ready");
    EXPECT_EQ(ready.status, "200");
    EXPECT_EQ(ready.body, "ready\n");
    const Probe live = probe(metricsPort, "/live");
    EXPECT_EQ(live.status, "200");
    EXPECT_EQ(live.body, "live\n");
    // HEAD as GET, without the body; other paths are not the operator's.
    const std::string head =
        ::exchange(metricsPort, "HEAD /ready HTTP/1.1\r\nHost: m\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.1 200 ", 0), 0u) << head;
    EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "");
    EXPECT_EQ(probe(metricsPort, "/ready/").status, "404");
}

// A content file with nothing to serve: every joke answer is a 503, and so is /ready, so that
// probes and proxies keep clients away; the process itself is live.
TEST(Readiness, NothingToServeIsNotReady) {
    for (const std::string& nothing : {std::string(R"({"messages":[]})"), std::string("null"),
                                       std::string(R"({"messages":[{"id":1,"text":["a",1]}]})")}) {
        SCOPED_TRACE(nothing);
        const int metricsPort = freeLoopbackPort();
        TovixServer server(nothing, "page", {}, metricsOn(metricsPort));
        ASSERT_TRUE(server.started()) << server.failure();
        ASSERT_TRUE(connectWhenListening(metricsPort).connected());
        const Probe ready = probe(metricsPort, "/ready");
        EXPECT_EQ(ready.status, "503");
        EXPECT_EQ(ready.body, "nothing to serve\n");
        EXPECT_EQ(probe(metricsPort, "/live").status, "200");
    }
}

// From the stop signal on /ready says 503, while for the stop's delay the joke listener still
// takes new connections and answers them, each answer closing its connection.
TEST(Readiness, NotReadyFromTheMomentAStopBegins) {
    const int metricsPort = freeLoopbackPort();
    TovixServer server(content, "page", {}, metricsOn(metricsPort, {"TOVIX_STOP_DELAY=30"}));
    ASSERT_TRUE(server.started()) << server.failure();
    ASSERT_TRUE(connectWhenListening(metricsPort).connected());
    ASSERT_EQ(probe(metricsPort, "/ready").status, "200");
    ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
    Probe ready;
    const auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(5));
    do {
        ready = probe(metricsPort, "/ready");
        if (ready.status == "503") break;
        usleep(10000);
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(ready.status, "503");
    EXPECT_EQ(ready.body, "stopping\n");
    EXPECT_EQ(probe(metricsPort, "/live").status, "200");
    const std::string joke =
        exchange(server.port(), "GET /1 HTTP/1.1\r\nHost: t\r\nUser-Agent: curl/8\r\n\r\n");
    EXPECT_EQ(joke.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << joke;
    EXPECT_NE(joke.find("\r\nConnection: close\r\n"), std::string::npos) << joke;
    EXPECT_TRUE(server.running());
}

}  // namespace
