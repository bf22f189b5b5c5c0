#pragma once
// The system calls a connection's socket sees, retried when a signal interrupts them.
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace http {

// Reads what the socket has, up to `room` bytes: how many (0 at the end of the stream), or -1
// with errno set (EAGAIN when nothing is there).
inline ssize_t readSocket(int fd, char* into, size_t room) {
    for (;;) {
        const ssize_t n = ::read(fd, into, room);
        if (n >= 0 || errno != EINTR) return n;
    }
}

// Writes what the socket takes now of the `count` buffers, in one gathered write: how many bytes
// (0 when it takes none now), or -1 with errno set when the peer is gone or the write failed. A
// peer that is gone raises no SIGPIPE.
inline ssize_t writeSocket(int fd, iovec* parts, int count) {
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<size_t>(count);
    for (;;) {
        const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n >= 0) return n;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        if (errno != EINTR) return -1;
    }
}

// Ends the sending side: the peer reads the end of the stream after what was sent. False when
// the connection is gone already.
inline bool shutdownSending(int fd) { return ::shutdown(fd, SHUT_WR) == 0; }

}  // namespace http
