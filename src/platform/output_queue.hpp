#pragma once
// Output written by a thread of its own, so that a reader that stalls never stops the callers.
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

// Bytes queued for one descriptor and written by one writer thread, in the order they were
// queued, none dropped. Each queued piece reaches the descriptor whole and unmixed with others.
class OutputQueue {
public:
    // `mostHeld`: the bytes that may wait before a caller of write() waits for room.
    OutputQueue(int fd, size_t mostHeld);
    // Writes what is still queued, then ends the writer thread.
    ~OutputQueue();
    OutputQueue(const OutputQueue&) = delete;
    OutputQueue& operator=(const OutputQueue&) = delete;

    // Queues `bytes` and returns; waits only while more than `mostHeld` bytes are waiting. The
    // writer thread starts with the first piece; where no thread can be started, the bytes are
    // written here. A write to a closed pipe raises SIGPIPE in the writer, as a direct write
    // would. The outcome of the writes is not reported.
    void write(std::string_view bytes);

    // Returns once everything queued before the call has been written (or given up on).
    void flush();

private:
    void run();

    const int fd_;
    const size_t mostHeld_;
    std::mutex mutex_;
    std::condition_variable work_;  // the writer: something was queued
    std::condition_variable room_;  // the callers: bytes were written
    std::string queued_;            // waiting, in order
    size_t writing_ = 0;            // taken by the writer, not yet written
    bool started_ = false;
    bool direct_ = false;  // no writer thread: write() writes itself
    bool stopping_ = false;
    std::thread writer_;
};

// The queue for standard output: at most 64 MiB held before a caller waits. Never destroyed, so
// its thread may run until the process ends.
OutputQueue& standardOutput();
