// The access log: the line's form and escapes, the writer thread, the file it appends to, and the
// drop-and-count path when the output stalls.
#include "platform/metrics/access_log.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/server.hpp"

namespace {

using namespace std::chrono_literals;

std::string field(std::string_view bytes) {
    std::string out;
    metrics::appendLogField(out, bytes);
    return out;
}

TEST(AccessLogLine, FieldsStayOneField) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"curl/8.5.0", "curl/8.5.0"},
        {"a \"quoted\" \\ back", "a \\\"quoted\\\" \\\\ back"},
        {"line\nend\r\ttab", "line\\x0Aend\\x0D\\x09tab"},
        {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7F"},
        {"Анек №3", "Анек №3"},                      // well-formed UTF-8 stays
        {"bad \xff\xfe end", "bad \\xFF\\xFE end"},  // bytes that are no UTF-8
        {"cut \xD0", "cut \\xD0"},                   // a sequence cut short
        {"\xED\xA0\x80", "\\xED\\xA0\\x80"},         // a surrogate
        {"\xC0\xAF", "\\xC0\\xAF"},                  // an overlong form
    };
    for (const auto& c : cases) EXPECT_EQ(field(c.in), c.out) << c.in;
    const std::string longAgent(metrics::logFieldBytes + 100, 'a');
    EXPECT_EQ(field(longAgent), std::string(metrics::logFieldBytes, 'a') + "...");
}

TEST(AccessLogLine, CombinedFormatWithTheTimeTaken) {
    char time[metrics::logTimeBytes];
    metrics::formatLogTime(1798827147, time);
    const std::string_view when(time, sizeof time);
    EXPECT_EQ(when, "01/Jan/2027:18:12:27 +0000");
    metrics::formatLogTime(951815103, time);
    EXPECT_EQ(when, "29/Feb/2000:09:05:03 +0000");

    metrics::AccessEntry entry;
    entry.client = "127.0.0.1";
    entry.requestLine = "GET /3 HTTP/1.1";
    entry.status = 200;
    entry.bodyBytes = 19;
    entry.userAgent = "curl/8.5.0";
    entry.taken = std::chrono::nanoseconds(1234567);
    std::string line;
    metrics::appendAccessLine(line, entry, "01/Jan/2027:18:12:27 +0000");
    EXPECT_EQ(
        line,
        "127.0.0.1 - - [01/Jan/2027:18:12:27 +0000] \"GET /3 HTTP/1.1\" 200 19 \"-\" \"curl/8.5.0\" 0.001234\n");

    metrics::AccessEntry odd;
    odd.requestLine = "GET /\"x\n HTTP/1.1";
    odd.status = 400;
    odd.referer = "http://e.example/\xff";
    odd.taken = std::chrono::seconds(12) + std::chrono::microseconds(5);
    line.clear();
    metrics::appendAccessLine(line, odd, "01/Jan/2027:18:12:27 +0000");
    EXPECT_EQ(
        line,
        "- - - [01/Jan/2027:18:12:27 +0000] \"GET /\\\"x\\x0A HTTP/1.1\" 400 0 \"http://e.example/\\xFF\" \"-\" "
        "12.000005\n");
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
}

TEST(AccessLogLine, ClientAddresses) {
    char buffer[INET6_ADDRSTRLEN];
    sockaddr_storage address{};
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    ::inet_pton(AF_INET, "192.0.2.7", &v4.sin_addr);
    EXPECT_EQ(metrics::formatClientAddress(reinterpret_cast<const sockaddr&>(address), buffer), "192.0.2.7");
    address = {};
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, "2001:db8::1", &v6.sin6_addr);
    EXPECT_EQ(metrics::formatClientAddress(reinterpret_cast<const sockaddr&>(address), buffer),
              "2001:db8::1");
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &v6.sin6_addr);  // IPv4 on a dual-stack socket
    EXPECT_EQ(metrics::formatClientAddress(reinterpret_cast<const sockaddr&>(address), buffer), "127.0.0.1");
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Polls until the file at `path` holds `lines` line feeds (or the wait runs out).
bool waitForLines(const std::string& path, size_t lines) {
    const auto deadline = std::chrono::steady_clock::now() + scaled(5s);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string text = readFile(path);
        if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

std::string numbered(size_t writer, size_t n) {
    return "w" + std::to_string(writer) + " n" + std::to_string(n) + " " + std::string(40, 'x') + "\n";
}

TEST(AccessLog, LinesOfEveryWorkerWholeAndInTheirOrder) {
    TempDir dir;
    const std::string path = dir.file("access.log");
    constexpr size_t writers = 4;
    constexpr size_t each = 3000;
    auto opened = metrics::AccessLog::open(path, writers, 1 << 20);
    ASSERT_TRUE(opened.ok()) << opened.error->text;
    std::vector<std::thread> threads;
    for (size_t w = 0; w < writers; ++w) {
        threads.emplace_back([&log = *opened.value, w] {
            for (size_t n = 0; n < each; ++n) {
                log.appendLine(w, numbered(w, n));
                if (n % 500 == 0) std::this_thread::sleep_for(5ms);  // let the writer keep up
            }
        });
    }
    for (auto& t : threads) t.join();
    opened.value->stop(scaled(5s));
    EXPECT_EQ(opened.value->dropped(), 0u);
    std::istringstream text(readFile(path));
    std::vector<size_t> next(writers, 0);
    std::string line;
    size_t lines = 0;
    while (std::getline(text, line)) {
        ++lines;
        const size_t w = static_cast<size_t>(line[1] - '0');
        ASSERT_LT(w, writers) << line;
        ASSERT_EQ(line + "\n", numbered(w, next[w])) << "lines of one worker keep their order, whole";
        ++next[w];
    }
    EXPECT_EQ(lines, writers * each);
}

// logrotate's copytruncate copies the file and truncates it to nothing: with O_APPEND the next
// lines go to the new end, so the file starts over without a hole of zero bytes.
TEST(AccessLog, AppendsAtTheEndOfAFileTruncatedUnderIt) {
    TempDir dir;
    const std::string path = dir.write("access.log", "kept line\n");
    auto opened = metrics::AccessLog::open(path, 1);
    ASSERT_TRUE(opened.ok()) << opened.error->text;
    metrics::AccessLog& log = *opened.value;
    for (size_t n = 0; n < 50; ++n) log.appendLine(0, numbered(0, n));
    ASSERT_TRUE(waitForLines(path, 51));
    EXPECT_EQ(readFile(path).substr(0, 10), "kept line\n");
    ASSERT_EQ(::truncate(path.c_str(), 0), 0);
    log.appendLine(0, "after the rotation\n");
    ASSERT_TRUE(waitForLines(path, 1));
    log.stop(scaled(5s));
    EXPECT_EQ(readFile(path), "after the rotation\n");
}

TEST(AccessLog, AFileThatCannotBeOpenedIsNamed) {
    const auto opened = metrics::AccessLog::open("/nonexistent-dir/access.log", 1);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error->text, "open /nonexistent-dir/access.log: no such file or directory");
}

// Reads what the pipe has until `until` shows in it or the wait runs out.
void readPipe(int fd, std::string& into, std::string_view until) {
    const auto deadline = std::chrono::steady_clock::now() + scaled(10s);
    char chunk[65536];
    while (into.find(until) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd readable{fd, POLLIN, 0};
        if (::poll(&readable, 1, 50) <= 0) continue;
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        into.append(chunk, static_cast<size_t>(n));
    }
}

// Reads what the pipe has until its write end is closed, or the wait runs out.
void readPipeToEnd(int fd, std::string& into) {
    const auto deadline = std::chrono::steady_clock::now() + scaled(10s);
    char chunk[65536];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd readable{fd, POLLIN, 0};
        if (::poll(&readable, 1, 50) <= 0) continue;
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return;
        into.append(chunk, static_cast<size_t>(n));
    }
    ADD_FAILURE() << "the log's writer did not end";
}

// Nobody reads the log's pipe: the workers go on appending without waiting, the lines beyond
// the bound are dropped and counted, and once the pipe is read again the log says how many.
TEST(AccessLog, AStalledOutputDropsAndCountsAndNeverHoldsAWorker) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
    constexpr size_t writers = 2;
    constexpr size_t each = 20000;
    auto opened = metrics::AccessLog::onDescriptor(ends[1], true, writers, 128 * 1024);
    ASSERT_TRUE(opened.ok());
    metrics::AccessLog& log = *opened.value;
    // If an append waited for the pipe, these threads would never end: nobody reads it yet.
    std::atomic<size_t> finished{0};
    std::vector<std::thread> threads;
    for (size_t w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            for (size_t n = 0; n < each; ++n) log.appendLine(w, numbered(w, n));
            finished.fetch_add(1);
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + scaled(10s);
    while (finished.load() < writers && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(finished.load(), writers) << "a worker waited for the stalled log";
    for (auto& t : threads) t.join();
    const uint64_t dropped = log.dropped();
    EXPECT_GT(dropped, 0u);
    EXPECT_LT(dropped, writers * each);

    std::string text;
    readPipe(ends[0], text, " access log lines dropped: the log was written too slowly\n");
    // The pipe is read on until the writer has ended and closed its end: on a slow machine the
    // writer may still be about when the stop returns, and a write into a pipe without a reader
    // would end the test with SIGPIPE. Nothing may follow the line of dropped lines.
    log.stop(scaled(5s));
    opened.value.reset();
    readPipeToEnd(ends[0], text);
    ::close(ends[0]);
    const size_t at = text.find("tovix: ");
    ASSERT_NE(at, std::string::npos) << text.size();
    EXPECT_EQ(text.substr(at), "tovix: " + std::to_string(dropped) +
                                   " access log lines dropped: the log was written too slowly\n");
    const size_t written = static_cast<size_t>(std::count(text.begin(), text.begin() + at, '\n'));
    EXPECT_EQ(written + dropped, writers * each) << "every line is either written whole or counted";
}

// A stop while the output is stalled comes back after its wait, with the writer left to end
// by itself.
TEST(AccessLog, StopDoesNotWaitForAStalledOutput) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
    {
        auto opened = metrics::AccessLog::onDescriptor(ends[1], true, 1);
        ASSERT_TRUE(opened.ok());
        for (size_t n = 0; n < 1000; ++n) opened.value->appendLine(0, numbered(0, n));
        opened.value->stop(100ms);
    }  // destroyed while its writer is still stuck in a write
    std::string text;
    readPipeToEnd(ends[0], text);
    EXPECT_NE(text.find(numbered(0, 999)), std::string::npos) << "the writer finished once the pipe was read";
    ::close(ends[0]);
}

}  // namespace
