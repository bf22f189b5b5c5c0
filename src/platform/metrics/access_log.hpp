#pragma once
// The access log: one line per answer in the combined log format, with the time taken behind it.
//
// Each worker appends its lines to a buffer of its own, which one thread of the log's own writes
// out; a worker never waits for the log. When the writer falls behind by more than the bound the
// buffers share, lines are dropped and counted, and the count goes into the log as one line once
// the writer has caught up.
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace metrics {

// What the log says of one answer.
struct AccessEntry {
    std::string_view client;       // the client's address without the port; empty: "-"
    std::string_view requestLine;  // the request line as received; empty: "-"
    int status = 0;
    uint64_t bodyBytes = 0;      // bytes of the answer's body
    std::string_view referer;    // empty: "-"
    std::string_view userAgent;  // empty: "-"
    std::chrono::nanoseconds taken{0};
};

// A field is logged up to this many of its bytes, then "..." marks the cut.
inline constexpr size_t logFieldBytes = 8192;
// What the workers' buffers may hold together before lines are dropped.
inline constexpr size_t defaultLogBound = size_t{16} << 20;
// The log's time form, "01/Jan/2027:18:12:27 +0000", is this long.
inline constexpr size_t logTimeBytes = 26;

// The log's time text for `unixSeconds` (UTC) into out[0..25].
void formatLogTime(long long unixSeconds, char* out);

// Appends `bytes` so that they stay one field of one line: a backslash before `"` and `\`, \xHH for
// every control byte, DEL and byte that is not part of well-formed UTF-8 (which stays as it is).
void appendLogField(std::string& out, std::string_view bytes);

// Appends the line for `entry`, `time` being the log's time text:
// client - - [time] "request line" status bytes "referer" "user agent" seconds\n
void appendAccessLine(std::string& out, const AccessEntry& entry, std::string_view time);

// The address of `address` without the port ("192.0.2.7", "2001:db8::1"; an IPv4 client on a
// dual-stack socket as IPv4), written into `buffer`.
std::string_view formatClientAddress(const sockaddr& address, char (&buffer)[INET6_ADDRSTRLEN]);

class AccessLog {
public:
    // The log appended to `target`, a path (opened with O_APPEND, created 0644 when missing) or
    // "-" for standard error, for `writers` workers whose buffers hold `bound` bytes together.
    // Fails with "open PATH: reason".
    static Result<std::unique_ptr<AccessLog>> open(const std::string& target, size_t writers,
                                                   size_t bound = defaultLogBound);
    // The same on a descriptor that the log takes over (and closes when `owned`).
    static Result<std::unique_ptr<AccessLog>> onDescriptor(int fd, bool owned, size_t writers,
                                                           size_t bound = defaultLogBound);
    // Stops as stop() does, waiting a second at most, unless stop() was called already.
    ~AccessLog();
    AccessLog(const AccessLog&) = delete;
    AccessLog& operator=(const AccessLog&) = delete;

    // Logs `entry` for worker `writer`, which alone may call this with its number. Never waits:
    // a line that does not fit into the worker's buffer is dropped and counted.
    void append(size_t writer, const AccessEntry& entry);
    // The same for a line already made (ending in a line feed).
    void appendLine(size_t writer, std::string_view line);

    // Lines dropped so far, over all workers.
    uint64_t dropped() const;

    // Writes out what the buffers hold and ends the writer thread, once the workers have stopped
    // appending. Returns after `most` at the latest: a writer stuck on a stalled output then ends
    // by itself once its write returns.
    void stop(std::chrono::milliseconds most);

    struct State;

private:
    explicit AccessLog(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
    bool stopped_ = false;
};

}  // namespace metrics
