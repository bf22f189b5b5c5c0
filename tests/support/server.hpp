#pragma once
// Running the tovix service for end-to-end tests: a temporary directory with the content file and
// the template, and the binary on a free loopback port (raw connections to it: connection.hpp).
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "support/connection.hpp"
#include "support/run.hpp"
#include "support/sanitizers.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;

// "Анек №" in UTF-8, the start of every plain-text answer and of the page's title.
inline const std::string label = "\xD0\x90\xD0\xBD\xD0\xB5\xD0\xBA \xE2\x84\x96";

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

    TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
    bool started_ = false;
    std::string failure_;
    std::unique_ptr<CapturedOutput> captured_;  // of the last start
};

// Counts the non-overlapping occurrences of `what` in `text`.
size_t countOf(std::string_view text, std::string_view what);
