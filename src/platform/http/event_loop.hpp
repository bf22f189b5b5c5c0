#pragma once
// One worker's wait for its sockets: an epoll set whose entries carry a pointer of the worker's
// choosing, and an eventfd through which other threads wake it.
#include <sys/epoll.h>

#include <cstdint>

namespace http {

class EventLoop {
public:
    // The events that wait() reports at most per call.
    static constexpr int batch = 256;

    // Opens the epoll set and the wake-up eventfd; check ok().
    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Both descriptors could be made (errno of the failure otherwise in error()).
    bool ok() const { return epoll_ >= 0 && wake_ >= 0; }
    int error() const { return error_; }

    // Watches `fd` for `events` (EPOLLIN, EPOLLOUT, EPOLLET...), reporting `tag` with them.
    // False with errno set when the system refuses.
    bool watch(int fd, uint32_t events, void* tag);
    // Stops watching `fd` (closing it does the same).
    void unwatch(int fd);

    // Waits at most `timeoutMs` (-1: without end, 0: not at all) for events and puts them into
    // `events` (room for `batch`); how many came. A wake-up is reported with wakeTag() as its
    // tag and is consumed by the call. Interrupted waits report nothing.
    int wait(epoll_event* events, int timeoutMs);

    // Makes the next or current wait() return with a wake-up. Safe from any thread.
    void wake();
    // The tag that wait() reports a wake-up with.
    void* wakeTag() { return &wake_; }

private:
    int epoll_ = -1;
    int wake_ = -1;
    int error_ = 0;
};

}  // namespace http
