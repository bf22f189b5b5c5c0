#include "platform/output_queue.hpp"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <system_error>

#include "platform/files.hpp"
#include "platform/termination.hpp"
#include "platform/text.hpp"

namespace {

// A buffer kept between batches holds at most this much afterwards.
constexpr size_t keptBufferBytes = 64 * 1024;
// A batch is written in steps of this much, each step making room for new pieces, so that a
// slow reader frees the queue bit by bit rather than only once a whole batch is through.
constexpr size_t writeStep = size_t{64} << 10;

}  // namespace

OutputQueue::OutputQueue(int fd, size_t mostHeld, int noticeFd)
    : fd_(fd), mostHeld_(mostHeld), noticeFd_(noticeFd) {}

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
    if (queued_.size() + writing_ + bytes.size() > mostHeld_) {
        ++dropped_;
        return;
    }
    queued_.append(bytes);
    work_.notify_one();
}

void OutputQueue::flush() {
    std::unique_lock lock(mutex_);
    if (!started_ || direct_) return;
    room_.wait(lock, [this] { return queued_.empty() && writing_ == 0 && !reporting_; });
}

void OutputQueue::reportDropped(std::unique_lock<std::mutex>& lock) {
    if (dropped_ == 0 || queued_.size() + writing_ > mostHeld_ / 2) return;
    const size_t count = dropped_;
    dropped_ = 0;
    reporting_ = true;
    lock.unlock();
    // Made without memory: this thread ending for want of it would end the process.
    char room[countLineBytes];
    (void)writeAll(noticeFd_, countLine(room, "output: ", count,
                                        count == 1 ? " line dropped: standard output fell behind\n"
                                                   : " lines dropped: standard output fell behind\n"));
    lock.lock();
    reporting_ = false;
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
        for (size_t at = 0;;) {
            const size_t length = std::min(writeStep, batch.size() - at);
            // The outcome of output lines is not examined.
            (void)writeAll(fd_, std::string_view(batch).substr(at, length));
            at += length;
            lock.lock();
            writing_ -= length;
            if (at == batch.size()) break;
            lock.unlock();
        }
        batch.clear();
        if (batch.capacity() > keptBufferBytes) std::string().swap(batch);
        reportDropped(lock);
        room_.notify_all();
    }
}

OutputQueue& standardOutput() {
    static OutputQueue* const queue = new OutputQueue(STDOUT_FILENO, size_t{64} << 20);
    return *queue;
}
