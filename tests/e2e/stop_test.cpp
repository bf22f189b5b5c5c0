// A stop by SIGTERM or SIGINT lets the work in hand finish: answers being sent are sent whole,
// a kept-alive connection gets one more answer with Connection: close, and one that waits for
// a request stays open for it until the stop time-out; then the process ends by the signal.
// TOVIX_STOP_DELAY keeps it accepting and answering for a while first. SIGHUP ends it at once.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/launcher.hpp"
#include "support/server.hpp"

namespace {

// Larger than the socket buffers of loopback connections grow to (4 MiB each way), so that the
// server is still sending when the stop comes, however slowly the client reads.
const std::string bigText(16 << 20, 'x');
const std::string content =
    R"({"name":"s","id":1,"messages":[{"id":1,"text":"one"},{"id":2,"text":")" + bigText + R"("}]})";
const std::string plainOne = "Анек №1\n\none\n";
const std::string request = "GET /1 HTTP/1.1\r\nHost: t\r\nUser-Agent: curl/8\r\n\r\n";
const std::string bigRequest = "GET /2 HTTP/1.1\r\nHost: t\r\nUser-Agent: curl/8\r\n\r\n";

// A client with a small receive buffer that reads when told: the server cannot hand a large
// answer to the kernel at once and must keep sending it.
Connection slowReader(int port) { return Connection(port, {.receiveBuffer = 4096}); }

// The one answer in `bytes`, complete; nullopt when cut.
std::optional<Answer> wholeAnswer(const std::string& bytes) {
    size_t used = 0;
    auto answer = parseAnswer(bytes, false, true, used);
    if (answer && answer->closeDelimited) return std::nullopt;
    return answer;
}

// Asks for /1 on `c`: the answer comes whole, says Connection: close, and the connection ends.
void expectLastAnswer(Connection& c) {
    ASSERT_TRUE(c.send(request));
    const auto last = c.readAnswer();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->body, plainOne);
    EXPECT_EQ(last->field("Connection"), "close");
    EXPECT_TRUE(c.endsWithoutData());
}

struct Files {
    Files() {
        dir.write("content.json", content);
        dir.write("template.html", "t");
    }
    std::vector<std::string> args(int port) const {
        return {"-p", std::to_string(port), "-c", dir.file("content.json"), "-h", dir.file("template.html")};
    }
    TempDir dir;
};

TEST(Stop, EachStopSignalEndsTheProcessByThatSignal) {
    Files files;
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(number));
        const int port = freeLoopbackPort();
        TovixProcess tovix(Launch(-1, "", "1", {"TOVIX_STOP_TIMEOUT=1"}), files.args(port));
        ASSERT_TRUE(tovix.waitForOutput("Сервис запущен на порту :" + std::to_string(port) + "\n"));
        // Its own listening socket, no activation: wait until it accepts.
        std::optional<Answer> answer;
        Connection idle = connectWhenListening(port);
        ASSERT_TRUE(idle.send(request));
        answer = idle.readAnswer();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->body, plainOne);
        tovix.signal(number);
        // The kept-alive connection that sends nothing more is closed at the stop time-out, and
        // the process ends.
        EXPECT_TRUE(idle.endsWithoutData());
        const std::optional<Ending> ending = tovix.wait(scaled(5s));
        ASSERT_TRUE(ending);
        EXPECT_EQ(ending->signal, number);
        EXPECT_EQ(tovix.errors(), "");
    }
}

TEST(Stop, AnswersInFlightFinishAndIdleConnectionsMaySendOnceMore) {
    Files files;
    HeldSocket held;
    // A stop time-out that even a build with sanitizers, building and sending the answer many
    // times slower, does not reach: what is tested here is that the answer is finished.
    TovixProcess tovix(Launch(held.fd(), "$$", "1", {"TOVIX_STOP_TIMEOUT=120"}), files.args(1));
    ASSERT_TRUE(tovix.waitForOutput("Сервис запущен на порту :" + std::to_string(held.port()) + "\n"));

    Connection slow = slowReader(held.port());
    ASSERT_TRUE(slow.send(bigRequest));
    Connection keptAlive(held.port());
    Connection idle(held.port());
    for (Connection* c : {&keptAlive, &idle}) {
        ASSERT_TRUE(c->send(request));
        const auto answer = c->readAnswer();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->field("Connection"), std::nullopt);
    }
    while (slow.received().size() < 64 * 1024) ASSERT_GT(slow.readSome(8192, scaled(30s)), 0u);

    tovix.signal(SIGTERM);
    usleep(static_cast<useconds_t>(scaled(100ms).count()) * 1000);
    // The next answer on a kept-alive connection says that the connection closes, and it does.
    expectLastAnswer(keptAlive);
    if (HasFatalFailure()) return;
    // The idle connection stays open while the large answer is still being sent.
    EXPECT_FALSE(idle.endsWithoutData(400ms));
    EXPECT_FALSE(tovix.wait(0ms));

    // The slow reader gets all of its answer; the idle connection is still open after that, and
    // its request is answered as the last one. Then nothing is left and the process ends, long
    // before the stop time-out.
    while (!wholeAnswer(slow.received()) && slow.readSome(1 << 20, scaled(30s)) > 0) {}
    const auto big = wholeAnswer(slow.received());
    ASSERT_TRUE(big) << slow.received().size() << " bytes received";
    EXPECT_EQ(big->body, "Анек №2\n\n" + bigText + "\n");
    slow.close();
    EXPECT_FALSE(idle.endsWithoutData(800ms));
    expectLastAnswer(idle);
    if (HasFatalFailure()) return;
    const std::optional<Ending> ending = tovix.wait(scaled(10s));
    ASSERT_TRUE(ending);
    EXPECT_EQ(ending->signal, SIGTERM);
}

// Clients that keep their connections and pause between requests, as browsers and proxies do,
// while the process is replaced over the handed socket: each request is answered, by the old
// process with Connection: close or by the new one.
TEST(Stop, KeptAliveClientsThatPauseBetweenRequestsLoseNone) {
    Files files;
    HeldSocket held;
    const Launch launch(held.fd(), "$$", "1", {"TOVIX_STOP_TIMEOUT=5"});
    auto old = std::make_unique<TovixProcess>(launch, files.args(1));
    ASSERT_TRUE(old->waitForOutput("Сервис запущен на порту :" + std::to_string(held.port()) + "\n"));
    constexpr int clients = 24;
    constexpr int requestsEach = 6;
    std::atomic<int> answered{0};
    std::atomic<int> closes{0};
    std::mutex mutex;
    std::vector<std::string> faults;
    const auto client = [&](int seed) {
        std::mt19937 random(static_cast<unsigned>(seed));
        std::uniform_int_distribution<int> pauseMs(300, 800);
        Connection connection(held.port());
        for (int i = 0; i < requestsEach; ++i) {
            if (!connection.connected()) connection = Connection(held.port());
            std::optional<Answer> answer;
            if (connection.send(request)) answer = connection.readAnswer();
            if (!answer || answer->body != plainOne) {
                std::lock_guard<std::mutex> lock(mutex);
                faults.push_back("request " + std::to_string(i) + " of client " + std::to_string(seed));
                connection = Connection();
                continue;
            }
            ++answered;
            if (answer->field("Connection") == std::optional<std::string>("close")) {
                ++closes;
                EXPECT_TRUE(connection.endsWithoutData());
                connection = Connection();
            }
            usleep(static_cast<useconds_t>(pauseMs(random)) * 1000);
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) threads.emplace_back(client, i);
    // Once every client has its connection and has paused at least once: the new process
    // starts on the same socket, and the old one is told to stop.
    usleep(1000 * 1000);
    TovixProcess successor(launch, files.args(1));
    ASSERT_TRUE(successor.waitForOutput("Сервис запущен на порту :" + std::to_string(held.port()) + "\n"));
    old->signal(SIGTERM);
    const std::optional<Ending> ending = old->wait(scaled(10s));
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(ending);
    EXPECT_EQ(ending->signal, SIGTERM);
    EXPECT_TRUE(faults.empty()) << faults.size() << " unanswered, the first: " << faults.front();
    EXPECT_EQ(answered.load(), clients * requestsEach);
    // Every client that was on the old process was moved by an answer that said so.
    EXPECT_GE(closes.load(), 1);
    successor.signal(SIGTERM);
    EXPECT_TRUE(successor.wait(scaled(10s)));
}

// With TOVIX_STOP_DELAY, a stop without a handed socket refuses no connection for that long:
// a new client every 10 ms is accepted and answered, each answer closing its connection.
TEST(Stop, TheStopDelayGoesOnAcceptingAndAnswering) {
    Files files;
    const int port = freeLoopbackPort();
    TovixProcess tovix(Launch(-1, "", "1", {"TOVIX_STOP_DELAY=5", "TOVIX_STOP_TIMEOUT=2"}), files.args(port));
    ASSERT_TRUE(tovix.waitForOutput("Сервис запущен на порту :" + std::to_string(port) + "\n"));
    Connection first = connectWhenListening(port);
    ASSERT_TRUE(first.connected());
    first.close();
    tovix.signal(SIGTERM);
    int refused = 0;
    int cut = 0;
    int kept = 0;
    int opened = 0;
    bool stopSeen = false;
    const auto end = std::chrono::steady_clock::now() + 4s;
    while (std::chrono::steady_clock::now() < end) {
        ++opened;
        Connection client(port);
        if (!client.connected()) {
            ++refused;
        } else {
            std::optional<Answer> answer;
            if (client.send(request)) answer = client.readAnswer();
            if (!answer || answer->body != plainOne) {
                ++cut;
            } else if (answer->field("Connection") == std::optional<std::string>("close")) {
                stopSeen = true;
                if (!client.endsWithoutData()) ++kept;
            } else if (stopSeen) {
                ++kept;  // the signal may come a moment late; from then on every answer closes
            }
        }
        usleep(10 * 1000);
    }
    EXPECT_EQ(refused, 0) << "of " << opened;
    EXPECT_EQ(cut, 0) << "of " << opened;
    EXPECT_EQ(kept, 0) << "of " << opened;
    EXPECT_TRUE(stopSeen);
    EXPECT_GT(opened, 100);
    const std::optional<Ending> ending = tovix.wait(scaled(10s));
    ASSERT_TRUE(ending);
    EXPECT_EQ(ending->signal, SIGTERM);
    // Once the delay is over, nothing more is accepted.
    EXPECT_FALSE(Connection(port).connected());
}

TEST(Stop, TheStopTimeoutCutsWhatIsLeft) {
    Files files;
    HeldSocket held;
    TovixProcess tovix(Launch(held.fd(), "$$", "1", {"TOVIX_STOP_TIMEOUT=0.3"}), files.args(1));
    ASSERT_TRUE(tovix.waitForOutput("Сервис запущен на порту :" + std::to_string(held.port()) + "\n"));
    Connection stuck = slowReader(held.port());
    ASSERT_TRUE(stuck.send(bigRequest));
    ASSERT_GT(stuck.readSome(4096, scaled(2s)), 0u);
    tovix.signal(SIGINT);
    // Well before the default time-out of 10 s, although the reader reads nothing (a sanitizer
    // build takes longer to end, and is still told from one that waits the 10 s).
    const std::optional<Ending> ending = tovix.wait(sanitized() ? 9s : 5s);
    ASSERT_TRUE(ending);
    EXPECT_EQ(ending->signal, SIGINT);
    while (stuck.readSome(1 << 20, scaled(1s)) > 0) {}
    EXPECT_FALSE(wholeAnswer(stuck.received()));
    EXPECT_LT(stuck.received().size(), bigText.size());
}

TEST(Stop, AMalformedStopTimeoutIsNamedAndTheDefaultKept) {
    Files files;
    HeldSocket held;
    TovixProcess tovix(Launch(held.fd(), "$$", "1", {"TOVIX_STOP_TIMEOUT=soon"}), files.args(1));
    ASSERT_TRUE(tovix.waitForOutput("Сервис запущен на порту :" + std::to_string(held.port()) + "\n"));
    Connection client(held.port());
    ASSERT_TRUE(client.send(request));
    const auto answer = client.readAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, plainOne);
    client.close();
    tovix.signal(SIGTERM);
    const std::optional<Ending> ending = tovix.wait(scaled(5s));
    ASSERT_TRUE(ending);
    EXPECT_EQ(ending->signal, SIGTERM);
    // Read whole once the process has ended.
    EXPECT_EQ(tovix.errors(),
              "http: ignoring TOVIX_STOP_TIMEOUT=\"soon\" (seconds from 0 to 86400 expected; keeping 10)\n");
}

}  // namespace
