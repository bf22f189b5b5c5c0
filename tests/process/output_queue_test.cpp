// OutputQueue: pieces from many threads arrive whole, each thread's in its order, none lost,
// also when the queue is full and callers wait for room; flush returns once all is written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/output_queue.hpp"

namespace {

TEST(OutputQueue, PiecesArriveWholeInOrderAndNoneIsLost) {
    struct Case {
        const char* name;
        size_t mostHeld;
    };
    for (const Case c : {Case{"room for all", size_t{64} << 20}, Case{"callers wait for room", 100}}) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        fcntl(fds[1], F_SETPIPE_SZ, 4096);
        std::string received;
        std::thread reader([&] {
            char buffer[4096];
            for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) received.append(buffer, n);
        });
        constexpr int threads = 4;
        constexpr int pieces = 3000;
        {
            OutputQueue queue(fds[1], c.mostHeld);
            std::vector<std::thread> writers;
            for (int t = 0; t < threads; ++t) {
                writers.emplace_back([&queue, t] {
                    for (int i = 0; i < pieces; ++i) {
                        queue.write("thread " + std::to_string(t) + " piece " + std::to_string(i) + "\n");
                    }
                });
            }
            for (std::thread& writer : writers) writer.join();
            queue.flush();
            close(fds[1]);  // a piece still queued now would be lost
        }
        reader.join();
        close(fds[0]);
        std::istringstream lines(received);
        std::map<int, int> next;
        int count = 0;
        for (std::string l; std::getline(lines, l); ++count) {
            int t = -1, i = -1;
            ASSERT_EQ(std::sscanf(l.c_str(), "thread %d piece %d", &t, &i), 2) << l;
            EXPECT_EQ(i, next[t]) << "thread " << t;
            next[t] = i + 1;
        }
        EXPECT_EQ(count, threads * pieces);
    }
}

}  // namespace
