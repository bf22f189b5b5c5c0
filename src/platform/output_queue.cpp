#include "platform/output_queue.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>

#include "platform/files.hpp"
#include "platform/termination.hpp"

namespace {

// A buffer kept between batches holds at most this much afterwards.
constexpr size_t keptBufferBytes = size_t{1} << 20;

}  // namespace

OutputQueue::OutputQueue(int fd, size_t mostHeld) : fd_(fd), mostHeld_(mostHeld) {}

OutputQueue::~OutputQueue() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_.notify_one();
    if (writer_.joinable()) writer_.join();
}

void OutputQueue::write(std::string_view bytes) {
    std::unique_lock lock(mutex_);
    if (!started_) {
        started_ = true;
        // The writer takes none of the signals that end the process (their default action
        // works through the other threads), but a broken pipe ends the process at its write.
        const TerminationDeferred notForTheWriter;
        try {
            writer_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            direct_ = true;
        }
    }
    if (direct_) {
        (void)writeAll(fd_, bytes);  // under the lock, so pieces never mix
        return;
    }
    room_.wait(lock, [this] { return queued_.size() + writing_ <= mostHeld_; });
    queued_.append(bytes);
    work_.notify_one();
}

void OutputQueue::flush() {
    std::unique_lock lock(mutex_);
    if (!started_ || direct_) return;
    room_.wait(lock, [this] { return queued_.empty() && writing_ == 0; });
}

void OutputQueue::run() {
    sigset_t brokenPipe;
    sigemptyset(&brokenPipe);
    sigaddset(&brokenPipe, SIGPIPE);
    ::pthread_sigmask(SIG_UNBLOCK, &brokenPipe, nullptr);
    std::string batch;
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return !queued_.empty() || stopping_; });
        if (queued_.empty()) return;
        batch.swap(queued_);
        writing_ = batch.size();
        lock.unlock();
        (void)writeAll(fd_, batch);  // the outcome of output lines is not examined
        batch.clear();
        if (batch.capacity() > keptBufferBytes) std::string().swap(batch);
        lock.lock();
        writing_ = 0;
        room_.notify_all();
    }
}

OutputQueue& standardOutput() {
    static OutputQueue* const queue = new OutputQueue(STDOUT_FILENO, size_t{64} << 20);
    return *queue;
}
