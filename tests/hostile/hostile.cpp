#include "hostile/hostile.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace hostile {

namespace {

// The index is the id, so slot 0 only fills the place before message 1. contentFile spells the
// same texts out again as JSON; a change here has to be made there too.
const char* const texts[] = {"", "первый анек", "second <b>&</b>", "three\nlines\n", "  4  ", "пять"};

}  // namespace

// An id that is neither 1 to 5 nor longMessage gives an empty string. The long text is 1 << 20 =
// 1048576 bytes.
std::string textOf(int id) {
    if (id >= 1 && id <= 5) return texts[id];
    if (id == longMessage) return std::string(1 << 20, 'x');
    return {};
}

std::string contentFile() {
    std::string out = R"({"name":"hostile","id":1,"messages":[)";
    out += R"({"id":1,"text":"первый анек"},{"id":2,"text":"second <b>&</b>"},)";
    // In a raw string \n stays a backslash and an n, which is the JSON escape; decoded, it equals
    // the real line breaks in texts[3].
    out += R"({"id":3,"text":"three\nlines\n"},{"id":4,"text":"  4  "},{"id":5,"text":"пять"},)";
    out += R"({"id":6,"text":["a","b"]},{"id":7,"text":")" + textOf(longMessage) + R"("}]})";
    return out;
}

// Building the command also writes both files into dir, under fixed names, so a second call for
// the same directory writes them again.
std::vector<std::string> serverCommand(const TempDir& dir, int port) {
    return {TOVIX_BINARY,
            "-p",
            std::to_string(port),
            "-c",
            dir.write("content.json", contentFile()),
            "-h",
            dir.write("template.html", "<p>TEMPLATE_TEXT</p>")};
}

// The newline at the end is added to whatever the text ends with: the body for id 3 ends in two.
std::string plainBody(int id) { return label + std::to_string(id) + "\n\n" + textOf(id) + "\n"; }

// `extra` holds whole header lines, each with its own \r\n, as in "Connection: close\r\n". Without
// it, the last \r\n would only end that header and the request would stay unfinished.
std::string curlGet(int id, std::string_view extra) {
    std::string out =
        "GET /" + std::to_string(id) + " HTTP/1.1\r\nHost: hostile\r\nUser-Agent: curl/8.5.0\r\n";
    out.append(extra);
    out += "\r\n";
    return out;
}

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

std::set<std::string> entriesOf(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.insert(name);
        }
        closedir(d);
    }
    return names;
}

std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

int waitForEnd(pid_t pid, std::chrono::milliseconds limit) {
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

size_t raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        // Read back, because setrlimit may have failed: the result is the limit in force, not the
        // one asked for.
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    return static_cast<size_t>(limit.rlim_cur);
}

// Zero also stands for a process whose descriptor directory cannot be opened, for instance because
// it has ended.
size_t openDescriptors(pid_t pid) {
    if (pid <= 0) return 0;
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) return 0;
    size_t count = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count;
}

size_t residentKiB(pid_t pid) {
    if (pid <= 0) return 0;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The label is 6 characters long; strtoull skips the blanks after it and stops at the
        // unit, so "VmRSS:   5120 kB" gives 5120.
        if (line.rfind("VmRSS:", 0) == 0)
            return static_cast<size_t>(std::strtoull(line.c_str() + 6, nullptr, 10));
    }
    return 0;
}

// Waits for the count to fall to `count` or below. The last reading is returned even when time ran
// out, so the caller has to compare it.
size_t settleDescriptors(pid_t pid, size_t count, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    size_t now = openDescriptors(pid);
    while (now > count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        now = openDescriptors(pid);
    }
    return now;
}

size_t steadyDescriptors(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    size_t now = openDescriptors(pid);
    // Ten equal readings in a row, 20 ms apart, make about 200 ms of quiet; one different reading
    // starts the count again from 0. At the deadline the last reading is returned, steady or not.
    for (int same = 0; same < 10 && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(20ms);
        const size_t next = openDescriptors(pid);
        same = next == now ? same + 1 : 0;
        now = next;
    }
    return now;
}

// The counterpart of settleDescriptors: waits for the count to rise to `count`, and likewise
// returns the last reading.
size_t awaitDescriptors(pid_t pid, size_t count, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    size_t now = openDescriptors(pid);
    while (now < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        now = openDescriptors(pid);
    }
    return now;
}

// May return fewer connections than asked for; the caller owns the descriptors and can hand them
// to closeConnections.
std::vector<int> openIdleConnections(int port, size_t count) {
    std::vector<int> open;
    open.reserve(count);
    const sockaddr_in address = loopbackAddress(port);
    constexpr size_t batch = 256;
    while (open.size() < count) {
        std::vector<pollfd> pending;
        // For a count of 600 the batches are 256, 256 and 88 when every connection succeeds.
        for (size_t i = 0; i < batch && open.size() + pending.size() < count; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0) return open;
            // A non-blocking connect normally reports EINPROGRESS; its outcome is collected by the
            // poll below.
            if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
                errno != EINPROGRESS) {
                ::close(fd);
                return open;
            }
            pending.push_back(pollfd{fd, POLLOUT, 0});
        }
        const auto deadline = std::chrono::steady_clock::now() + scaled(10s);
        size_t done = 0;
        while (done < pending.size() && std::chrono::steady_clock::now() < deadline) {
            if (poll(pending.data(), pending.size(), millisecondsUntil(deadline)) <= 0) continue;
            for (pollfd& p : pending) {
                if (p.fd < 0 || p.revents == 0) continue;
                int error = 0;
                socklen_t length = sizeof error;
                // A failed connect wakes poll as well, so SO_ERROR has to tell success from
                // failure.
                getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &length);
                if (error == 0 && (p.revents & POLLOUT)) {
                    open.push_back(p.fd);
                } else {
                    ::close(p.fd);
                }
                p.fd = -1;  // poll skips negative descriptors
                ++done;
            }
        }
        // Only attempts still undecided at the deadline keep their descriptor here; those moved to
        // `open` were set to -1 and stay open.
        for (pollfd& p : pending) {
            if (p.fd >= 0) ::close(p.fd);
        }
        if (done < pending.size()) return open;
    }
    return open;
}

void closeConnections(std::vector<int>& fds) {
    // Even positions close in the normal way and odd ones by reset, so the server meets both.
    for (size_t i = 0; i < fds.size(); ++i) {
        closeSocket(fds[i], /*reset=*/i % 2 == 1);
    }
    fds.clear();
}

SteadyClient::SteadyClient(int port) : port_(port) { thread_ = std::thread(&SteadyClient::run, this); }

// stop_ is set before resume(), so a parked thread that wakes sees it and leaves its loop. Without
// resume() a paused thread would never wake, and join() would not return.
SteadyClient::~SteadyClient() {
    stop_ = true;
    resume();
    thread_.join();
}

// Returns once the thread is parked between two rounds, when it has no Connection alive, or when
// the client is stopping.
void SteadyClient::pause() {
    std::unique_lock<std::mutex> lock(mutex_);
    pauseWanted_ = true;
    changed_.wait(lock, [&] { return paused_ || stop_.load(); });
}

void SteadyClient::resume() {
    std::lock_guard<std::mutex> lock(mutex_);
    pauseWanted_ = false;
    changed_.notify_all();
}

// Counts from the moment of the call: with 40 answers so far and `more` 5, it waits for 45. Failed
// rounds do not count, and a paused client makes no progress.
bool SteadyClient::awaitAnswers(size_t more, std::chrono::milliseconds limit) {
    const size_t target = answered_.load() + more;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (answered_.load() < target) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::vector<std::string> SteadyClient::failures() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failures_;
}

void SteadyClient::run() {
    // The limit only has to tell "slow" from "stuck": the one worker may be busy building
    // answers of 1 MiB for the hostile clients beside, on a machine busy with other tests.
    const auto limit = scaled(10s);
    for (size_t round = 0; !stop_; ++round) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (pauseWanted_) {
                paused_ = true;
                changed_.notify_all();
                changed_.wait(lock, [&] { return !pauseWanted_; });
                paused_ = false;
            }
        }
        // Checked again because the destructor may have ended the pause.
        if (stop_) break;
        // Rounds 0 to 4 ask for ids 1 to 5, and round 5 starts again at 1.
        const int id = static_cast<int>(round % 5) + 1;
        const auto started = std::chrono::steady_clock::now();
        std::string failure;
        {
            Connection connection(port_);
            if (!connection.connected()) {
                failure = "could not connect";
            } else if (!connection.send(curlGet(id, "Connection: close\r\n"))) {
                failure = "could not send";
            } else {
                const auto answer = connection.readAnswer(false, limit);
                if (!answer) {
                    failure = "no answer within the limit";
                } else if (answer->statusLine != "HTTP/1.1 200 OK" || answer->body != plainBody(id)) {
                    failure = "wrong answer: " + answer->statusLine + " body " + answer->body.substr(0, 80);
                } else if (!connection.endsWithoutData(limit)) {
                    failure = "the connection stayed open after Connection: close";
                }
            }
        }
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        if (took.count() > slowestMs_.load()) slowestMs_ = took.count();
        if (!failure.empty()) {
            std::lock_guard<std::mutex> lock(mutex_);
            // At most 20 are kept, so a server that is gone does not fill the list; the number
            // reported later stops at 20 too.
            if (failures_.size() < 20) failures_.push_back("GET /" + std::to_string(id) + ": " + failure);
            std::this_thread::sleep_for(50ms);
            continue;
        }
        ++answered_;
        std::this_thread::sleep_for(2ms);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Releases a caller still waiting in pause() once no further round will come.
    paused_ = true;
    changed_.notify_all();
}

Service::Service(std::vector<std::string> launcher, const std::string& content, bool oneWorker) {
    raiseDescriptorLimit();  // before the start, so that the server inherits it
    // The server runs one worker per CPU it may use, and each worker keeps its buffers at their
    // largest size. Started on one CPU, it has one worker, so that what a scenario leaves
    // resident does not depend on which workers it happened to reach.
    cpu_set_t all;
    CPU_ZERO(&all);
    const bool pinned = oneWorker && sched_getaffinity(0, sizeof all, &all) == 0;
    if (pinned) {
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &all)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        sched_setaffinity(0, sizeof one, &one);
    }
    server_ = std::make_unique<TovixServer>(content, "<p>CURRENT_ANEK: TEMPLATE_TEXT</p>",
                                            std::vector<std::string>{}, std::move(launcher));
    if (pinned) sched_setaffinity(0, sizeof all, &all);
    if (!server_->started()) return;
    client_ = std::make_unique<SteadyClient>(server_->port());
    client_->awaitAnswers(10);
    client_->pause();
    // The counts settle once the last connection of the client has been closed on both ends.
    baselineFds_ = steadyDescriptors(pid());
    baselineKiB_ = residentKiB(pid());
    client_->resume();
}

Service::~Service() {
    // The client goes first, as its thread would otherwise keep asking a server that is being
    // stopped.
    client_.reset();
    server_.reset();
}

// Checks descriptors and answers itself, but only returns the resident KiB, leaving the judgement
// on memory to the caller.
size_t Service::expectRecovered(const std::string& scenario) {
    SCOPED_TRACE(scenario);
    // Signal 0 delivers nothing and only asks whether the process exists.
    if (pid() <= 0 || kill(pid(), 0) != 0) {
        ADD_FAILURE() << "the server has ended";
        return 0;
    }
    EXPECT_TRUE(client_->awaitAnswers(5)) << "the well-behaved client is no longer answered";
    client_->pause();
    const size_t fds = settleDescriptors(pid(), baselineFds_);
    // Equality is meant: fewer descriptors than before fail as well.
    EXPECT_EQ(fds, baselineFds_) << "open descriptors of the server, before and after";
    // Freed memory goes back lazily; give it a moment before it is read.
    std::this_thread::sleep_for(200ms);
    const size_t kib = residentKiB(pid());
    // The list is not cleared between scenarios, so a failure in an earlier one is reported again
    // here.
    const auto failures = client_->failures();
    EXPECT_TRUE(failures.empty()) << failures.size() << " failures of the well-behaved client, first: "
                                  << (failures.empty() ? "" : failures.front());
    std::cout << "[ " << scenario << " ] descriptors " << baselineFds_ << " -> " << fds << ", resident KiB "
              << baselineKiB_ << " -> " << kib << ", well-behaved answers " << client_->answered()
              << ", slowest " << client_->slowest().count() << " ms\n";
    // The next scenario needs the client running, and awaitAnswers would time out on a paused one.
    client_->resume();
    return kib;
}

}  // namespace hostile
