#include "support/launcher.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/connection.hpp"
#include "support/run.hpp"

extern char** environ;

HeldSocket::HeldSocket() {
    const int fd = bindLoopback(port_);
    if (fd < 0 || listen(fd, 4096) != 0) {
        if (fd >= 0) close(fd);
        throw std::runtime_error(std::string("bind/listen: ") + std::strerror(errno));
    }
    // Above the descriptors that the child gets, so that handing it over as 3 is a real dup2.
    fd_ = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    close(fd);
}

HeldSocket::~HeldSocket() {
    if (fd_ >= 0) close(fd_);
}

TovixProcess::TovixProcess(const Launch& launch, const std::vector<std::string>& args) {
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // The shell's own process id is the one tovix runs under after exec.
    const std::string variables = launch.listenPID.empty()
                                      ? ""
                                      : "LISTEN_PID=" + launch.listenPID + " LISTEN_FDS=" + launch.listenFDs +
                                            "; export LISTEN_PID LISTEN_FDS; ";
    const std::string pinning = launch.cpus.empty() ? "" : "taskset -c " + launch.cpus + " ";
    std::vector<std::string> argv = {"/bin/sh", "-c", variables + "exec " + pinning + "\"$@\"", "sh",
                                     TOVIX_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argPointers;
    for (std::string& arg : argv) argPointers.push_back(arg.data());
    argPointers.push_back(nullptr);
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view text(*entry);
        if (text.rfind("LISTEN_", 0) != 0 && text.rfind("TOVIX_STOP_TIMEOUT=", 0) != 0)
            env.emplace_back(text);
    }
    env.insert(env.end(), launch.env.begin(), launch.env.end());
    std::vector<char*> envPointers;
    for (std::string& entry : env) envPointers.push_back(entry.data());
    envPointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    if (launch.handed >= 0) {
        posix_spawn_file_actions_adddup2(&actions, launch.handed, 3);
    } else {
        posix_spawn_file_actions_addclose(&actions, 3);  // whatever the test process has there
    }
    posix_spawnattr_t attributes;
    initChildAttributes(attributes);
    const int spawned =
        posix_spawn(&pid_, argv[0].c_str(), &actions, &attributes, argPointers.data(), envPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(outPipe[1]);
    close(errPipe[1]);
    if (spawned != 0) {
        pid_ = -1;
        close(outPipe[0]);
        close(errPipe[0]);
        return;
    }
    outReader_ = std::thread(&TovixProcess::collect, this, outPipe[0], &out_);
    errReader_ = std::thread(&TovixProcess::collect, this, errPipe[0], &err_);
}

TovixProcess::~TovixProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
}

void TovixProcess::collect(int fd, std::string* sink) {
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard<std::mutex> lock(mutex_);
        sink->append(chunk, static_cast<size_t>(n));
    }
    close(fd);
}

std::string TovixProcess::output() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
}

std::string TovixProcess::errors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return err_;
}

bool TovixProcess::waitForOutput(std::string_view text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (output().find(text) != std::string::npos) return true;
        if (wait(0ms)) return output().find(text) != std::string::npos;
        usleep(2000);
    }
    return false;
}

void TovixProcess::signal(int number) const {
    if (pid_ > 0) kill(pid_, number);
}

std::optional<Ending> TovixProcess::wait(std::chrono::milliseconds limit) {
    if (ending_) return ending_;
    if (pid_ <= 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            Ending ending;
            if (WIFEXITED(status)) ending.status = WEXITSTATUS(status);
            if (WIFSIGNALED(status)) ending.signal = WTERMSIG(status);
            ending_ = ending;
            pid_ = -1;
            if (outReader_.joinable()) outReader_.join();
            if (errReader_.joinable()) errReader_.join();
            return ending_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        usleep(1000);
    }
}
