#include "support/run.hpp"
#include "support/connection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace {

struct Pipe {
    int read = -1;
    int write = -1;
};

Pipe makePipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    return Pipe{fds[0], fds[1]};
}

void closeFD(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

}  // namespace

void initChildAttributes(posix_spawnattr_t& attributes) {
    posix_spawnattr_init(&attributes);
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &empty);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

RunResult runProgram(const std::string& path, const std::vector<std::string>& args,
                     const RunOptions& options) {
    ignoreSIGPIPE();
    Pipe in = makePipe(), out = makePipe(), err = makePipe();
    if (options.closeStdout) closeFD(out.read);
    if (options.closeStderr) closeFD(err.read);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.input) {
        posix_spawn_file_actions_adddup2(&actions, in.read, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out.write, 1);
    posix_spawn_file_actions_adddup2(&actions, err.write, 2);
    if (!options.workingDir.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.workingDir.c_str());

    posix_spawnattr_t attributes;
    initChildAttributes(attributes);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid;
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    closeFD(in.read);
    closeFD(out.write);
    closeFD(err.write);
    if (spawned != 0) {
        closeFD(in.write);
        closeFD(out.read);
        closeFD(err.read);
        throw std::runtime_error("spawn " + path + ": " + std::strerror(spawned));
    }

    RunResult result;
    if (options.input) {
        fcntl(in.write, F_SETFL, O_NONBLOCK);
    } else {
        closeFD(in.write);
    }
    size_t written = 0;
    if (options.input && options.input->empty()) closeFD(in.write);

    const auto deadline = std::chrono::steady_clock::now() + options.timeLimit;
    char buffer[65536];
    while (out.read >= 0 || err.read >= 0 || in.write >= 0) {
        pollfd fds[3];
        nfds_t count = 0;
        if (out.read >= 0) fds[count++] = {out.read, POLLIN, 0};
        if (err.read >= 0) fds[count++] = {err.read, POLLIN, 0};
        if (in.write >= 0) fds[count++] = {in.write, POLLOUT, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            break;
        }
        const int ready = poll(fds, count, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        for (nfds_t k = 0; k < count; ++k) {
            if (fds[k].revents == 0) continue;
            if (fds[k].fd == in.write) {
                const std::string& data = *options.input;
                const ssize_t n = write(in.write, data.data() + written, data.size() - written);
                if (n > 0) written += static_cast<size_t>(n);
                if (n < 0 && errno != EAGAIN && errno != EINTR) closeFD(in.write);  // reader gone
                if (written == data.size()) closeFD(in.write);
                continue;
            }
            const ssize_t n = read(fds[k].fd, buffer, sizeof buffer);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            std::string& sink = fds[k].fd == out.read ? result.out : result.err;
            if (n > 0) {
                sink.append(buffer, static_cast<size_t>(n));
            } else {
                closeFD(fds[k].fd == out.read ? out.read : err.read);
            }
        }
    }
    closeFD(in.write);
    closeFD(out.read);
    closeFD(err.read);

    int waitStatus = 0;
    if (result.timedOut) {
        kill(pid, SIGKILL);
        waitpid(pid, &waitStatus, 0);
    } else {
        // The pipes are closed; the process may still be running (it closed them itself).
        for (;;) {
            const pid_t done = waitpid(pid, &waitStatus, WNOHANG);
            if (done == pid) break;
            if (std::chrono::steady_clock::now() >= deadline) {
                result.timedOut = true;
                kill(pid, SIGKILL);
                waitpid(pid, &waitStatus, 0);
                break;
            }
            usleep(1000);
        }
    }
    if (!result.timedOut) {
        if (WIFEXITED(waitStatus)) result.status = WEXITSTATUS(waitStatus);
        if (WIFSIGNALED(waitStatus)) result.signal = WTERMSIG(waitStatus);
    }
    return result;
}

RunResult runTovix(std::vector<std::string> args, std::string workingDir) {
    RunOptions options;
    options.workingDir = std::move(workingDir);
    return runTovix(std::move(args), options);
}

RunResult runTovix(std::vector<std::string> args, const RunOptions& options) {
    return runProgram(TOVIX_BINARY, args, options);
}
