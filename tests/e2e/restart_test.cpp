// Socket activation against the real binary: serving on a handed socket, the start failures of
// faulty hand-overs, and replacing the process under load with nothing dropped.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/launcher.hpp"
#include "support/server.hpp"

namespace {

const std::string template_ = "<p>CURRENT_ANEK|TEMPLATE_TEXT|PREV_ANEK|NEXT_ANEK</p>";
constexpr int messageCount = 8;

// Message n's text; message 8's is long enough to be sent chunked.
std::string textOf(int id) {
    return id == messageCount ? std::string(3000, 'z') : "text " + std::to_string(id);
}

std::string contentFile() {
    std::string out = R"({"name":"s","id":1,"messages":[)";
    for (int id = 1; id <= messageCount; ++id) {
        if (id > 1) out += ",";
        out += R"({"id":)" + std::to_string(id) + R"(,"text":")" + textOf(id) + R"("})";
    }
    return out + "]}";
}

struct Files {
    Files() {
        dir.write("content.json", contentFile());
        dir.write("template.html", template_);
    }
    std::vector<std::string> args(const std::string& port) const {
        return {"-p", port, "-c", dir.file("content.json"), "-h", dir.file("template.html")};
    }
    TempDir dir;
};

TEST(SocketActivation, ServesOnTheHandedSocketAndAnnouncesItsPort) {
    Files files;
    HeldSocket held;
    // -p names another port: the announcement names the socket actually served.
    TovixProcess tovix(Launch(held.fd()), files.args("7"));
    ASSERT_TRUE(tovix.waitForOutput("Сервис запущен на порту :" + std::to_string(held.port()) + "\n"));
    Connection client(held.port());
    ASSERT_TRUE(client.send("GET /3 HTTP/1.1\r\nHost: t\r\nUser-Agent: curl/8\r\n\r\n"));
    const auto answer = client.readAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(answer->body, "Анек №3\n\ntext 3\n");
    EXPECT_EQ(tovix.errors(), "");
}

TEST(SocketActivation, VariablesForAnotherProcessLeaveTheServiceOnItsPort) {
    Files files;
    HeldSocket held;
    const int port = freeLoopbackPort();
    TovixProcess tovix(Launch(held.fd(), "1"), files.args(std::to_string(port)));
    ASSERT_TRUE(tovix.waitForOutput("Сервис запущен на порту :" + std::to_string(port) + "\n"));
    std::optional<Answer> answer;
    for (int attempt = 0; attempt < 500 && !answer; ++attempt) {
        Connection client(port);
        if (client.connected() && client.send("GET /2 HTTP/1.1\r\nHost: t\r\nUser-Agent: curl\r\n\r\n"))
            answer = client.readAnswer();
        if (!answer) usleep(2000);
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "Анек №2\n\ntext 2\n");
}

TEST(SocketActivation, FaultyHandOversFailTheStart) {
    Files files;
    HeldSocket held;
    const int file = open("/dev/null", O_RDONLY | O_CLOEXEC);
    struct Case {
        std::string name;
        Launch launch;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"no descriptor 3", Launch(), "socket activation: descriptor 3: bad file descriptor"},
        {"a file as descriptor 3", Launch(file), "socket activation: descriptor 3: not a socket"},
        {"one socket, two named", Launch(held.fd(), "$$", "2"),
         "socket activation: descriptor 4: bad file descriptor"},
        {"malformed count", Launch(held.fd(), "$$", "x"),
         "socket activation: LISTEN_FDS=\"x\": invalid count"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TovixProcess tovix(c.launch, files.args("9"));
        const std::optional<Ending> ending = tovix.wait(scaled(5s));
        ASSERT_TRUE(ending);
        EXPECT_EQ(ending->status, 1);
        EXPECT_EQ(tovix.output(), "Сервис запущен на порту :9\nОшибка запуска сервиса: " + c.failure + "\n");
    }
    close(file);
}

// The answer that request number `n` of a client expects, and the request itself.
struct Exchange {
    std::string request;
    std::string body;
};

Exchange exchangeFor(uint64_t n) {
    const int id = static_cast<int>(n % messageCount) + 1;
    const std::string path = "/" + std::to_string(id);
    if (n % 3 == 0) {
        const int prev = id > 1 ? id - 1 : messageCount;
        const int next = id < messageCount ? id + 1 : 1;
        return {"GET " + path + " HTTP/1.1\r\nHost: t\r\nUser-Agent: Mozilla/5.0\r\n\r\n",
                "<p>" + std::to_string(id) + "|" + textOf(id) + "|" + std::to_string(prev) + "|" +
                    std::to_string(next) + "</p>"};
    }
    return {"GET " + path + " HTTP/1.1\r\nHost: t\r\nUser-Agent: curl/8.5.0\r\n\r\n",
            "Анек №" + std::to_string(id) + "\n\n" + textOf(id) + "\n"};
}

struct Figures {
    std::atomic<uint64_t> requests{0};
    std::atomic<uint64_t> failures{0};
    std::atomic<uint64_t> closes{0};  // answers that closed their connection
    std::mutex mutex;
    std::string firstFailure;

    void fail(const std::string& what) {
        failures.fetch_add(1);
        std::lock_guard<std::mutex> lock(mutex);
        if (firstFailure.empty()) firstFailure = what;
    }
};

// One client: a kept-alive connection busy with requests until `done`, a new one whenever an
// answer closes the old. Anything but a complete, correct answer is a failure.
void keepBusy(int port, const std::atomic<bool>& done, uint64_t seed, Figures& figures) {
    std::unique_ptr<Connection> connection;
    int answered = 0;  // on this connection
    for (uint64_t n = seed; !done.load(); n += 7) {
        if (!connection) {
            answered = 0;
            connection = std::make_unique<Connection>(port);
            if (!connection->connected()) {
                figures.fail("connection refused");
                connection.reset();
                continue;
            }
        }
        const Exchange exchange = exchangeFor(n);
        if (!connection->send(exchange.request)) {
            figures.fail("send failed");
            connection.reset();
            continue;
        }
        const auto sent = std::chrono::steady_clock::now();
        const std::optional<Answer> answer = connection->readAnswer(false, scaled(5s));
        figures.requests.fetch_add(1);
        if (!answer || answer->closeDelimited) {
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - sent);
            figures.fail("no complete answer: request " + std::to_string(answered + 1) +
                         " of its connection, " + (connection->ended() ? "closed" : "nothing") + " after " +
                         std::to_string(waited.count()) + " ms");
            connection.reset();
            continue;
        }
        ++answered;
        if (answer->statusLine != "HTTP/1.1 200 OK" || answer->body != exchange.body)
            figures.fail("wrong answer: " + answer->statusLine);
        if (answer->field("Connection") == std::optional<std::string>("close")) {
            figures.closes.fetch_add(1);
            // The server closes after such an answer, and nothing may follow it.
            if (!connection->endsWithoutData(scaled(2s))) figures.fail("no close after Connection: close");
            connection.reset();
        }
    }
}

// The last two CPUs this process may use ("13,14"), or one when it may use only one: other
// tests pin their servers to the first.
std::string lastTwoCPUs() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return "0";
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    }
    if (cpus.size() < 2) return std::to_string(cpus.empty() ? 0 : cpus.front());
    return std::to_string(cpus[cpus.size() - 2]) + "," + std::to_string(cpus.back());
}

TEST(Restart, ReplacingTheProcessUnderLoadDropsNothing) {
    constexpr int clients = 32;
    constexpr int plannedReplacements = 6;
    constexpr auto replaceEvery = 1500ms;
    Files files;
    HeldSocket held;
    const std::string announcement = "Сервис запущен на порту :" + std::to_string(held.port()) + "\n";
    // Two workers in each process: enough to share the socket, and the drill leaves the rest of
    // the machine to the tests that run beside it (the clients wait for the server most of the time).
    const Launch launch(held.fd(), "$$", "1", {}, lastTwoCPUs());
    std::vector<std::unique_ptr<TovixProcess>> generations;
    generations.push_back(std::make_unique<TovixProcess>(launch, files.args("9999")));
    ASSERT_TRUE(generations.back()->waitForOutput(announcement));

    Figures figures;
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back(keepBusy, held.port(), std::cref(done), static_cast<uint64_t>(i),
                             std::ref(figures));

    // A replacement every 1.5 s, or at once when the last took longer (a slow machine, a
    // sanitizer build): the count is planned, the time is what it takes.
    int replacements = 0;
    std::vector<std::string> faults;
    auto next = std::chrono::steady_clock::now();
    for (int planned = 0; planned < plannedReplacements; ++planned) {
        next = std::max(next + replaceEvery, std::chrono::steady_clock::now());
        std::this_thread::sleep_until(next);
        TovixProcess& old = *generations.back();
        generations.push_back(std::make_unique<TovixProcess>(launch, files.args("9999")));
        if (!generations.back()->waitForOutput(announcement)) {
            faults.push_back("a new process did not start: " + generations.back()->output());
            break;
        }
        // As a service manager restarts: the old one is told to stop once the new one runs.
        old.signal(SIGTERM);
        const std::optional<Ending> ending = old.wait(scaled(15s));
        if (!ending || ending->signal != SIGTERM) {
            faults.push_back("a replaced process did not end by SIGTERM");
            break;
        }
        if (!old.errors().empty()) faults.push_back("standard error: " + old.errors());
        ++replacements;
    }
    // The clients go on a while after the last replacement, against the last process.
    std::this_thread::sleep_for(replaceEvery / 2);
    done = true;
    for (auto& thread : threads) thread.join();
    generations.back()->signal(SIGTERM);
    const std::optional<Ending> last = generations.back()->wait(15s);

    std::printf(
        "restart: %d replacements, %llu requests, %llu failures (%llu answers closed their connection)\n",
        replacements, static_cast<unsigned long long>(figures.requests.load()),
        static_cast<unsigned long long>(figures.failures.load()),
        static_cast<unsigned long long>(figures.closes.load()));
    std::fflush(stdout);
    EXPECT_TRUE(faults.empty()) << faults.front();
    EXPECT_GE(replacements, 5);
    EXPECT_GT(figures.requests.load(), 0u);
    EXPECT_EQ(figures.failures.load(), 0u) << figures.firstFailure;
    ASSERT_TRUE(last);
    EXPECT_EQ(last->signal, SIGTERM);
}

}  // namespace
