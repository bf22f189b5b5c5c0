/*
 * Wraps one epoll set and an eventfd registered in it under the address of `wake_`, so that a
 * wake-up from another thread ends wait() as a socket event does.
 */
#include "platform/http/event_loop.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace http {

EventLoop::EventLoop() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) {
        error_ = errno;
        return;
    }
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0 || !watch(wake_, EPOLLIN, &wake_)) {
        // errno is saved before close(), which may overwrite it.
        error_ = errno;
        if (wake_ >= 0) ::close(wake_);
        wake_ = -1;
    }
}

EventLoop::~EventLoop() {
    if (wake_ >= 0) ::close(wake_);
    if (epoll_ >= 0) ::close(epoll_);
}

bool EventLoop::watch(int fd, uint32_t events, void* tag) {
    epoll_event event{};
    event.events = events;
    event.data.ptr = tag;
    return ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) == 0;
}

void EventLoop::unwatch(int fd) { ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr); }

int EventLoop::wait(epoll_event* events, int timeoutMs) {
    const int n = ::epoll_wait(epoll_, events, batch, timeoutMs);
    if (n < 0) return 0;
    for (int i = 0; i < n; ++i) {
        // Reading sets the eventfd's counter back to 0, so three wake() calls before this point
        // give one report; left unread, the level-triggered entry would end every later wait at
        // once.
        if (events[i].data.ptr == &wake_) {
            uint64_t count = 0;
            const ssize_t ignored = ::read(wake_, &count, sizeof count);
            (void)ignored;
        }
    }
    return n;
}

void EventLoop::wake() {
    const uint64_t one = 1;
    const ssize_t ignored = ::write(wake_, &one, sizeof one);
    (void)ignored;
}

}  // namespace http
