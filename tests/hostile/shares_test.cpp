// Fair shares of what the server has: memory (every connection may hold a little without asking
// the budget, so a full budget never stops a small request), descriptors (near the limit the
// longest idle go first, then the heads that have taken longest) and time (past its first
// seconds a head, a body being dropped or an answer must move at a least rate), and nothing kept
// once an attack is over. The well-behaved client keeps asking throughout; its slowest answer is
// printed.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "hostile/hostile.hpp"
#include "platform/http/request_reader.hpp"

using namespace hostile;

namespace {

std::vector<std::string> withEnvironment(std::vector<std::string> settings) {
    settings.insert(settings.begin(), "/usr/bin/env");
    return settings;
}

// A 1 MiB target of ampersands: a Location of 1 MiB and a link body of 5 MiB.
const std::string longRedirect =
    "GET //" + std::string(http::maxHeaderBytes - 200, '&') + " HTTP/1.1\r\nHost: h\r\n\r\n";

// A head that never ends, of some 1 MiB.
const std::string endlessHead =
    "GET /3 HTTP/1.1\r\nHost: h\r\nX-Pad: " + std::string(http::maxHeaderBytes - 64, 'p');

// Prints the well-behaved client's figures and expects no failure of it.
void expectWellServed(Service& service, const std::string& scenario) {
    const auto failures = service.client().failures();
    EXPECT_TRUE(failures.empty()) << failures.size() << " failures of the well-behaved client, first: "
                                  << (failures.empty() ? "" : failures.front());
    std::cout << "[ " << scenario << " ] well-behaved answers " << service.client().answered() << ", slowest "
              << service.client().slowest().count() << " ms, resident KiB " << residentKiB(service.pid())
              << " (start " << service.baselineKiB() << ")\n";
}

}  // namespace

// Small heads that come in two pieces 50 ms apart, whose first piece must be kept, are answered
// every time, whatever the budget holds: a budget of a single byte, or one of 64 MiB with 200
// heads of 1 MiB, those still open fed a few bytes at a time to keep it near its brim.
TEST(Shares, SmallRequestsAreAnsweredWhateverTheBudgetHolds) {
    struct Case {
        const char* name;
        const char* budget;
        int attackers;
    };
    for (const Case& c : {Case{"a budget of one byte", "1", 0},
                          Case{"200 endless heads of 1 MiB, budget 64 MiB", "64M", 200}}) {
        SCOPED_TRACE(c.name);
        Service service(
            withEnvironment({std::string("TOVIX_MEMORY_BUDGET=") + c.budget, "TOVIX_HEADER_TIMEOUT=60"}));
        ASSERT_TRUE(service.started()) << service.failure();
        const std::string head = endlessHead.substr(0, endlessHead.size() - 128 * 1024);
        std::vector<std::unique_ptr<Connection>> attackers;
        for (int i = 0; i < c.attackers; ++i) {
            attackers.push_back(std::make_unique<Connection>(service.port()));
            attackers.back()->send(head);  // some are closed part-way, the budget being full
        }
        std::atomic<bool> done{false};
        std::thread feeder([&] {
            const std::string piece(200, 'p');
            while (!done) {
                for (auto& attacker : attackers) attacker->sendSome(piece);
                std::this_thread::sleep_for(5ms);
            }
        });
        constexpr int requests = 20;
        int answered = 0;
        for (int i = 0; i < requests; ++i) {
            const int id = i % 5 + 1;
            Connection connection(service.port());
            ASSERT_TRUE(connection.send("GET /" + std::to_string(id) + " HTTP/1.1\r\nHost: h\r\n"));
            std::this_thread::sleep_for(50ms);
            connection.send("User-Agent: curl/8.5.0\r\n\r\n");
            const auto answer = connection.readAnswer(false, scaled(5s));
            if (answer && answer->statusLine == "HTTP/1.1 200 OK" && answer->body == plainBody(id))
                ++answered;
        }
        EXPECT_EQ(answered, requests) << "small heads in two pieces answered";
        expectWellServed(service, c.name);
        done = true;
        feeder.join();
        attackers.clear();
        service.expectRecovered(c.name);
    }
}

// Slow clients against the least rates, each row on a thread of its own, with the outer time-outs
// at their defaults (60 s): a head or a body at a byte a second and an answer taken at 4 KiB
// every 8 s are closed soon after their first 10 s, though each makes progress within every
// second or every few; a head at 1 KiB a second is answered.
TEST(Shares, SlowClientsAreClosedByRate) {
    Service service;
    ASSERT_TRUE(service.started()) << service.failure();
    const int port = service.port();
    // How long the slow rows keep on before they look: past the 10 s of grace and a sweep.
    const auto slowFor = 13s;
    struct Row {
        const char* name;
        std::function<std::string()> run;  // what came of it
        std::string expected;
    };
    // Sends `first`, then `each` once a second for `slowFor`; "closed" when the server has ended
    // the connection by then, else "open".
    auto trickle = [port, slowFor](const std::string& first, const std::string& each) {
        Connection connection(port);
        connection.send(first);
        const auto until = std::chrono::steady_clock::now() + slowFor;
        while (std::chrono::steady_clock::now() < until && !connection.ended()) {
            connection.send(each);
            connection.readSome(1, 1s);
        }
        return connection.ended() || connection.endsWithoutData(scaled(2s)) ? std::string("closed")
                                                                            : std::string("open");
    };
    const std::vector<Row> rows = {
        {"a head at a byte a second", [&] { return trickle("GET /1 HTTP/1.1\r\nHost: h\r\n", "x"); },
         "closed"},
        {"a body dropped at a byte a second",
         [&] {
             return trickle(
                 "POST /1 HTTP/1.1\r\nHost: h\r\nUser-Agent: curl/8.5.0\r\nContent-Length: 100000\r\n\r\n",
                 "b");
         },
         "closed"},
        {"an answer of 6 MiB taken at 4 KiB every 8 s",
         [&] {
             Connection connection(port, {.receiveBuffer = 4096});
             connection.send(longRedirect);
             const auto until = std::chrono::steady_clock::now() + slowFor;
             while (std::chrono::steady_clock::now() < until) {
                 connection.readSome(4096, 100ms);
                 std::this_thread::sleep_for(8s);
             }
             // Then all that comes, at once: the whole answer unless the server cut it.
             const std::string all = connection.readToEnd(scaled(5s));
             size_t used = 0;
             const bool whole = parseAnswer(all, false, false, used).has_value();
             return connection.ended() && !whole ? std::string("cut") : std::string("sent whole");
         },
         "cut"},
        {"a head at 1 KiB a second",
         [&] {
             Connection connection(port);
             connection.send("GET /1 HTTP/1.1\r\nHost: h\r\nUser-Agent: curl/8.5.0\r\n");
             for (int i = 0; i < 13; ++i) {
                 connection.send("X-Pad-" + std::to_string(i) + ": " + std::string(1024, 'p') + "\r\n");
                 std::this_thread::sleep_for(1s);
             }
             connection.send("\r\n");
             const auto answer = connection.readAnswer(false, scaled(5s));
             return answer && answer->body == plainBody(1) ? std::string("answered")
                                                           : std::string("not answered");
         },
         "answered"},
    };
    std::vector<std::string> outcomes(rows.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < rows.size(); ++i) threads.emplace_back([&, i] { outcomes[i] = rows[i].run(); });
    for (std::thread& thread : threads) thread.join();
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(outcomes[i], rows[i].expected) << rows[i].name;
    expectWellServed(service, "slow heads, bodies and readers");
    service.expectRecovered("slow heads, bodies and readers");
}

// 1,100 unfinished heads against 1,024 descriptors, with the head time-out at 60 s: a new client
// is let in all the same, an unfinished head that has taken longest closed for it.
TEST(Shares, NewClientsGetInPastSlowHeadsAtTheDescriptorLimit) {
    constexpr size_t limit = 1024;
    constexpr size_t heads = 1100;
    if (raiseDescriptorLimit() < heads + 200) GTEST_SKIP() << "the test may not open enough descriptors";
    Service service(withEnvironment({"TOVIX_HEADER_TIMEOUT=60", "/usr/bin/prlimit",
                                     "--nofile=" + std::to_string(limit) + ":" + std::to_string(limit)}));
    ASSERT_TRUE(service.started()) << service.failure();
    // In batches, each connection's first bytes sent at once: they are heads, not idle ones.
    std::vector<int> attackers;
    const std::string start = "GET /1 HTTP/1.1\r\nHost: h\r\n";
    while (attackers.size() < heads) {
        std::vector<int> batch = openIdleConnections(service.port(), 100);
        ASSERT_FALSE(batch.empty());
        for (const int fd : batch) (void)::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
        attackers.insert(attackers.end(), batch.begin(), batch.end());
    }
    // Well within the heads' first 10 s, which the rate spares.
    EXPECT_TRUE(service.client().awaitAnswers(5, scaled(5s))) << "the well-behaved client did not get in";
    EXPECT_LT(openDescriptors(service.pid()), limit);
    expectWellServed(service, "1,100 slow heads against 1,024 descriptors");
    closeConnections(attackers);
    service.expectRecovered("1,100 slow heads against 1,024 descriptors");
}

// With every worker serving (one per CPU), what an attack made them hold goes back to the system
// once it is over: resident memory returns within 8 MiB of where it started.
TEST(Shares, NothingIsKeptAfterAnAttack) {
    Service service(
        withEnvironment({"TOVIX_HEADER_TIMEOUT=2", "TOVIX_SEND_TIMEOUT=2", "TOVIX_MEMORY_BUDGET=256M"}),
        contentFile(), /*oneWorker=*/false);
    ASSERT_TRUE(service.started()) << service.failure();
    constexpr size_t slackKiB = 8 * 1024;
    struct Attack {
        const char* name;
        std::string bytes;
        int connections;
        int receiveBuffer;
    };
    const Attack attacks[] = {
        {"100 redirects of 1 MiB never read", longRedirect, 100, 4096},
        // Answers that every worker builds and sends whole, of sizes that its buffers might keep.
        {"100 redirects of 600 KiB",
         "GET //" + std::string(600 * 1024, '&') + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 100,
         0},
        {"300 endless heads of 1 MiB over a budget of 256 MiB", endlessHead, 300, 0},
    };
    for (const Attack& attack : attacks) {
        SCOPED_TRACE(attack.name);
        std::vector<Connection> attackers;
        // Under the sanitizers, which keep freed memory and are slow, fewer: the memory is not
        // checked there.
        const int connections = sanitized() ? attack.connections / 4 : attack.connections;
        for (int i = 0; i < connections; ++i) {
            Connection socket(service.port(), {.receiveBuffer = attack.receiveBuffer});
            socket.send(attack.bytes);
            attackers.push_back(std::move(socket));
        }
        const size_t during = residentKiB(service.pid());
        // They end by the time-outs.
        const size_t before = service.baselineDescriptors();
        EXPECT_EQ(settleDescriptors(service.pid(), before, scaled(10s)), before)
            << "the connections were not closed";
        attackers.clear();
        size_t after = residentKiB(service.pid());
        const auto deadline = std::chrono::steady_clock::now() + scaled(5s);
        while (after > service.baselineKiB() + slackKiB && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(100ms);
            after = residentKiB(service.pid());
        }
        if (!sanitized()) {
            EXPECT_LE(after, service.baselineKiB() + slackKiB) << "resident KiB after the attack";
        }
        std::cout << "[ " << attack.name << " ] resident KiB start " << service.baselineKiB() << ", during "
                  << during << ", after " << after << "\n";
        service.expectRecovered(attack.name);
    }
}
