// The server's connection code on one connection (serveOneConnection), where a test can reach
// what the end-to-end tests cannot: a handler that runs out of memory.
#include "platform/http/server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>
#include <string>
#include <thread>

namespace {

// Answers "ok", but runs out of memory for /big.
void handler(http::ResponseWriter& w, const http::Request& r) {
    if (r.path == "/big") throw std::bad_alloc();
    w.setHeader("Content-Type", "text/plain");
    w.write("ok");
}

// Serves `input` on one connection, the client's side shut after it; everything answered
// until the server closed.
std::string serveStream(const std::string& input) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return "socketpair failed";
    std::thread server([fd = fds[0]] { http::serveOneConnection(fd, handler); });
    std::string answers;
    if (::write(fds[1], input.data(), input.size()) == static_cast<ssize_t>(input.size())) {
        ::shutdown(fds[1], SHUT_WR);
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fds[1], buffer, sizeof buffer)) > 0)
            answers.append(buffer, static_cast<size_t>(n));
    }
    server.join();
    ::close(fds[1]);
    return answers;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(ServeOneConnection, AnAnswerThatCannotBeAllocatedClosesItsConnectionAlone) {
    const std::string get = "GET /a HTTP/1.1\r\nHost: t\r\n\r\n";
    const std::string big = "GET /big HTTP/1.1\r\nHost: t\r\n\r\n";
    // The requests before it are answered, the connection ends without an answer to it, and
    // the server goes on: the next connection is served as ever.
    const std::string answers = serveStream(get + get + big + get);
    EXPECT_EQ(count(answers, "HTTP/1.1 200 OK\r\n"), 2u) << answers;
    EXPECT_EQ(answers.substr(answers.size() - 2), "ok");
    EXPECT_EQ(count(serveStream(get), "HTTP/1.1 200 OK\r\n"), 1u);
}

}  // namespace
