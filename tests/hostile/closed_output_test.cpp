// Standard output whose reader has gone: clients that go away never end the service, the next
// write to standard output (the line for a text that cannot be served) ends it by SIGPIPE.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hostile/hostile.hpp"
#include "support/run.hpp"

using namespace hostile;

namespace {

// Waits for the process to end within `limit`; its wait status, or -1 when it still runs.
int waitFor(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        if (done < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(10ms);
    }
}

}  // namespace

TEST(ClosedOutput, ClientsGoneNeverEndItTheNextLineDoes) {
    TempDir dir;
    const int port = freeLoopbackPort();

    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const int err = open(dir.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(err, 0);
    ChildSetup setup;
    setup.out = out[1];
    setup.err = err;
    pid_t pid = -1;
    const int spawned = spawnChild(serverCommand(dir, port), setup, pid);
    close(err);
    close(out[1]);
    ASSERT_EQ(spawned, 0);

    // Read the announcement, then take the reader away.
    const std::string announcement = "Сервис запущен на порту :" + std::to_string(port) + "\n";
    std::string seen;
    char chunk[256];
    while (seen.find(announcement) == std::string::npos) {
        const ssize_t n = read(out[0], chunk, sizeof chunk);
        if (n <= 0) break;
        seen.append(chunk, static_cast<size_t>(n));
    }
    ASSERT_NE(seen.find(announcement), std::string::npos) << seen;
    close(out[0]);
    ASSERT_TRUE(connectWhenListening(port).connected()) << "the server did not listen";

    // Clients that go away in the middle of a long answer, by close and by reset.
    for (int i = 0; i < 10; ++i) {
        Connection socket(port, {.receiveBuffer = 4096});
        ASSERT_TRUE(socket.connected());
        socket.send(curlGet(longMessage) + curlGet(longMessage));
        socket.readSome(100, scaled(5s));
        socket.close(/*reset=*/i % 2 == 1);
    }
    // Still serving: answers go to clients, not to standard output.
    {
        Connection connection(port);
        ASSERT_TRUE(connection.send(curlGet(1)));
        const auto answer = connection.readAnswer(false, scaled(10s));
        ASSERT_TRUE(answer) << "a client gone ended the service";
        EXPECT_EQ(answer->body, plainBody(1));
    }
    EXPECT_EQ(waitFor(pid, 200ms), -1) << "the service ended without writing to standard output";

    // A text that cannot be served: the line goes to the closed pipe, and that ends the process.
    {
        Connection connection(port);
        connection.send(curlGet(invalidMessage));
        connection.readToEnd(scaled(5s));
    }
    const int status = waitFor(pid, scaled(5s));
    if (status == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        FAIL() << "the service went on after writing to a closed standard output";
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE)
        << "wait status " << status
        << (WIFEXITED(status) ? " (exited " + std::to_string(WEXITSTATUS(status)) + ")" : "");
}
