// The metrics and the access log against the real binary: the counts of a known sequence of
// requests and closes, the log's lines, a log whose output stalls, the start-up failures, and
// answers that stay the same with both on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/run.hpp"
#include "support/server.hpp"

namespace {

const std::string content = R"({"name":"o","id":1,"messages":[{"id":1,"text":"one"},{"id":2,"text":"two"}]})";
const std::string curlGet = "GET /1 HTTP/1.1\r\nHost: t\r\nUser-Agent: curl/8.5.0\r\n\r\n";

// The sample `series` (a name with its labels as the page writes them) of a metrics page.
std::optional<uint64_t> sampleOf(const std::string& page, const std::string& series) {
    const size_t at = page.find("\n" + series + " ");
    if (at == std::string::npos) return std::nullopt;
    return std::stoull(page.substr(at + series.size() + 2));
}

std::string metricsPage(int port) {
    const std::string bytes = exchange(port, "GET /metrics HTTP/1.1\r\nHost: m\r\nConnection: close\r\n\r\n");
    const size_t body = bytes.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : bytes.substr(body + 4);
}

// The samples of `series` on the page, polled until they are `want` (or the wait runs out).
std::map<std::string, uint64_t> awaitSamples(int port, const std::map<std::string, uint64_t>& want) {
    std::map<std::string, uint64_t> seen;
    const auto deadline = std::chrono::steady_clock::now() + scaled(10s);
    do {
        const std::string page = metricsPage(port);
        seen.clear();
        for (const auto& [series, value] : want) seen[series] = sampleOf(page, series).value_or(UINT64_MAX);
        if (seen == want) break;
        usleep(20000);
    } while (std::chrono::steady_clock::now() < deadline);
    return seen;
}

// The env launcher that switches the metrics (and whatever else `more` names) on.
std::vector<std::string> withEnvironment(std::vector<std::string> settings) {
    settings.insert(settings.begin(), "/usr/bin/env");
    return settings;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The counts after a known sequence: answers of every kind, and closes by the client, after an
// answer, by the head time-out and by the memory budget. Differences from a first scrape, taken
// once the one connection that found the service started has come and gone.
TEST(ObservedService, CountsAKnownSequenceOfRequestsAndCloses) {
    const int metricsPort = freeLoopbackPort();
    TovixServer server(content, "page CURRENT_ANEK", {},
                       withEnvironment({"TOVIX_METRICS_LISTEN=" + std::to_string(metricsPort),
                                        "TOVIX_HEADER_TIMEOUT=1", "TOVIX_MEMORY_BUDGET=32K"}));
    ASSERT_TRUE(server.started()) << server.failure();
    ASSERT_TRUE(connectWhenListening(metricsPort).connected());
    const std::map<std::string, uint64_t> started = {
        {"tovix_http_connections_accepted_total", 1},
        {"tovix_http_connections_closed_total{reason=\"client\"}", 1},
        {"tovix_http_connections{phase=\"idle\"}", 0}};
    ASSERT_EQ(awaitSamples(metricsPort, started), started);
    const std::string page = metricsPage(metricsPort);
    const std::vector<std::string> series = {
        "tovix_http_connections_accepted_total",
        "tovix_http_requests_total{kind=\"plain\"}",
        "tovix_http_requests_total{kind=\"page\"}",
        "tovix_http_requests_total{kind=\"redirect\"}",
        "tovix_http_requests_total{kind=\"rejected\"}",
        "tovix_http_rejections_total{status=\"400\"}",
        "tovix_http_answers_total{status=\"200\"}",
        "tovix_http_answers_total{status=\"301\"}",
        "tovix_http_connections_closed_total{reason=\"client\"}",
        "tovix_http_connections_closed_total{reason=\"answer\"}",
        "tovix_http_connections_closed_total{reason=\"header_timeout\"}",
        "tovix_http_connections_closed_total{reason=\"memory_budget\"}",
    };
    std::map<std::string, uint64_t> before;
    for (const std::string& s : series) {
        const std::optional<uint64_t> value = sampleOf(page, s);
        ASSERT_TRUE(value) << s << " not in\n" << page;
        before[s] = *value;
    }
    {
        // Plain text, a page and a redirect on one connection, which the client then closes.
        Connection c(server.port());
        ASSERT_TRUE(c.send(curlGet + "GET /2 HTTP/1.1\r\nHost: t\r\nUser-Agent: Mozilla/5.0\r\n\r\n" +
                           "GET //1 HTTP/1.1\r\nHost: t\r\n\r\n"));
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.readAnswer()) << i;
    }
    {
        // A request the server cannot read: its answer, then the close.
        Connection c(server.port());
        ASSERT_TRUE(c.send("GET /1 HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(c.readToEnd().substr(0, 12), "HTTP/1.1 400");
    }
    {
        // The last answer of a connection that asks for it.
        Connection c(server.port());
        ASSERT_TRUE(c.send("GET /1 HTTP/1.1\r\nHost: t\r\nUser-Agent: curl\r\nConnection: close\r\n\r\n"));
        EXPECT_EQ(c.readToEnd().substr(0, 15), "HTTP/1.1 200 OK");
    }
    {
        // A head that does not come whole within the time-out, and one larger than the budget.
        Connection slow(server.port());
        ASSERT_TRUE(slow.send("GET /1 HTTP/1.1\r\nHo"));
        Connection large(server.port());
        ASSERT_TRUE(large.send("GET /1 HTTP/1.1\r\nHost: t\r\nX-Fill: " + std::string(64 * 1024, 'a')));
        EXPECT_TRUE(large.endsWithoutData(scaled(5s)));
        EXPECT_TRUE(slow.endsWithoutData(scaled(5s)));
    }
    std::map<std::string, uint64_t> want = before;
    const std::map<std::string, uint64_t> added = {
        {series[0], 5}, {series[1], 2}, {series[2], 1}, {series[3], 1}, {series[4], 1},  {series[5], 1},
        {series[6], 3}, {series[7], 1}, {series[8], 1}, {series[9], 2}, {series[10], 1}, {series[11], 1},
    };
    for (const auto& [s, n] : added) want[s] += n;
    EXPECT_EQ(awaitSamples(metricsPort, want), want);
    // The service's own port answers /metrics as any other path; the metrics port only /metrics.
    const std::string joke = exchange(server.port(),
                                      "GET /metrics HTTP/1.1\r\nHost: t\r\nUser-Agent: curl\r\n"
                                      "Connection: close\r\n\r\n");
    EXPECT_NE(joke.find("\r\n\r\n\xD0\x90\xD0\xBD\xD0\xB5\xD0\xBA"), std::string::npos) << joke;
    EXPECT_EQ(exchange(metricsPort, "GET /1 HTTP/1.1\r\nHost: m\r\nConnection: close\r\n\r\n").substr(0, 12),
              "HTTP/1.1 404");
}

// A stop: a kept-alive connection's next answer is its last, counted as closed by the stop; the
// metrics stay up while the stop's delay lets the service answer.
TEST(ObservedService, ClosesByAStopAreCountedAsSuch) {
    const int metricsPort = freeLoopbackPort();
    TovixServer server(content, "page", {},
                       withEnvironment({"TOVIX_METRICS_LISTEN=" + std::to_string(metricsPort),
                                        "TOVIX_STOP_DELAY=5", "TOVIX_STOP_TIMEOUT=1"}));
    ASSERT_TRUE(server.started()) << server.failure();
    ASSERT_TRUE(connectWhenListening(metricsPort).connected());
    Connection kept(server.port());
    ASSERT_TRUE(kept.send(curlGet));
    ASSERT_TRUE(kept.readAnswer());
    const std::string byStop = "tovix_http_connections_closed_total{reason=\"stop\"}";
    ASSERT_EQ(sampleOf(metricsPage(metricsPort), byStop), 0u);
    ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
    // The stop has begun once a new connection's answer is its last (that one counts too).
    const auto deadline = std::chrono::steady_clock::now() + scaled(5s);
    bool stopping = false;
    while (!stopping && std::chrono::steady_clock::now() < deadline) {
        Connection probe(server.port());
        ASSERT_TRUE(probe.send(curlGet));
        const std::optional<Answer> answer = probe.readAnswer();
        ASSERT_TRUE(answer);
        stopping = answer->field("Connection") == "close";
        if (stopping) {
            EXPECT_TRUE(probe.endsWithoutData());
        }
    }
    ASSERT_TRUE(stopping);
    ASSERT_TRUE(kept.send(curlGet));
    const std::optional<Answer> last = kept.readAnswer();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->field("Connection"), "close");
    EXPECT_TRUE(kept.endsWithoutData());
    EXPECT_EQ(awaitSamples(metricsPort, {{byStop, 2}})[byStop], 2u);
}

// One line per answer, in the combined format with the time taken; what would break a line is
// escaped.
TEST(ObservedService, TheAccessLogHasALinePerAnswer) {
    TempDir logDir;
    const std::string log = logDir.file("access.log");
    TovixServer server(content, "page CURRENT_ANEK", {}, withEnvironment({"TOVIX_ACCESS_LOG=" + log}));
    ASSERT_TRUE(server.started()) << server.failure();
    Connection c(server.port());
    ASSERT_TRUE(c.send(curlGet + "GET /2?a=b HTTP/1.1\r\nHost: t\r\nUser-Agent: Mozilla/5.0 \"x\" \xff\r\n" +
                       "Referer: http://e.example/\xd0\r\n\r\n" +
                       "HEAD //1 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    ASSERT_TRUE(c.readAnswer());
    ASSERT_TRUE(c.readAnswer());
    ASSERT_TRUE(c.readAnswer(true));
    ASSERT_TRUE(c.send("GET /\"a\" HTTP/1.1\r\nHost: t\r\nBad Field: x\r\n\r\n"));
    EXPECT_EQ(c.readToEnd().substr(0, 12), "HTTP/1.1 400");
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + scaled(5s);
    while (std::count(text.begin(), text.end(), '\n') < 4 && std::chrono::steady_clock::now() < deadline) {
        usleep(20000);
        text = readFile(log);
    }
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 4u) << text;
    const std::string head = R"(^127\.0\.0\.1 - - \[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d \+0000\] )";
    const std::string taken = R"( \d+\.\d{6}$)";
    const char* rest[] = {
        R"("GET /1 HTTP/1\.1" 200 19 "-" "curl/8\.5\.0")",
        R"("GET /2\?a=b HTTP/1\.1" 200 6 "http://e\.example/\\xD0" "Mozilla/5\.0 \\"x\\" \\xFF")",
        R"("HEAD //1 HTTP/1\.0" 301 0 "-" "-")",
        R"("GET /\\"a\\" HTTP/1\.1" 400 \d+ "-" "-")",
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(std::regex_search(lines[i], std::regex(head + rest[i] + taken))) << lines[i];
    }
    EXPECT_EQ(server.errors(), "");
}

// The same requests, answered by a service with both off and one with both on: byte for byte the
// same answers (but for the date), and nothing on standard output or error but the usual.
TEST(ObservedService, AnswersStayTheSameWithBothOn) {
    TempDir logDir;
    TovixServer off(content, "page CURRENT_ANEK");
    TovixServer on(content, "page CURRENT_ANEK", {},
                   withEnvironment({"TOVIX_ACCESS_LOG=" + logDir.file("access.log"),
                                    "TOVIX_METRICS_LISTEN=" + std::to_string(freeLoopbackPort())}));
    ASSERT_TRUE(off.started()) << off.failure();
    ASSERT_TRUE(on.started()) << on.failure();
    const std::regex date("Date: [^\r]*\r\n");
    for (const std::string request : {
             "GET /1 HTTP/1.1\r\nHost: t\r\nUser-Agent: curl\r\nConnection: close\r\n\r\n",
             "GET /2 HTTP/1.0\r\nUser-Agent: Mozilla\r\n\r\n",
             "HEAD /1 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
             "GET /./1?q HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
             "OPTIONS * HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
             "GET /1 HTTP/1.1\r\n\r\n",
             "GET /1 HTTP/2.0\r\nHost: t\r\n\r\n",
         }) {
        EXPECT_EQ(std::regex_replace(exchange(off.port(), request), date, ""),
                  std::regex_replace(exchange(on.port(), request), date, ""))
            << request;
    }
    EXPECT_EQ(off.output(), "Сервис запущен на порту :" + std::to_string(off.port()) + "\n");
    EXPECT_EQ(on.output(), "Сервис запущен на порту :" + std::to_string(on.port()) + "\n");
    EXPECT_EQ(off.errors(), "");
    EXPECT_EQ(on.errors(), "");
}

TEST(ObservedService, SettingsThatStopTheStartOrAreIgnored) {
    TempDir dir;
    const std::string contentPath = dir.write("content.json", content);
    const std::string templatePath = dir.write("template.html", "page");
    const int port = freeLoopbackPort();
    auto run = [&](const std::string& setting) {
        RunOptions options;
        options.timeLimit = scaled(3s);
        return runProgram(
            "/usr/bin/env",
            {setting, TOVIX_BINARY, "-p", std::to_string(port), "-c", contentPath, "-h", templatePath},
            options);
    };
    const RunResult missing = run("TOVIX_ACCESS_LOG=" + dir.file("no/such/access.log"));
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.out.find("Ошибка запуска сервиса: open " + dir.file("no/such/access.log") +
                               ": no such file or directory\n"),
              std::string::npos)
        << missing.out;

    int taken = 0;
    const int holder = bindLoopback(taken);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    const RunResult busy = run("TOVIX_METRICS_LISTEN=" + std::to_string(taken));
    ::close(holder);
    EXPECT_EQ(busy.status, 1);
    EXPECT_NE(busy.out.find("Ошибка запуска сервиса: listen tcp 127.0.0.1:" + std::to_string(taken) +
                            ": bind: address already in use\n"),
              std::string::npos)
        << busy.out;

    // A bad address is named and ignored: the service serves without metrics.
    TovixServer server(content, "page", {}, withEnvironment({"TOVIX_METRICS_LISTEN=localhost:9100"}));
    ASSERT_TRUE(server.started()) << server.failure();
    EXPECT_TRUE(server.waitForErrors(
        "http: ignoring TOVIX_METRICS_LISTEN=\"localhost:9100\" (PORT, HOST:PORT or [V6]:PORT expected; no "
        "metrics)\n"))
        << server.errors();
}

// The log goes to standard error, a pipe that nobody reads: every answer still comes, the lines
// beyond the bound are dropped and counted in the metrics, and once the pipe is read again the
// log says how many were dropped; none is lost otherwise.
TEST(StalledLog, AnswersComeAndTheDroppedLinesAreCounted) {
    TempDir dir;
    const std::string contentPath = dir.write("content.json", content);
    const std::string templatePath = dir.write("template.html", "page");
    const int port = freeLoopbackPort();
    const int metricsPort = freeLoopbackPort();
    int err[2];
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    ::fcntl(err[1], F_SETPIPE_SZ, 4096);
    CapturedOutput output;
    ChildSetup setup;
    setup.out = output.out();
    setup.err = err[1];
    // One worker, so that its buffer holds the whole bound.
    const std::vector<std::string> command = {"/usr/bin/env",
                                              "TOVIX_ACCESS_LOG=-",
                                              "TOVIX_METRICS_LISTEN=" + std::to_string(metricsPort),
                                              "/usr/bin/taskset",
                                              "-c",
                                              "0",
                                              TOVIX_BINARY,
                                              "-p",
                                              std::to_string(port),
                                              "-c",
                                              contentPath,
                                              "-h",
                                              templatePath};
    pid_t pid = -1;
    const int spawned = spawnChild(command, setup, pid);
    output.start();
    ::close(err[1]);
    ASSERT_EQ(spawned, 0);
    struct Stop {
        pid_t pid;
        ~Stop() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } stop{pid};
    Connection c = connectWhenListening(port, scaled(10s));
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(connectWhenListening(metricsPort, scaled(10s)).connected());

    // 8 KiB of User-Agent makes each line about 8 KiB: 3000 of them are half again the bound.
    const std::string request =
        "GET /1 HTTP/1.1\r\nHost: t\r\nUser-Agent: curl " + std::string(8000, 'u') + "\r\n\r\n";
    constexpr size_t requests = 3000;
    constexpr size_t batch = 50;
    size_t answered = 0;
    for (size_t sent = 0; sent < requests; sent += batch) {
        std::string bytes;
        for (size_t i = 0; i < batch; ++i) bytes += request;
        ASSERT_TRUE(c.send(bytes));
        for (size_t i = 0; i < batch; ++i) {
            const std::optional<Answer> answer = c.readAnswer(false, scaled(5s));
            ASSERT_TRUE(answer) << "answer " << answered << " did not come while the log is stalled";
            ++answered;
        }
    }
    EXPECT_EQ(answered, requests);
    const std::optional<uint64_t> dropped =
        sampleOf(metricsPage(metricsPort), "tovix_access_log_dropped_lines_total");
    ASSERT_TRUE(dropped);
    EXPECT_GT(*dropped, 0u);
    EXPECT_LT(*dropped, requests);

    std::string text;
    const std::string dropLine =
        "tovix: " + std::to_string(*dropped) + " access log lines dropped: the log was written too slowly\n";
    const auto deadline = std::chrono::steady_clock::now() + scaled(10s);
    char chunk[65536];
    while (text.find(dropLine) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd readable{err[0], POLLIN, 0};
        if (::poll(&readable, 1, 50) <= 0) continue;
        const ssize_t n = ::read(err[0], chunk, sizeof chunk);
        if (n <= 0) break;
        text.append(chunk, static_cast<size_t>(n));
    }
    ::close(err[0]);
    const size_t at = text.find(dropLine);
    ASSERT_NE(at, std::string::npos) << "no line on the dropped lines in " << text.size() << " bytes";
    EXPECT_EQ(static_cast<uint64_t>(std::count(text.begin(), text.begin() + at, '\n')) + *dropped, requests)
        << "every line is written whole or counted as dropped";
}

}  // namespace
