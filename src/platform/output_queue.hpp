#pragma once
// Output written by a thread of its own, so that a reader that stalls never stops the callers.
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

// Bytes queued for one descriptor and written by one writer thread, in the order they were
// queued. Each queued piece reaches the descriptor whole and unmixed with others. A piece that
// would take the queue beyond its bound is dropped and counted, never waited for; once the
// queue has room again, one line on a second descriptor says how many were dropped.
class OutputQueue {
public:
    // `mostHeld`: the bytes that may wait; `noticeFd` takes the lines that count dropped pieces.
    OutputQueue(int fd, size_t mostHeld, int noticeFd = STDERR_FILENO);
    // Writes what is still queued, then ends the writer thread.
    ~OutputQueue();
    OutputQueue(const OutputQueue&) = delete;
    OutputQueue& operator=(const OutputQueue&) = delete;

    // Queues `bytes` and returns at once; drops them (and counts one piece) where they do not
    // fit within `mostHeld` beside what is waiting. The writer thread starts with the first
    // piece; where no thread can be started, the bytes are written here. A write to a closed pipe
    // raises SIGPIPE in the writer, as a direct write would. The outcome of the writes is not
    // reported.
    void write(std::string_view bytes);

    // Returns once everything queued before the call has been written (or given up on), and the
    // notice of the pieces dropped before it, where one was due.
    void flush();

private:
    void run();
    // Writes the line that counts the pieces dropped, when there are some and the queue holds
    // at most half its bound again. Called by the writer with `lock` held; may let go of it.
    void reportDropped(std::unique_lock<std::mutex>& lock);

    const int fd_;
    const size_t mostHeld_;
    const int noticeFd_;
    std::mutex mutex_;
    std::condition_variable work_;  // the writer: something was queued
    std::condition_variable room_;  // flush(): bytes were written
    std::string queued_;            // waiting, in order
    size_t writing_ = 0;            // taken by the writer, not yet written
    size_t dropped_ = 0;            // pieces dropped since the last notice
    bool reporting_ = false;        // the writer is writing a notice
    bool started_ = false;
    bool direct_ = false;  // no writer thread: write() writes itself
    bool stopping_ = false;
    std::thread writer_;
};

// The queue for standard output: at most 64 MiB held, the count of lines dropped beyond that
// going to standard error. Never destroyed, so its thread may run until the process ends.
OutputQueue& standardOutput();
