// Socket activation: the variables that a service manager sets, checked and taken once.
#include "platform/http/activation.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/text.hpp"

namespace http {
namespace {

// A decimal number of at least 0 without sign or blanks, below 2^31; false otherwise.
bool parseCount(const char* text, long long& value) {
    if (text == nullptr) return false;
    const std::optional<uint64_t> count = parseDigits(text);
    // The bound keeps each result within a 32-bit int, so the cast of a count in activatedCount
    // loses nothing: 2147483647 passes, 2147483648 does not.
    if (!count || *count > 0x7fffffff) return false;
    value = static_cast<long long>(*count);
    return true;
}

std::string quoted(const char* text) { return std::string("\"") + text + "\""; }

// Reads an int option at the socket level; on failure it returns -1 and leaves errno for the
// caller to report.
int socketOption(int fd, int name, int& value) {
    socklen_t size = sizeof value;
    return ::getsockopt(fd, SOL_SOCKET, name, &value, &size);
}

}  // namespace

Result<int> activatedCount(const char* listenPID, const char* listenFDs, pid_t self) {
    if (listenPID == nullptr) return Result<int>::success(0);
    long long pid = 0;
    // A malformed id is an error whichever process it was meant for, since it cannot be compared
    // with `self`. Zero is refused too, as no process here has that id.
    if (!parseCount(listenPID, pid) || pid == 0)
        return Result<int>::failure(
            Error{"socket activation: LISTEN_PID=" + quoted(listenPID) + ": invalid process id"});
    // Tested before the count is parsed, so a bad LISTEN_FDS meant for another process is no
    // error.
    if (pid != self || listenFDs == nullptr) return Result<int>::success(0);
    long long count = 0;
    // Keeps the end of the descriptor range within int for the loops below: the largest count,
    // 2147483644, gives 3 + 2147483644 = 2147483647.
    if (!parseCount(listenFDs, count) || count > 0x7fffffff - firstActivatedDescriptor)
        return Result<int>::failure(
            Error{"socket activation: LISTEN_FDS=" + quoted(listenFDs) + ": invalid count"});
    return Result<int>::success(static_cast<int>(count));
}

MaybeError checkListeningSocket(int fd) {
    const std::string name = "socket activation: descriptor " + std::to_string(fd) + ": ";
    int type = 0;
    // `name` is built before this call, so nothing runs between the failure and the reading of
    // errno.
    if (socketOption(fd, SO_TYPE, type) != 0) {
        if (errno == ENOTSOCK) return Error{name + "not a socket"};
        return Error{name + systemReason(errno)};
    }
    int domain = 0;
    int listening = 0;
    if (socketOption(fd, SO_DOMAIN, domain) != 0 || socketOption(fd, SO_ACCEPTCONN, listening) != 0)
        return Error{name + systemReason(errno)};
    // Comes before the listening test, so that a UDP or Unix socket is reported as the wrong kind,
    // not as one that is not listening.
    if (type != SOCK_STREAM || (domain != AF_INET && domain != AF_INET6))
        return Error{name + "not a TCP socket"};
    if (!listening) return Error{name + "not listening"};
    return std::nullopt;
}

int64_t announcedPort(int64_t fallback) {
    const Result<int> count =
        activatedCount(std::getenv("LISTEN_PID"), std::getenv("LISTEN_FDS"), ::getpid());
    if (!count.ok() || count.value == 0) return fallback;
    for (int fd = firstActivatedDescriptor; fd < firstActivatedDescriptor + count.value; ++fd) {
        // A MaybeError that holds a value is a failure, so one bad descriptor is enough for the
        // fallback.
        if (checkListeningSocket(fd)) return fallback;  // the start fails and says why
    }
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (::getsockname(firstActivatedDescriptor, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return fallback;
    // The check above let only IPv4 and IPv6 through, so what is not AF_INET6 is AF_INET. Ports
    // are stored in network byte order: the bytes 0x1f 0x90 give 8080.
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

// A later call finds no LISTEN_PID and gives an empty list, so announcedPort must run before this
// to see the sockets.
Result<std::vector<int>> takeActivatedSockets() {
    const Result<int> count =
        activatedCount(std::getenv("LISTEN_PID"), std::getenv("LISTEN_FDS"), ::getpid());
    if (!count.ok()) return Result<std::vector<int>>::failure(*count.error);
    // Returns before the environment is touched, so variables meant for another process stay.
    if (count.value == 0) return Result<std::vector<int>>::success({});
    // Ours: children of this process must not take them for theirs.
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    std::vector<int> descriptors;
    for (int fd = firstActivatedDescriptor; fd < firstActivatedDescriptor + count.value; ++fd) {
        if (MaybeError error = checkListeningSocket(fd)) return Result<std::vector<int>>::failure(*error);
        const int flags = ::fcntl(fd, F_GETFD);
        // Adds the flag to those already set; a failed F_GETFD gives -1, which must not be written
        // back as flags.
        if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        descriptors.push_back(fd);
    }
    return Result<std::vector<int>>::success(std::move(descriptors));
}

}  // namespace http
