// One worker's connections share it in turns: clients that pipeline many requests for costly
// pages do not hold up another client of the same worker until their requests are all answered.
// (The server runs on one CPU here, so with one worker.)
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "hostile/hostile.hpp"

using namespace hostile;

namespace {

// The last CPU this process may use: the server runs on it alone.
std::string oneCPU() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return "0";
    int last = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) last = cpu;
    return std::to_string(last);
}

// HEAD for the page of message 1: the whole page is built for each one, and little is sent.
const std::string pageHead = "HEAD /1 HTTP/1.1\r\nHost: hostile\r\nUser-Agent: Mozilla/5.0\r\n\r\n";

TEST(Fairness, PipelinedPageFloodsDoNotHoldUpAnotherClient) {
    constexpr int floods = 15;
    constexpr int requestsEach = 300;  // about 17 KiB of requests each: one read takes them all
    // A template of 300 KiB, so that each page takes a while to build.
    const std::string htmlTemplate = "<p>CURRENT_ANEK: TEMPLATE_TEXT</p>" + std::string(300 * 1024, 'x');
    TovixServer server(contentFile(), htmlTemplate, {}, {"/usr/bin/taskset", "-c", oneCPU()});
    ASSERT_TRUE(server.started()) << server.failure();
    SteadyClient steady(server.port());
    ASSERT_TRUE(steady.awaitAnswers(5));

    std::vector<Connection> flooding;
    for (int i = 0; i < floods; ++i) flooding.emplace_back(server.port());
    Connection canary(server.port());
    std::string pipeline;
    for (int i = 0; i < requestsEach; ++i) pipeline += pageHead;

    // Every flood is sent at once and read on a thread of its own; the canary asks right behind.
    std::atomic<int> floodAnswers{0};
    std::atomic<int> floodFailures{0};
    std::vector<std::thread> readers;
    for (Connection& c : flooding) {
        ASSERT_TRUE(c.send(pipeline));
        readers.emplace_back([&c, &floodAnswers, &floodFailures] {
            for (int i = 0; i < requestsEach; ++i) {
                const auto answer = c.readAnswer(true, scaled(60s));
                if (!answer || answer->statusLine != "HTTP/1.1 200 OK") {
                    ++floodFailures;
                    return;
                }
                ++floodAnswers;
            }
        });
    }
    ASSERT_TRUE(canary.send(curlGet(1)));
    const auto answer = canary.readAnswer(false, scaled(60s));
    const int before = floodAnswers.load();
    for (auto& reader : readers) reader.join();

    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, plainBody(1));
    EXPECT_EQ(floodFailures.load(), 0);
    EXPECT_EQ(floodAnswers.load(), floods * requestsEach);
    // Answering each flood whole before turning to the canary would answer well over half of all
    // before it; in turns, the canary comes after a few of each.
    EXPECT_LT(before, floods * requestsEach / 4);
    EXPECT_TRUE(steady.failures().empty()) << steady.failures().front();
    std::printf("fairness: %d of %d flood answers before the canary's; the steady client's slowest %lld ms\n",
                before, floods * requestsEach, static_cast<long long>(steady.slowest().count()));
}

}  // namespace
