// Standard output that nobody reads: the invalid-text line waits in a queue, so the workers that
// print it go on answering; below the queue's bound every line is written once the reader comes
// back, beyond it lines are dropped and counted, never waited for. A stop ends in its time-out
// whatever is stuck: the output, or a worker opening a file that never opens.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hostile/hostile.hpp"
#include "support/run.hpp"

using namespace hostile;

namespace {

const std::string invalidLine = "Ошибка: неверный Анек\n";

// The service with a standard output of one page (a few dozen lines fill it) that nothing reads
// until the test does, its standard error in a file, `extraEnv` added to its environment.
class StalledService {
public:
    explicit StalledService(const std::vector<std::string>& extraEnv = {}) : port_(freeLoopbackPort()) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        fcntl(out[1], F_SETPIPE_SZ, 4096);
        out_ = out[0];
        const int err = open(errorsPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const std::vector<std::string> env = environmentWith(extraEnv);
        ChildSetup setup;
        setup.out = out[1];
        setup.err = err;
        setup.env = &env;
        const int spawned = spawnChild(serverCommand(dir_, port_), setup, pid_);
        close(out[1]);
        close(err);
        if (spawned != 0) return;
        const std::string announcement = "Сервис запущен на порту :" + std::to_string(port_) + "\n";
        if (readOutput(announcement.size(), scaled(10s)) != announcement) return;
        output_.clear();
        started_ = connectWhenListening(port_).connected();
    }
    ~StalledService() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }

    bool started() const { return started_; }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    const TempDir& dir() const { return dir_; }
    // Marks the process as waited for by the test.
    void ended() { pid_ = -1; }

    // Reads standard output until it holds `want` bytes or `limit` passes; all read so far.
    const std::string& readOutput(size_t want, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::string chunk(1 << 20, '\0');
        while (output_.size() < want && std::chrono::steady_clock::now() < deadline) {
            pollfd readable{out_, POLLIN, 0};
            if (poll(&readable, 1, 50) <= 0) continue;
            const ssize_t n = read(out_, chunk.data(), chunk.size());
            if (n <= 0) break;
            output_.append(chunk.data(), static_cast<size_t>(n));
        }
        return output_;
    }
    std::string errorsPath() const { return dir_.file("stderr"); }
    std::string errors() const { return fileText(errorsPath()); }

private:
    TempDir dir_;
    int port_;
    int out_ = -1;
    pid_t pid_ = -1;
    bool started_ = false;
    std::string output_;
};

// Whole invalid-text lines at the front of `output`, and nothing else behind them.
size_t wholeLines(const std::string& output) {
    size_t lines = 0;
    size_t at = 0;
    for (;
         at + invalidLine.size() <= output.size() && output.compare(at, invalidLine.size(), invalidLine) == 0;
         at += invalidLine.size()) {
        ++lines;
    }
    return at == output.size() ? lines : 0;
}

// Sends `perConnection` requests for the invalid text on each of `connections` connections at
// once, pipelined `batch` at a time, and checks every answer; the failures, one per connection.
std::vector<std::string> invalidTextFlood(int port, int connections, int perConnection, int batch) {
    std::vector<std::thread> clients;
    std::vector<std::string> failures(static_cast<size_t>(connections));
    std::string requests;
    for (int i = 0; i < batch; ++i) requests += curlGet(invalidMessage);
    for (int c = 0; c < connections; ++c) {
        clients.emplace_back([&, c] {
            Connection connection(port);
            for (int sent = 0; sent < perConnection && failures[c].empty(); sent += batch) {
                const int now = std::min(batch, perConnection - sent);
                if (!connection.send(std::string_view(requests).substr(0, requests.size() / batch * now))) {
                    failures[c] = "could not send";
                }
                for (int i = 0; i < now && failures[c].empty(); ++i) {
                    // A worker held up by the stalled output would not answer before the output
                    // is read: the limit only tells that from a slow, busy machine.
                    const auto answer = connection.readAnswer(false, scaled(5s));
                    if (!answer) {
                        failures[c] = "request " + std::to_string(sent + i) + " got no answer in time";
                    } else if (answer->field("Content-Length") != "0") {
                        failures[c] = "request " + std::to_string(sent + i) + " was not answered empty";
                    }
                }
            }
        });
    }
    for (std::thread& client : clients) client.join();
    std::vector<std::string> found;
    for (const std::string& failure : failures) {
        if (!failure.empty()) found.push_back(failure);
    }
    return found;
}

// Sends `connections` x `perConnection` invalid-text requests as invalidTextFlood does, while the
// well-behaved client keeps asking beside them; expects every answer right and prints the
// client's figures under `scenario`.
void floodBesideTheClient(int port, int connections, int perConnection, int batch,
                          const std::string& scenario) {
    SteadyClient client(port);
    EXPECT_EQ(invalidTextFlood(port, connections, perConnection, batch), std::vector<std::string>{});
    EXPECT_TRUE(client.awaitAnswers(3)) << "the well-behaved client is no longer answered";
    client.pause();
    const auto failures = client.failures();
    EXPECT_TRUE(failures.empty()) << failures.size() << " failures of the well-behaved client, first: "
                                  << (failures.empty() ? "" : failures.front());
    std::cout << "[ " << scenario << " ] well-behaved answers " << client.answered() << ", slowest "
              << client.slowest().count() << " ms\n";
}

}  // namespace

TEST(StalledOutput, LinesWaitInOrderAndTheWorkersGoOnAnswering) {
    StalledService service;
    ASSERT_TRUE(service.started()) << "the server did not start";
    // Far more lines than the pipe holds, from several connections at once, while nobody reads.
    constexpr int connections = 4;
    constexpr int perConnection = 500;
    floodBesideTheClient(service.port(), connections, perConnection, 1,
                         "2,000 lines to a stalled standard output");

    // Once read, standard output holds every line, each whole, and nothing was dropped.
    const size_t expected = invalidLine.size() * connections * perConnection;
    EXPECT_EQ(wholeLines(service.readOutput(expected, scaled(20s))),
              static_cast<size_t>(connections * perConnection));
    EXPECT_EQ(service.errors(), "");
}

// Beyond the 64 MiB that the queue holds, lines are dropped: the workers never wait for the
// output, and once it is read again one line on standard error counts what was dropped, so that
// the lines written and the lines counted make up every request.
TEST(StalledOutput, BeyondTheBoundLinesAreDroppedAndCountedNeverWaitedFor) {
    StalledService service;
    ASSERT_TRUE(service.started()) << "the server did not start";
    // 64 MiB hold some 1.68 million lines; 2 million requests go beyond.
    constexpr int connections = 8;
    constexpr int perConnection = 250000;
    constexpr size_t requests = size_t{connections} * perConnection;
    floodBesideTheClient(service.port(), connections, perConnection, 2000,
                         "2 million lines to a stalled standard output");

    // Read, the output holds whole lines only; the notice comes once the queue has room again.
    const size_t most = invalidLine.size() * requests;
    const std::string& output = service.readOutput(most, scaled(10s));
    const size_t written = wholeLines(output);
    EXPECT_GT(written, 0u) << "not whole lines: " << output.size() << " bytes";
    EXPECT_LT(written, requests);
    const std::string prefix = "output: ";
    const std::string suffix = " lines dropped: standard output fell behind\n";
    size_t dropped = 0;
    std::string errors;
    const auto deadline = std::chrono::steady_clock::now() + scaled(10s);
    do {
        errors = service.errors();
        dropped = 0;
        std::istringstream lines(errors);
        for (std::string line; std::getline(lines, line);) {
            line += "\n";
            ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
            ASSERT_GT(line.size(), prefix.size() + suffix.size()) << line;
            ASSERT_EQ(line.substr(line.size() - suffix.size()), suffix) << line;
            dropped += std::stoull(line.substr(prefix.size(), line.size() - prefix.size() - suffix.size()));
        }
        if (written + dropped < requests) std::this_thread::sleep_for(20ms);
    } while (written + dropped < requests && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(written + dropped, requests) << "standard error: " << errors;
    std::cout << "[ beyond the bound ] lines written " << written << ", dropped " << dropped << "\n";
}

// SIGTERM with a stop time-out of 2 s: the process ends by that signal soon after, whatever is
// stuck. The limit of the wait only tells "ends" from "never ends".
TEST(StalledOutput, AStopEndsInItsTimeWhateverIsStuck) {
    struct Case {
        const char* name;
        bool fifoTemplate;  // else 3,000 lines queued for a stalled standard output
    };
    for (const Case c : {Case{"standard output stalled, 3,000 lines queued", false},
                         Case{"a worker opening a FIFO as its template", true}}) {
        SCOPED_TRACE(c.name);
        StalledService service({"TOVIX_STOP_TIMEOUT=2"});
        ASSERT_TRUE(service.started()) << "the server did not start";
        floodBesideTheClient(service.port(), c.fifoTemplate ? 0 : 3, 1000, 100, c.name);
        if (c.fifoTemplate) {
            // A page request: the worker opens the FIFO, which no writer ever opens.
            const std::string page = service.dir().file("template.html");
            ASSERT_EQ(unlink(page.c_str()), 0);
            ASSERT_EQ(mkfifo(page.c_str(), 0644), 0);
            Connection browser(service.port());
            ASSERT_TRUE(browser.send("GET /1 HTTP/1.1\r\nHost: hostile\r\n\r\n"));
            std::this_thread::sleep_for(200ms);
        }
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_EQ(kill(service.pid(), SIGTERM), 0);
        const int status = waitForEnd(service.pid(), scaled(10s));
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
        ASSERT_NE(status, -1) << "still running " << took.count() << " ms after SIGTERM";
        service.ended();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "wait status " << status;
        std::cout << "[ " << c.name << " ] ended " << took.count() << " ms after SIGTERM\n";
    }
}
