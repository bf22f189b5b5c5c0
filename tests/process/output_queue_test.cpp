// OutputQueue: pieces from many threads arrive whole, each thread's in its order, none lost while
// there is room; beyond its bound a queue whose reader has stalled drops pieces instead of making
// the callers wait, and says on its second descriptor how many; flush returns once all is written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/output_queue.hpp"

namespace {

// Reads `fd` to its end into a string, on a thread of its own that starts reading once told.
class PipeReader {
public:
    explicit PipeReader(int fd) : fd_(fd) {
        thread_ = std::thread([this] {
            while (!go_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            char buffer[4096];
            for (ssize_t n; (n = read(fd_, buffer, sizeof buffer)) > 0;) received_.append(buffer, n);
        });
    }
    void start() { go_ = true; }
    // Waits for the end of the pipe; what was read.
    const std::string& finish() {
        start();
        thread_.join();
        close(fd_);
        return received_;
    }

private:
    int fd_;
    std::atomic<bool> go_{false};
    std::string received_;
    std::thread thread_;
};

TEST(OutputQueue, PiecesArriveWholeInOrderWhileThereIsRoomAndAreCountedWhenDropped) {
    struct Case {
        const char* name;
        size_t mostHeld;
        bool dropsExpected;
    };
    const Case cases[] = {
        {"room for all", size_t{64} << 20, false},
        {"a small queue", 1000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int out[2], notices[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(notices, O_CLOEXEC), 0);
        fcntl(out[1], F_SETPIPE_SZ, 4096);
        PipeReader output(out[0]), noticed(notices[0]);
        noticed.start();
        constexpr int threads = 4;
        constexpr int pieces = 3000;
        {
            OutputQueue queue(out[1], c.mostHeld, notices[1]);
            std::vector<std::thread> writers;
            for (int t = 0; t < threads; ++t) {
                writers.emplace_back([&queue, t] {
                    for (int i = 0; i < pieces; ++i) {
                        queue.write("thread " + std::to_string(t) + " piece " + std::to_string(i) + "\n");
                    }
                });
            }
            // The reader has stalled; the writers finish all the same: nobody waits for room.
            for (std::thread& writer : writers) writer.join();
            output.start();
            queue.flush();
            close(out[1]);  // a piece still queued now would be lost
            close(notices[1]);
        }
        std::istringstream lines(output.finish());
        std::map<int, int> next;
        int count = 0;
        for (std::string l; std::getline(lines, l); ++count) {
            int t = -1, i = -1;
            ASSERT_EQ(std::sscanf(l.c_str(), "thread %d piece %d", &t, &i), 2) << l;
            if (c.dropsExpected) {
                EXPECT_GE(i, next[t]) << "thread " << t;
            } else {
                EXPECT_EQ(i, next[t]) << "thread " << t;
            }
            next[t] = i + 1;
        }
        const std::string notice = noticed.finish();
        if (!c.dropsExpected) {
            EXPECT_EQ(count, threads * pieces);
            EXPECT_EQ(notice, "");
            continue;
        }
        EXPECT_LT(count, threads * pieces);
        // Each time the queue had room again, a notice; together they count every piece that did
        // not arrive.
        std::istringstream noticeLines(notice);
        int dropped = 0;
        for (std::string l; std::getline(noticeLines, l);) {
            int n = 0;
            char rest[64] = {};
            ASSERT_EQ(std::sscanf(l.c_str(), "output: %d lines dropped: %63[^\n]", &n, rest), 2) << l;
            EXPECT_STREQ(rest, "standard output fell behind");
            EXPECT_GT(n, 0);
            dropped += n;
        }
        EXPECT_EQ(dropped, threads * pieces - count);
    }
}

}  // namespace
