#pragma once
// Helpers for the hostile-client tests: a service with a fixed collection, a well-behaved client
// that keeps asking in the background, idle connections by the thousand, and a look at the
// server's descriptors and resident memory under /proc.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "support/server.hpp"

namespace hostile {

// The collection served: 1..5 short string texts, 6 a list text, 7 a text of 1 MiB.
std::string contentFile();
std::string textOf(int id);
// The plain answer's body for message `id`.
std::string plainBody(int id);
// A GET for /id from a curl client; `extra` fields go before the empty line.
std::string curlGet(int id, std::string_view extra = "");

// Writes the collection above and a page template into `dir` and gives the command that serves
// them on `port`, for the tests that start the binary with standard streams of their own.
std::vector<std::string> serverCommand(const TempDir& dir, int port);

inline constexpr int longMessage = 7;
inline constexpr int invalidMessage = 6;

// The whole content of the file at `path` ("" when it cannot be read).
std::string fileText(const std::string& path);
// The names in the directory `dir`, without "." and "..".
std::set<std::string> entriesOf(const std::string& dir);

// The test's environment with `extra` NAME=VALUE entries added, for ChildSetup::env.
std::vector<std::string> environmentWith(const std::vector<std::string>& extra);
// Waits for the child `pid` to end within `limit`: its wait status, or -1 while it still runs.
int waitForEnd(pid_t pid, std::chrono::milliseconds limit);

// Raises the soft limit on open descriptors as far as the hard limit allows; the result.
size_t raiseDescriptorLimit();

// Entries of /proc/PID/fd; 0 when the process is gone.
size_t openDescriptors(pid_t pid);
// VmRSS of the process in KiB; 0 when it is gone.
size_t residentKiB(pid_t pid);
// Polls until the process holds at most `count` descriptors or `limit` passes; the last count.
size_t settleDescriptors(pid_t pid, size_t count, std::chrono::milliseconds limit = scaled(10s));
// Polls until the process holds at least `count` descriptors or `limit` passes; the last count.
size_t awaitDescriptors(pid_t pid, size_t count, std::chrono::milliseconds limit = scaled(20s));
// Polls until the process's descriptor count has stayed the same for a moment, or `limit`
// passes; the last count.
size_t steadyDescriptors(pid_t pid, std::chrono::milliseconds limit = scaled(5s));

// Opens `count` connections to `port` at once (non-blocking connects in batches) and gives the
// sockets that connected.
std::vector<int> openIdleConnections(int port, size_t count);
// Closes them, every second one with a reset.
void closeConnections(std::vector<int>& fds);

// The well-behaved client: on its own thread it asks for /1../5 over fresh connections, one
// after the other, and checks every answer byte for byte within a time limit.
class SteadyClient {
public:
    explicit SteadyClient(int port);
    ~SteadyClient();

    // Blocks until the client is between requests with no connection open, and keeps it there.
    void pause();
    void resume();
    // Waits until `more` answers beyond the current count have been checked; false on time-out.
    bool awaitAnswers(size_t more, std::chrono::milliseconds limit = scaled(20s));

    size_t answered() const { return answered_.load(); }
    std::vector<std::string> failures() const;
    std::chrono::milliseconds slowest() const { return std::chrono::milliseconds(slowestMs_.load()); }

private:
    void run();

    int port_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> answered_{0};
    std::atomic<int64_t> slowestMs_{0};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool pauseWanted_ = false;
    bool paused_ = false;
    std::vector<std::string> failures_;
    std::thread thread_;
};

// The service with the collection above, the well-behaved client running against it, and the
// server's descriptor count and resident memory taken once it has settled.
class Service {
public:
    // `launcher` runs the binary (see TovixServer), such as env with the server's limits or
    // prlimit with a lower descriptor limit; `content` replaces the collection above (it must hold
    // messages 1..5 as above, which the well-behaved client asks for). With `oneWorker` the
    // server is started on one CPU, so that it has one worker; else on all the test may use.
    explicit Service(std::vector<std::string> launcher = {}, const std::string& content = contentFile(),
                     bool oneWorker = true);
    ~Service();

    bool started() const { return server_->started(); }
    std::string failure() const { return server_->failure(); }
    int port() const { return server_->port(); }
    pid_t pid() const { return server_->pid(); }
    TovixServer& server() { return *server_; }
    SteadyClient& client() { return *client_; }
    size_t baselineDescriptors() const { return baselineFds_; }
    size_t baselineKiB() const { return baselineKiB_; }

    // After a scenario: the server is alive, the client still gets answers and met no failure,
    // and the descriptors are back. Gives the resident memory then (KiB).
    size_t expectRecovered(const std::string& scenario);

private:
    std::unique_ptr<TovixServer> server_;
    std::unique_ptr<SteadyClient> client_;
    size_t baselineFds_ = 0;
    size_t baselineKiB_ = 0;
};

}  // namespace hostile
