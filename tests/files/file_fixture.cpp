/*
 * Runs a test body in a forked child and brings its text back through a pipe, or feeds a named
 * pipe from a thread. Both child runners go through forkAndRun, which reads the text to its end
 * before it collects the exit status. Test failures recorded inside a child stay in its copy of
 * memory, so a body must report by the text it returns.
 */
#include "file_fixture.hpp"

#include <algorithm>

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr uid_t unprivilegedID = 65534;

// Forks; the child runs `prepare` (false: exits with status 2) and `body`, sends the result back
// through a pipe and exits. Returns the text and the child's exit status.
std::pair<std::string, int> forkAndRun(const std::function<bool()>& prepare,
                                       const std::function<std::string()>& body) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return {"pipe failed", -1};
    // Text still buffered in stdio would be copied into the child and could come out twice.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) return {"fork failed", -1};
    if (child == 0) {
        ::close(pipeFds[0]);
        if (!prepare()) ::_exit(2);
        const std::string result = body();
        size_t done = 0;
        while (done < result.size()) {
            const ssize_t n = ::write(pipeFds[1], result.data() + done, result.size() - done);
            if (n <= 0) ::_exit(3);
            done += static_cast<size_t>(n);
        }
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string result;
    char buffer[4096];
    // Reading comes before waitpid: a child with more text than the pipe holds blocks in write
    // until it is read.
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        result.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    // A death by signal maps above 128, so SIGKILL (9) gives 137.
    return {result, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
}

}  // namespace

std::string runUnprivileged(const std::function<std::string()>& body, std::string& skipReason) {
    if (::geteuid() != 0) return body();
    auto [result, status] = forkAndRun(
        [] {
            // Groups go first: after setuid the process may no longer change them.
            return ::setgroups(0, nullptr) == 0 && ::setgid(unprivilegedID) == 0 &&
                   ::setuid(unprivilegedID) == 0;
        },
        body);
    if (status == 2)
        skipReason = "running as root and cannot switch to user 65534";
    else if (status != 0)
        ADD_FAILURE() << "child process ended with status " << status;
    return result;
}

std::string runInChild(const std::function<std::string()>& body) {
    auto [result, status] = forkAndRun([] { return true; }, body);
    if (status != 0) ADD_FAILURE() << "child process ended with status " << status;
    return result;
}

std::thread feedPipe(const std::string& path, std::string bytes, size_t piece) {
    return std::thread([path, bytes = std::move(bytes), piece] {
        // Blocks until a reader opens the pipe, hence the thread.
        const int fd = ::open(path.c_str(), O_WRONLY);
        if (fd < 0) return;
        for (size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::write(fd, bytes.data() + done, std::min(piece, bytes.size() - done));
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ::close(fd);
    });
}
