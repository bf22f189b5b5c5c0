// The side threads and memory: the writers of the access log and of standard output need no
// memory once started, and the metrics listener closes a connection it has no memory for and
// goes on serving. Allocations are counted (those of the test's own thread aside) and made to
// fail.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "platform/metrics/access_log.hpp"
#include "platform/metrics/listener.hpp"
#include "platform/output_queue.hpp"
#include "support/allocations.hpp"
#include "support/sanitizers.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Reads from `fd` into `into` (whose room is had beforehand, so that reading needs no memory)
// until `until` shows at its end or the wait runs out.
void readUntil(int fd, std::string& into, std::string_view until) {
    const auto deadline = Clock::now() + scaled(10s);
    char chunk[4096];
    while (!std::string_view(into).ends_with(until) && Clock::now() < deadline) {
        pollfd readable{fd, POLLIN, 0};
        if (::poll(&readable, 1, 50) <= 0) continue;
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        if (into.size() + static_cast<size_t>(n) > into.capacity()) break;
        into.append(chunk, static_cast<size_t>(n));
    }
}

// A writer that falls behind, catches up and reports the lines it dropped does it all without
// asking for memory: a writer thread that found none would end the process.
TEST(SideMemory, TheAccessLogWriterNeedsNoMemoryOnceStarted) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
    auto opened = metrics::AccessLog::onDescriptor(ends[1], true, 2, 128 * 1024);
    ASSERT_TRUE(opened.ok());
    metrics::AccessLog& log = *opened.value;
    const std::string line(100, 'x');
    const std::string_view lineEnd = "x\n";
    std::string text;
    text.reserve(4 << 20);
    allocations::uncounted = true;
    allocations::count = 0;
    allocations::counting = true;
    // Nobody reads yet: the buffers fill and the rest is dropped.
    for (size_t n = 0; n < 5000; ++n) log.appendLine(n % 2, std::string_view(line.data(), line.size() - 1));
    for (size_t n = 0; n < 5000; ++n) log.appendLine(n % 2, lineEnd);
    readUntil(ends[0], text, " access log lines dropped: the log was written too slowly\n");
    allocations::counting = false;
    EXPECT_GT(log.dropped(), 0u);
    EXPECT_NE(text.find("tovix: "), std::string::npos) << "the line of dropped lines did not come";
    EXPECT_EQ(allocations::count.load(), 0u);
    allocations::uncounted = false;
    log.stop(scaled(5s));
    opened.value.reset();
    ::close(ends[0]);
}

// The queue's writer falls behind and reports the pieces it dropped without asking for memory.
TEST(SideMemory, TheOutputWriterNeedsNoMemoryOnceStarted) {
    int out[2], notices[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(notices, O_CLOEXEC), 0);
    ::fcntl(out[1], F_SETPIPE_SZ, 4096);
    allocations::uncounted = true;
    allocations::count = 0;
    {
        OutputQueue queue(out[1], 1000, notices[1]);
        allocations::counting = true;
        const std::string piece(50, 'x');
        for (int i = 0; i < 2000; ++i) queue.write(piece);
        // Read while the queue is flushed (into memory had beforehand), so that it can end.
        std::atomic<bool> flushed{false};
        std::thread reader([&] {
            char chunk[4096];
            while (!flushed.load()) {
                pollfd readable{out[0], POLLIN, 0};
                if (::poll(&readable, 1, 20) > 0 && ::read(out[0], chunk, sizeof chunk) <= 0) break;
            }
        });
        queue.flush();
        flushed = true;
        reader.join();
        allocations::counting = false;
    }
    std::string notice;
    notice.reserve(4096);
    readUntil(notices[0], notice, " lines dropped: standard output fell behind\n");
    EXPECT_EQ(notice.substr(0, 8), "output: ") << notice;
    EXPECT_EQ(allocations::count.load(), 0u);
    for (int fd : {out[0], out[1], notices[0], notices[1]}) ::close(fd);
    allocations::uncounted = false;
}

// Sends `request` on a new connection to the port and reads until the peer closes; what came.
std::string exchange(uint16_t port, std::string_view request, char* room, size_t roomBytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size_t got = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        const auto deadline = Clock::now() + scaled(5s);
        while (got < roomBytes && Clock::now() < deadline) {
            pollfd readable{fd, POLLIN, 0};
            if (::poll(&readable, 1, 50) <= 0) continue;
            const ssize_t n = ::recv(fd, room + got, roomBytes - got, 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
    }
    ::close(fd);
    return std::string(room, got);
}

TEST(SideMemory, TheMetricsListenerClosesAConnectionItHasNoMemoryForAndGoesOn) {
    metrics::ListenAddress address = *metrics::parseListenAddress("127.0.0.1:1");
    reinterpret_cast<sockaddr_in&>(address.address).sin_port = 0;
    std::vector<metrics::SideRoute> routes;
    routes.push_back({"/metrics", [] {
                          return metrics::SideAnswer{200, "text/plain; charset=utf-8", "up 1\n"};
                      }});
    auto started = metrics::MetricsListener::start(address, std::move(routes));
    ASSERT_TRUE(started.ok()) << started.error->text;
    const uint16_t port = started.value->port();
    const std::string_view request = "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    char room[4096];
    allocations::failing = true;
    const size_t without = exchange(port, request, room, sizeof room).size();  // made once memory is back
    allocations::failing = false;
    EXPECT_EQ(without, 0u) << "an answer came while no memory could be had";
    const std::string answer = exchange(port, request, room, sizeof room);
    EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_TRUE(answer.ends_with("\r\n\r\nup 1\n")) << answer;
}

}  // namespace
