// Clients that try to hold on to the server's descriptors, memory or time, while a well-behaved
// client keeps asking beside them. The server runs with short time-outs, a small memory budget
// and a low descriptor limit (through its environment and the launcher) so that each attack
// plays out in seconds. Throughout, the well-behaved client must be answered within a second;
// afterwards the server's descriptors must be back and its resident memory within 2 MiB of where
// it started.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hostile/hostile.hpp"
#include "platform/http/request_reader.hpp"

using namespace hostile;

namespace {

constexpr int budgetMiB = 24;
constexpr size_t slackKiB = 2048;

// Time-outs of 2 s (the head's `headerSeconds`), a reserve of 32 descriptors and a budget of
// `mib` MiB.
std::vector<std::string> shortLimits(int mib = budgetMiB, int headerSeconds = 2) {
    return {"/usr/bin/env", "TOVIX_HEADER_TIMEOUT=" + std::to_string(headerSeconds), "TOVIX_SEND_TIMEOUT=2",
            "TOVIX_CONNECTION_RESERVE=32", "TOVIX_MEMORY_BUDGET=" + std::to_string(mib) + "M"};
}

std::vector<std::string> withDescriptorLimit(size_t limit) {
    std::vector<std::string> launcher = shortLimits();
    launcher.push_back("/usr/bin/prlimit");
    launcher.push_back("--nofile=" + std::to_string(limit) + ":" + std::to_string(limit));
    return launcher;
}

// CPU time (user and system) the process has used, in milliseconds.
long cpuMilliseconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long ticks = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index >= 14) ticks += std::stol(field);
    }
    return ticks * 1000 / sysconf(_SC_CLK_TCK);
}

class Attacks : public ::testing::Test {
protected:
    void start(std::vector<std::string> launcher, const std::string& content = contentFile()) {
        service = std::make_unique<Service>(std::move(launcher), content);
        ASSERT_TRUE(service->started()) << service->failure();
        cpuAtStart = cpuMilliseconds(service->pid());
    }
    void TearDown() override { service.reset(); }

    int port() const { return service->port(); }

    // The well-behaved client's figures and the server's memory while the attack is on.
    void noteDuring(const std::string& scenario) {
        const size_t kib = residentKiB(service->pid());
        peakKiB = std::max(peakKiB, kib);
        std::cout << "[ " << scenario << " ] during: resident KiB " << kib << " (start "
                  << service->baselineKiB() << "), descriptors " << openDescriptors(service->pid()) << "\n";
    }

    // After the attack: everything back and, with `promptly`, the client never kept waiting.
    // Prints the attack's figures.
    void expectRecovered(const std::string& scenario, bool promptly = true) {
        const size_t kib = service->expectRecovered(scenario);
        const auto slowest = service->client().slowest();
        if (!sanitized()) {
            EXPECT_LE(kib, service->baselineKiB() + slackKiB) << "resident KiB after " << scenario;
            // Within a second on a quiet machine (the figure is printed); the bound asserted
            // leaves room for a machine busy with other work (a connection attempt whose first
            // packet is lost is tried again after 1 s and 3 s), well below a stuck service.
            if (promptly) {
                EXPECT_LE(slowest.count(), 5000) << "the well-behaved client waited this long (ms)";
            }
        }
        std::cout << "[ " << scenario << " ] peak resident KiB " << peakKiB << ", server CPU ms "
                  << cpuMilliseconds(service->pid()) - cpuAtStart << ", well-behaved slowest "
                  << slowest.count() << " ms\n";
    }

    std::unique_ptr<Service> service;
    long cpuAtStart = 0;
    size_t peakKiB = 0;
};

TEST_F(Attacks, IdleConnectionsBeyondTheDescriptorLimit) {
    constexpr size_t limit = 512;
    start(withDescriptorLimit(limit));
    if (HasFatalFailure()) return;
    const size_t wanted = std::min<size_t>(3 * limit, raiseDescriptorLimit() - 100);
    for (int round = 0; round < 2; ++round) {
        std::vector<int> idle = openIdleConnections(port(), wanted);
        ASSERT_EQ(idle.size(), wanted);
        // The longest-idle ones are closed to make room; the server stays below its limit and
        // the well-behaved client keeps getting in.
        EXPECT_TRUE(service->client().awaitAnswers(20, scaled(10s))) << "while the idle connections are open";
        noteDuring("idle connections");
        EXPECT_LT(openDescriptors(service->pid()), limit);
        // More keep coming: the oldest go, the newest are held.
        std::vector<int> more = openIdleConnections(port(), limit / 2);
        EXPECT_TRUE(service->client().awaitAnswers(20, scaled(10s))) << "while more idle connections come";
        closeConnections(more);
        closeConnections(idle);
        expectRecovered("idle connections beyond the limit, round " + std::to_string(round + 1));
    }
}

TEST_F(Attacks, UnfinishedHeadsNearTheSizeLimit) {
    start(shortLimits());
    if (HasFatalFailure()) return;
    const std::string head =
        "GET /3 HTTP/1.1\r\nHost: h\r\nX-Pad: " + std::string(http::maxHeaderBytes - 64, 'p');
    for (int round = 0; round < 2; ++round) {
        std::vector<std::unique_ptr<Connection>> attackers;
        for (int i = 0; i < 40; ++i) {
            attackers.push_back(std::make_unique<Connection>(port()));
            ASSERT_TRUE(attackers.back()->connected());
            attackers.back()->send(head);  // refused part-way once over the budget
        }
        noteDuring("unfinished heads");
        if (!sanitized()) {
            EXPECT_LE(peakKiB, service->baselineKiB() + budgetMiB * 1024 + 8 * 1024)
                << "held beyond the budget";
        }
        // Every one ends without an answer: over the budget at once, the others at the time-out.
        for (auto& attacker : attackers) EXPECT_TRUE(attacker->endsWithoutData(scaled(6s)));
        expectRecovered("unfinished heads near 1 MiB, round " + std::to_string(round + 1));
    }
}

TEST_F(Attacks, LongRedirectsThatAreNeverRead) {
    start(shortLimits());
    if (HasFatalFailure()) return;
    // A 1 MiB target of ampersands: a Location of 1 MiB and a link body of 5 MiB.
    const std::string request =
        "GET //" + std::string(http::maxHeaderBytes - 200, '&') + " HTTP/1.1\r\nHost: h\r\n\r\n";
    for (int round = 0; round < 2; ++round) {
        std::vector<Connection> attackers;
        // A dozen: more than the budget holds; each answer takes the one worker a while to build.
        for (int i = 0; i < 12; ++i) {
            Connection socket(port(), {.receiveBuffer = 4096});
            ASSERT_TRUE(socket.connected());
            socket.send(request);
            attackers.push_back(std::move(socket));
        }
        std::this_thread::sleep_for(300ms);
        noteDuring("redirects never read");
        if (!sanitized()) {
            EXPECT_LE(peakKiB, service->baselineKiB() + budgetMiB * 1024 + 8 * 1024)
                << "held beyond the budget";
        }
        // The answers that did not fit are given up at once, the others after the send time-out.
        const size_t before = service->baselineDescriptors();
        EXPECT_EQ(settleDescriptors(service->pid(), before, scaled(6s)), before)
            << "the connections were not closed";
        attackers.clear();
        expectRecovered("redirects of 1 MiB never read, round " + std::to_string(round + 1));
    }
}

TEST_F(Attacks, LargeAnswersLeaveNoLargeBuffers) {
    // Message 8 is 64 MiB long.
    std::string content = contentFile();
    content.insert(content.rfind(']'), R"(,{"id":8,"text":")" + std::string(64 << 20, 't') + R"("})");
    // The budget must hold what a client that reads slowly has not taken of a 64 MiB answer.
    start(shortLimits(256), content);
    if (HasFatalFailure()) return;
    const std::string target = "//" + std::string(1 << 20, 'r');
    for (int i = 0; i < 100; ++i) {
        Connection connection(port());
        ASSERT_TRUE(connection.send("GET " + target + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
        const auto answer = connection.readAnswer(false, scaled(10s));
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->statusLine, "HTTP/1.1 301 Moved Permanently");
        ASSERT_EQ(answer->field("Location").value_or("").size(), target.size() - 1);
    }
    noteDuring("redirects of 1 MiB");
    for (const std::string agent : {"curl/8.5.0", "Mozilla/5.0"}) {
        Connection connection(port());
        ASSERT_TRUE(connection.send("GET /8 HTTP/1.1\r\nHost: h\r\nUser-Agent: " + agent + "\r\n\r\n"));
        const auto answer = connection.readAnswer(false, scaled(30s));
        ASSERT_TRUE(answer);
        EXPECT_GT(answer->body.size(), size_t{64} << 20);
        noteDuring("64 MiB answer to " + agent);
    }
    // The one worker is busy with each 64 MiB answer for a while: no promptness asked here.
    expectRecovered("large answers to well-behaved clients", false);
}

TEST_F(Attacks, HeadsOfManyTinyFields) {
    // Each such head holds its 1 MiB and a list of its fields of up to 16 MiB until it is
    // complete; the budget holds all four at once. What is measured is the CPU the heads cost,
    // not the time-out: sent in 720 pieces each, beside three other senders, a head may take
    // longer than 2 s on a busy machine or under a sanitizer, so the head's time-out is the usual.
    start(shortLimits(128, 60));
    if (HasFatalFailure()) return;
    // 1 MiB of four-byte fields, sent in pieces of one segment each.
    std::string head = "GET /3 HTTP/1.1\r\nHost: h\r\nUser-Agent: curl/8.5.0\r\n";
    size_t fields = 0;
    while (head.size() + 4 + 2 <= http::maxHeaderBytes) {
        head += "a:\r\n";
        ++fields;
    }
    head += "\r\n";
    ASSERT_GT(fields, 262000u);
    constexpr int requests = 4;
    const long cpuBefore = cpuMilliseconds(service->pid());
    std::vector<std::thread> senders;
    for (int r = 0; r < requests; ++r) {
        senders.emplace_back([&] {
            Connection connection(port());
            ASSERT_TRUE(connection.connected());
            for (size_t at = 0; at < head.size(); at += 1460) {
                ASSERT_TRUE(connection.send(std::string_view(head).substr(at, 1460)));
            }
            const auto answer = connection.readAnswer(false, scaled(20s));
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->body, plainBody(3));
        });
    }
    for (std::thread& sender : senders) sender.join();
    std::cout << "[ heads of " << fields << " fields ] server CPU ms per request: "
              << (cpuMilliseconds(service->pid()) - cpuBefore) / requests
              << " (the well-behaved client's included)\n";
    noteDuring("heads of many tiny fields");
    expectRecovered("heads of 262,000 tiny fields");
}

TEST_F(Attacks, SlowClientsAgainstTheTimeOuts) {
    start(shortLimits());
    if (HasFatalFailure()) return;
    // A head that keeps trickling in is still closed, without an answer, once the time-out has
    // passed since its first byte; so is a body that stops coming. An idle connection is kept
    // however long it waits.
    struct Case {
        const char* name;
        std::string first;  // sent at once
        bool trickle;       // then one field line every 100 ms
    };
    for (const Case& c :
         {Case{"a head trickling in", "GET /3 HTTP/1.1\r\nHost: h\r\n", true},
          Case{"a body that stops", "POST /3 HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc", false}}) {
        SCOPED_TRACE(c.name);
        Connection connection(port());
        ASSERT_TRUE(connection.send(c.first));
        const auto started = std::chrono::steady_clock::now();
        // Bounded: 60 lines, 6 s at most; sending fails once the server has closed.
        for (int line = 0; c.trickle && line < 60 && std::chrono::steady_clock::now() - started < scaled(6s);
             ++line) {
            std::this_thread::sleep_for(100ms);
            if (!connection.send("X-Slow: " + std::to_string(line) + "\r\n")) break;
        }
        EXPECT_TRUE(connection.endsWithoutData(scaled(6s)));
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_GE(took, 1900ms);
        EXPECT_LT(took, scaled(6s));
    }
    {
        Connection idle(port());
        ASSERT_TRUE(idle.send(curlGet(1)));
        ASSERT_TRUE(idle.readAnswer());
        std::this_thread::sleep_for(3s);
        ASSERT_TRUE(idle.send(curlGet(2, "Connection: close\r\n")));
        const auto answer = idle.readAnswer();
        ASSERT_TRUE(answer) << "the idle connection was closed";
        EXPECT_EQ(answer->body, plainBody(2));
    }
    expectRecovered("slow clients against the time-outs");
}

TEST_F(Attacks, ChunkedFramingWithoutEnd) {
    start(shortLimits());
    if (HasFatalFailure()) return;
    std::string tinyChunks;
    while (tinyChunks.size() < (1u << 20)) tinyChunks += "1;" + std::string(3998, 'e') + "\r\nx\r\n";
    std::string trailers = "0\r\n";
    while (trailers.size() < (1u << 20)) trailers += "Trailer-Field: value\r\n";
    for (const auto& [name, body] :
         {std::pair<std::string, std::string>{"1-byte chunks, long extensions", tinyChunks},
          {"an endless trailer section", trailers}}) {
        SCOPED_TRACE(name);
        Connection connection(port());
        ASSERT_TRUE(
            connection.send("POST /3 HTTP/1.1\r\nHost: h\r\nUser-Agent: curl/8.5.0\r\n"
                            "Transfer-Encoding: chunked\r\n\r\n"));
        // The sender goes on until the server has closed the connection, 16 MiB at most.
        std::thread sender([&] {
            for (int i = 0; i < 16 && connection.send(body); ++i) {}
        });
        const auto answer = connection.readAnswer(false, scaled(10s));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->body, plainBody(3));
        EXPECT_EQ(answer->field("Connection").value_or(""), "close");
        EXPECT_TRUE(connection.endsWithoutData(scaled(10s)));
        sender.join();
    }
    expectRecovered("chunked framing without end");
}

}  // namespace
