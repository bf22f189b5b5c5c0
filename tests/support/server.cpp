#include "support/server.hpp"
#include "support/run.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

size_t countOf(std::string_view text, std::string_view what) {
    size_t count = 0;
    // Resuming behind each match keeps matches apart: "aa" in "aaaa" counts 2, not 3. `what` must
    // not be empty, or the search would not move on.
    for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size()))
        ++count;
    return count;
}

TovixServer::TovixServer(std::string_view content, std::string_view htmlTemplate,
                         std::vector<std::string> extraArgs, std::vector<std::string> launcher) {
    dir_.write("content.json", content);
    dir_.write("template.html", htmlTemplate);
    // A port that was free may be taken before the server binds it: then try another.
    for (int attempt = 0; attempt < 5 && !started_; ++attempt) {
        if (startOnce(extraArgs, launcher)) started_ = true;
    }
}

TovixServer::~TovixServer() { stop(); }

bool TovixServer::startOnce(const std::vector<std::string>& extraArgs,
                            const std::vector<std::string>& launcher) {
    port_ = freeLoopbackPort();
    captured_ = std::make_unique<CapturedOutput>();
    std::vector<std::string> args = {TOVIX_BINARY,  "-p", std::to_string(port_), "-c",
                                     contentPath(), "-h", templatePath()};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    // The launcher becomes argv[0] and the binary one of its arguments. It needs a path, as
    // posix_spawn does not search PATH.
    args.insert(args.begin(), launcher.begin(), launcher.end());
    ChildSetup setup;
    setup.out = captured_->out();
    setup.err = captured_->err();
    const int spawned = spawnChild(args, setup, pid_);
    // Called even when the spawn failed: it closes the write ends here, so the readers end at
    // once.
    captured_->start();
    if (spawned != 0) {
        failure_ = std::string("spawn: ") + std::strerror(spawned);
        return false;
    }

    // The newline keeps a port from matching the beginning of a longer one, as 808 would in 8080.
    const std::string announcement = "Сервис запущен на порту :" + std::to_string(port_) + "\n";
    const auto deadline = std::chrono::steady_clock::now() + scaled(10s);
    bool announced = false;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
        if (!announced) announced = output().find(announcement) != std::string::npos;
        if (announced) {
            Connection probe(port_);
            if (probe.connected()) return true;
        }
        usleep(2000);
    }
    failure_ = "the server did not start; stdout: " + output() + " stderr: " + errors();
    stop();
    return false;
}

void TovixServer::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + scaled(2s);
        while (std::chrono::steady_clock::now() < deadline) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            usleep(1000);
        }
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }
    // Joined only after the process has ended, since the readers run until the last write end is
    // closed.
    if (captured_) captured_->finish();
}

bool TovixServer::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
    pid_ = -1;
    return false;
}

std::string TovixServer::output() const { return captured_ ? captured_->output() : std::string(); }

std::string TovixServer::errors() const { return captured_ ? captured_->errors() : std::string(); }

bool TovixServer::waitForOutput(std::string_view text, size_t times, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Looking before checking the time means that even a limit of zero gets one look at the
        // output.
        if (countOf(output(), text) >= times) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        usleep(2000);
    }
}

bool TovixServer::waitForErrors(std::string_view text, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (errors().find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        usleep(2000);
    }
}
