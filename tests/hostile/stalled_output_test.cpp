// Standard output that nobody reads: the invalid-text line waits in a queue, so the workers that
// print it go on answering, and every line is written once the reader comes back.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hostile/hostile.hpp"
#include "support/run.hpp"

using namespace hostile;

TEST(StalledOutput, LinesWaitInOrderAndTheWorkersGoOnAnswering) {
    TempDir dir;
    const int port = freeLoopbackPort();

    // A pipe of one page: a few dozen lines fill it.
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    fcntl(out[1], F_SETPIPE_SZ, 4096);
    ChildSetup setup;
    setup.out = out[1];
    setup.err = STDERR_FILENO;  // the test's own
    pid_t pid = -1;
    const int spawned = spawnChild(serverCommand(dir, port), setup, pid);
    close(out[1]);
    ASSERT_EQ(spawned, 0);
    struct Stop {
        pid_t pid;
        ~Stop() {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } stop{pid};

    // Reads what standard output holds until `want` bytes arrived or `limit` passed.
    std::string seen;
    auto readOutput = [&](size_t want, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        char chunk[65536];
        while (seen.size() < want && std::chrono::steady_clock::now() < deadline) {
            pollfd readable{out[0], POLLIN, 0};
            if (poll(&readable, 1, 50) <= 0) continue;
            const ssize_t n = read(out[0], chunk, sizeof chunk);
            if (n <= 0) break;
            seen.append(chunk, static_cast<size_t>(n));
        }
    };
    const std::string announcement = "Сервис запущен на порту :" + std::to_string(port) + "\n";
    readOutput(announcement.size(), scaled(10s));
    ASSERT_EQ(seen, announcement);
    seen.clear();
    ASSERT_TRUE(connectWhenListening(port).connected()) << "the server did not listen";

    // Far more lines than the pipe holds, from several connections at once, while nobody reads.
    const std::string line = "Ошибка: неверный Анек\n";
    constexpr int connections = 4;
    constexpr int perConnection = 500;
    std::vector<std::thread> clients;
    std::vector<std::string> failures(connections);
    for (int c = 0; c < connections; ++c) {
        clients.emplace_back([&, c] {
            Connection connection(port);
            for (int i = 0; i < perConnection && failures[c].empty(); ++i) {
                connection.send(curlGet(invalidMessage));
                // A worker held up by the stalled output would not answer before the output is
                // read: the limit only tells that from a slow, busy machine.
                const auto answer = connection.readAnswer(false, scaled(5s));
                if (!answer) {
                    failures[c] = "request " + std::to_string(i) + " got no answer in time";
                } else if (answer->field("Content-Length") != "0") {
                    failures[c] = "request " + std::to_string(i) + " was not answered empty";
                }
            }
        });
    }
    for (std::thread& client : clients) client.join();
    for (const std::string& failure : failures) EXPECT_EQ(failure, "");

    // Other clients are answered as ever.
    Connection connection(port);
    ASSERT_TRUE(connection.send(curlGet(1)));
    const auto answer = connection.readAnswer(false, scaled(2s));
    ASSERT_TRUE(answer) << "a stalled standard output held up the service";
    EXPECT_EQ(answer->body, plainBody(1));

    // Once read, standard output holds every line, each whole.
    const size_t expected = line.size() * connections * perConnection;
    readOutput(expected, scaled(20s));
    EXPECT_EQ(seen.size(), expected);
    size_t lines = 0;
    for (size_t at = 0; at + line.size() <= seen.size() && seen.compare(at, line.size(), line) == 0;
         at += line.size()) {
        ++lines;
    }
    EXPECT_EQ(lines, static_cast<size_t>(connections * perConnection));
}
