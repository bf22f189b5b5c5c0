// Standard output whose reader has gone: clients that go away never end the service, the next
// write to standard output (the line for a text that cannot be served) ends it by SIGPIPE.
// Standard streams closed from the start are another matter: they are /dev/null, so that no
// socket or file takes their place and gets the output lines.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hostile/hostile.hpp"
#include "support/run.hpp"

using namespace hostile;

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
    EXPECT_EQ(waitForEnd(pid, 200ms), -1) << "the service ended without writing to standard output";

    // A text that cannot be served: the line goes to the closed pipe, and that ends the process.
    {
        Connection connection(port);
        connection.send(curlGet(invalidMessage));
        connection.readToEnd(scaled(5s));
    }
    const int status = waitForEnd(pid, scaled(5s));
    if (status == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        FAIL() << "the service went on after writing to a closed standard output";
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE)
        << "wait status " << status
        << (WIFEXITED(status) ? " (exited " + std::to_string(WEXITSTATUS(status)) + ")" : "");
}

TEST(ClosedOutput, StandardStreamsClosedAtStartAreDevNull) {
    struct Case {
        const char* name;
        bool in, out, err;  // closed at start
    };
    const Case cases[] = {
        {"standard output closed", false, true, false},
        {"all three closed", true, true, true},
        {"standard input closed", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const int port = freeLoopbackPort();
        ChildSetup setup;
        if (c.in) setup.in = ChildSetup::closed;
        if (c.out) setup.out = ChildSetup::closed;
        if (c.err) setup.err = ChildSetup::closed;
        pid_t pid = -1;
        ASSERT_EQ(spawnChild(serverCommand(dir, port), setup, pid), 0);
        struct Stop {
            pid_t pid;
            ~Stop() {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        } stop{pid};
        ASSERT_TRUE(connectWhenListening(port).connected()) << "the server did not listen";
        SteadyClient client(port);
        // The lines for texts that cannot be served go nowhere, and the service goes on.
        for (int i = 0; i < 20; ++i) {
            Connection connection(port);
            ASSERT_TRUE(connection.send(curlGet(invalidMessage)));
            const auto answer = connection.readAnswer(false, scaled(5s));
            ASSERT_TRUE(answer) << "request " << i << " got no answer";
            EXPECT_EQ(answer->field("Content-Length"), "0");
        }
        EXPECT_TRUE(client.awaitAnswers(3)) << "the well-behaved client is no longer answered";
        client.pause();
        EXPECT_EQ(waitForEnd(pid, 100ms), -1) << "the service ended";
        // Each is /dev/null, open the way the stream goes: input for reading, output and errors
        // for writing (a descriptor on /dev/null opened for some other use is not a stream).
        for (int fd = 0; fd <= 2; ++fd) {
            char target[256] = {};
            const std::string proc = "/proc/" + std::to_string(pid);
            const std::string link = proc + "/fd/" + std::to_string(fd);
            ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0) << "descriptor " << fd;
            EXPECT_STREQ(target, "/dev/null") << "descriptor " << fd;
            const std::string info = fileText(proc + "/fdinfo/" + std::to_string(fd));
            const size_t at = info.find("flags:");
            ASSERT_NE(at, std::string::npos) << info;
            const long flags = std::strtol(info.c_str() + at + 6, nullptr, 8);
            EXPECT_EQ(flags & O_ACCMODE, fd == 0 ? O_RDONLY : O_WRONLY) << "descriptor " << fd;
        }
        const auto failures = client.failures();
        EXPECT_TRUE(failures.empty())
            << failures.size()
            << " failures of the well-behaved client, first: " << (failures.empty() ? "" : failures.front());
        std::cout << "[ " << c.name << " ] well-behaved answers " << client.answered() << ", slowest "
                  << client.slowest().count() << " ms\n";
    }
}
