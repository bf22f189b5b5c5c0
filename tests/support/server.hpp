#pragma once
// Running the tovix service for end-to-end tests: a temporary directory with the content file and
// the template, the binary on a free loopback port, raw connections to it, and a small parser of
// the answers that comes back.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "support/sanitizers.hpp"

using namespace std::chrono_literals;

// A fresh directory under the system's temporary directory, removed with its content at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Writes (replaces) the file `name` with `bytes` and gives its path.
    std::string write(const std::string& name, std::string_view bytes) const;

private:
    std::string path_;
};

// A port on the loopback address that was free a moment ago (bound to port 0, then closed).
int freeLoopbackPort();

// One answer as it came over the wire.
struct Answer {
    std::string statusLine;                                   // without the line end
    std::vector<std::pair<std::string, std::string>> fields;  // in order, values trimmed
    std::string body;                                         // de-chunked when chunked
    bool chunked = false;
    bool closeDelimited = false;  // no length: the body ran to the end of the connection

    // The value of the first field named `name` (ASCII case ignored), or nullopt.
    std::optional<std::string> field(std::string_view name) const;
    // The field names in order, in lower case (for comparing the set of fields).
    std::vector<std::string> names() const;
};

// Parses the answer at the front of `bytes`. `head`: the answer to a HEAD request (no body).
// `ended`: the connection has ended behind `bytes`, so a body without a length is complete.
// Returns nullopt while the answer is incomplete; `used` is the answer's length on success.
std::optional<Answer> parseAnswer(std::string_view bytes, bool head, bool ended, size_t& used);

// A raw TCP connection to 127.0.0.1.
class Connection {
public:
    explicit Connection(int port);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool send(std::string_view bytes);
    // Shuts down the sending side (the server then reads the end of the stream).
    void finishSending();
    // Reads one complete answer within `limit`; the bytes behind it stay for the next call.
    std::optional<Answer> readAnswer(bool head = false, std::chrono::milliseconds limit = scaled(5s));
    // Everything until the server ends the connection (or `limit` passes), after what is buffered.
    std::string readToEnd(std::chrono::milliseconds limit = scaled(5s));
    // True when the server ends the connection within `limit` with no more bytes.
    bool endsWithoutData(std::chrono::milliseconds limit = scaled(3s));
    // True when the server ended the connection during an earlier read.
    bool ended() const { return ended_; }

private:
    bool readSome(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    std::string buffer_;
    bool ended_ = false;
};

// Sends `request` on a fresh connection and gives everything received until the server closes
// it (or `limit` passes).
std::string exchange(int port, std::string_view request, std::chrono::milliseconds limit = scaled(5s));

// The tovix binary serving a content file and template of the test's own, on a free port.
class TovixServer {
public:
    // Writes `content` and `htmlTemplate` as content.json and template.html into a temporary
    // directory and starts the binary with them; `extraArgs` go behind. `launcher`, when given,
    // is a command that runs the binary (such as {"/usr/bin/taskset", "-c", "0"}). Check `started()`.
    TovixServer(std::string_view content, std::string_view htmlTemplate,
                std::vector<std::string> extraArgs = {}, std::vector<std::string> launcher = {});
    ~TovixServer();
    TovixServer(const TovixServer&) = delete;
    TovixServer& operator=(const TovixServer&) = delete;

    bool started() const { return started_; }
    int port() const { return port_; }
    // The server's process id (-1 once it has ended), for looking at it under /proc.
    pid_t pid() const { return pid_; }
    // True while the process runs (it has not ended since the start).
    bool running();
    const TempDir& dir() const { return dir_; }
    std::string contentPath() const { return dir_.file("content.json"); }
    std::string templatePath() const { return dir_.file("template.html"); }

    // What the server wrote to standard output / standard error so far.
    std::string output() const;
    std::string errors() const;
    // Waits until standard output holds `text` at least `times` times.
    bool waitForOutput(std::string_view text, size_t times = 1,
                       std::chrono::milliseconds limit = scaled(3s)) const;
    // Waits until standard error holds `text`.
    bool waitForErrors(std::string_view text, std::chrono::milliseconds limit = scaled(3s)) const;
    // Why starting failed, for test messages.
    const std::string& failure() const { return failure_; }

    // Ends the process (SIGTERM, then SIGKILL) and waits for it.
    void stop();

private:
    bool startOnce(const std::vector<std::string>& extraArgs, const std::vector<std::string>& launcher);
    void collect(int fd, std::string* sink);

    TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
    bool started_ = false;
    std::string failure_;
    mutable std::mutex mutex_;
    std::string out_;
    std::string err_;
    std::thread outReader_;
    std::thread errReader_;
};

// Counts the non-overlapping occurrences of `what` in `text`.
size_t countOf(std::string_view text, std::string_view what);
