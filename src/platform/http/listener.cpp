// Listening and accepting: the sockets the workers listen on, in the order a connection meets
// them (made or handed, then accepted in bursts), and what each accept error means.
#include "platform/http/listener.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace http {
namespace {

// The queue of connections the kernel completes before the worker accepts them: as long as it
// allows (the kernel caps it at net.core.somaxconn), so a burst of new clients waits instead of
// being refused.
constexpr int listenBacklog = 65535;
// Connections accepted for one report of a listening socket, before the worker serves others.
constexpr int acceptsPerBurst = 64;
constexpr auto firstAcceptPause = std::chrono::milliseconds(5);
constexpr auto lastAcceptPause = std::chrono::seconds(1);
// Idle connections closed at once when accepting fails for lack of descriptors.
constexpr size_t evictedOnShortage = 16;
// How the listening sockets are watched: level-triggered, so that what a burst leaves is
// reported again, and waking one worker per connection where several share a socket.
constexpr uint32_t listenEvents = EPOLLIN | EPOLLEXCLUSIVE;

// "[::]:9999" or "127.0.0.1:9999": the local address of the socket `fd`.
std::string localAddress(int fd) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    char host[INET6_ADDRSTRLEN] = {};
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return "?";
    if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
        std::string text = "[";
        text += host;
        text += "]:";
        text += std::to_string(ntohs(v6->sin6_port));
        return text;
    }
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(v4->sin_port));
}

// Binds `fd` to every local address of `family` at `port`; the result of bind.
int bindAnywhere(int fd, int family, uint16_t port) {
    if (family == AF_INET6) {
        const int off = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(port);
        return ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
}

// A socket bound to every local address at `port`, listening when `listen` is set. Returns -1
// and sets `err` to the system's error and `operation` to the call that failed.
int openSocket(int family, uint16_t port, bool reusePort, bool listen, int& err, const char*& operation) {
    operation = "socket";
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        err = errno;
        return -1;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (reusePort) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    operation = "bind";
    int result = bindAnywhere(fd, family, port);
    if (result == 0 && listen) {
        operation = "listen";
        result = ::listen(fd, listenBacklog);
    }
    if (result != 0) {
        err = errno;
        ::close(fd);
        return -1;
    }
    return fd;
}

uint16_t boundPort(int fd) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// Gives `worker` the listening socket `fd`, which it then owns.
std::optional<Error> addListener(Worker& worker, int fd, const std::string& address) {
    auto listener = std::make_unique<Listener>(fd);
    if (!worker.loop.watch(fd, listenEvents, static_cast<LoopEntry*>(listener.get()))) {
        const int err = errno;
        ::close(fd);
        return Error{"listen tcp " + address + ": " + systemReason(err)};
    }
    worker.listeners.push_back(std::move(listener));
    return std::nullopt;
}

// Descriptors the process has open.
size_t openDescriptorCount() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return 0;
    size_t count = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count > 0 ? count - 1 : 0;  // without the directory's own
}

}  // namespace

// Every worker gets a listening socket of its own, all on the one port, which must be free: the
// sockets share it among themselves, and a probe without SO_REUSEPORT keeps them from joining
// another process's sockets. With port 0 the probe also picks the port that all of them use.
std::optional<Error> listenOnPort(Server& server, int64_t port) {
    if (port < 0 || port > 65535)
        return Error{"listen tcp: address " + std::to_string(port) + ": invalid port"};
    // Appended, not `":" + std::to_string(port)`: GCC 12 at -O3 with _FORTIFY_SOURCE reports a
    // false -Wrestrict overlap for that operator+.
    std::string address = ":";
    address += std::to_string(port);
    const auto failure = [&address](const char* operation, int err) {
        return Error{"listen tcp " + address + ": " + operation + ": " + systemReason(err)};
    };
    int family = AF_INET6;
    int err = 0;
    const char* operation = "";
    int probe = openSocket(family, static_cast<uint16_t>(port), false, false, err, operation);
    if (probe < 0 && (err == EAFNOSUPPORT || err == EADDRNOTAVAIL || err == EPROTONOSUPPORT)) {
        family = AF_INET;
        probe = openSocket(family, static_cast<uint16_t>(port), false, false, err, operation);
    }
    if (probe < 0) return failure(operation, err);
    const uint16_t chosen = boundPort(probe);
    ::close(probe);
    for (auto& worker : server.workers) {
        const int fd = openSocket(family, chosen, true, true, err, operation);
        if (fd < 0) return failure(operation, err);
        if (std::optional<Error> error = addListener(*worker, fd, address)) return error;
    }
    return std::nullopt;
}

std::optional<Error> listenOnHanded(Server& server, const std::vector<int>& sockets) {
    for (const int socket : sockets) {
        const std::string address = localAddress(socket);
        for (auto& worker : server.workers) {
            const int fd = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
            if (fd < 0) return Error{"listen tcp " + address + ": dup: " + systemReason(errno)};
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            if (std::optional<Error> error = addListener(*worker, fd, address)) return error;
        }
    }
    for (const int socket : sockets) ::close(socket);
    return std::nullopt;
}

size_t connectionCeiling(uint64_t reserve) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    const uint64_t used = openDescriptorCount() + reserve;
    const uint64_t total = static_cast<uint64_t>(limit.rlim_cur);
    return used >= total ? 0 : static_cast<size_t>(total - used);
}

namespace {

// What a failed accept means for the listening socket.
enum class AcceptFailure {
    drained,   // nothing more waits: the burst is over
    passing,   // this connection failed; the next may not
    shortage,  // out of descriptors: idle connections make room, or accepting pauses
    pause,     // out of memory for now: accepting pauses
    fatal,     // accepting cannot go on: the server ends
};

struct AcceptErrorRow {
    int error;
    AcceptFailure failure;
};

constexpr AcceptErrorRow acceptErrors[] = {
    {EAGAIN, AcceptFailure::drained},      {EMFILE, AcceptFailure::shortage},
    {ENFILE, AcceptFailure::shortage},     {ENOBUFS, AcceptFailure::pause},
    {ENOMEM, AcceptFailure::pause},        {ECONNABORTED, AcceptFailure::passing},
    {EPROTO, AcceptFailure::passing},      {EPERM, AcceptFailure::passing},
    {EINTR, AcceptFailure::passing},       {ENETDOWN, AcceptFailure::passing},
    {ENOPROTOOPT, AcceptFailure::passing}, {EHOSTDOWN, AcceptFailure::passing},
    {ENONET, AcceptFailure::passing},      {EHOSTUNREACH, AcceptFailure::passing},
    {EOPNOTSUPP, AcceptFailure::passing},  {ENETUNREACH, AcceptFailure::passing},
    {ETIMEDOUT, AcceptFailure::passing},   {ECONNRESET, AcceptFailure::passing},
};

AcceptFailure classify(int error) {
    if (error == EWOULDBLOCK) return AcceptFailure::drained;
    for (const AcceptErrorRow& row : acceptErrors)
        if (row.error == error) return row.failure;
    return AcceptFailure::fatal;
}

// Stops watching `listener` for a while, longer each time in a row.
void pauseAccepting(Worker& worker, Listener& listener, int error) {
    listener.pause = listener.pause.count() == 0
                         ? firstAcceptPause
                         : std::min<std::chrono::milliseconds>(listener.pause * 2, lastAcceptPause);
    writeStandardError("http: accept error: " + systemReason(error) + "; retrying in " +
                       std::to_string(listener.pause.count()) + "ms\n");
    listener.resumeAt = worker.now + listener.pause;
    worker.loop.unwatch(listener.fd);
}

// Handles a failed accept; true when the burst goes on.
bool acceptFailed(Worker& worker, Listener& listener, int error) {
    switch (classify(error)) {
        case AcceptFailure::drained: return false;
        case AcceptFailure::passing: return true;
        case AcceptFailure::shortage:
            if (closeIdle(worker, evictedOnShortage) > 0) return true;
            if (closeUnfinished(worker, evictedOnShortage) > 0) return true;
            pauseAccepting(worker, listener, error);
            return false;
        case AcceptFailure::pause: pauseAccepting(worker, listener, error); return false;
        case AcceptFailure::fatal: break;
    }
    worker.server.giveUp(Error{"accept tcp " + localAddress(listener.fd) + ": " + systemReason(error)});
    return false;
}

}  // namespace

void acceptBurst(Worker& worker, Listener& listener) {
    Server& server = worker.server;
    for (int i = 0; i < acceptsPerBurst && !listener.resumeAt; ++i) {
        // The client's address only for the access log.
        sockaddr_in6 peer{};
        socklen_t peerSize = sizeof peer;
        const bool logged = worker.observer.log != nullptr;
        const int fd = ::accept4(listener.fd, logged ? reinterpret_cast<sockaddr*>(&peer) : nullptr,
                                 logged ? &peerSize : nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (!acceptFailed(worker, listener, errno)) return;
            continue;
        }
        listener.pause = std::chrono::milliseconds(0);
        // Within the reserve of the descriptor limit: one connection goes for each new one, the
        // longest idle, else the unfinished head or body that has taken longest.
        if (server.openConnections.load(std::memory_order_relaxed) >= server.connectionCeiling &&
            closeIdle(worker, 1) == 0)
            closeUnfinished(worker, 1);
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        startSession(worker, fd, logged ? &peer : nullptr);
    }
}

void resumeListening(Worker& worker) {
    for (auto& listener : worker.listeners) {
        if (!listener->resumeAt || worker.now < *listener->resumeAt) continue;
        listener->resumeAt.reset();
        worker.loop.watch(listener->fd, listenEvents, static_cast<LoopEntry*>(listener.get()));
    }
}

void closeListeners(Worker& worker) {
    // Unwatched first: a handed socket stays open in other descriptors, and the loop would go on
    // reporting it.
    for (auto& listener : worker.listeners) {
        worker.loop.unwatch(listener->fd);
        ::close(listener->fd);
    }
    worker.listeners.clear();
}

}  // namespace http
