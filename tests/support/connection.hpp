#pragma once
// Raw TCP connections to the loopback address for end-to-end tests, the answers that come back
// over them, and the loopback sockets the tests bind themselves.
#include <netinet/in.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/sanitizers.hpp"

using namespace std::chrono_literals;

// Sets SIGPIPE aside in the test process, once: writes to a peer that has gone (a connection, a
// pipe) must fail, not end the tests.
void ignoreSIGPIPE();

// Milliseconds from now until `deadline`, 0 once it has passed (for poll).
int millisecondsUntil(std::chrono::steady_clock::time_point deadline);

// 127.0.0.1:port.
sockaddr_in loopbackAddress(int port);

// A TCP socket bound to a free port of 127.0.0.1, which goes into `port`; -1 on failure.
int bindLoopback(int& port);

// A port on the loopback address that was free a moment ago (bound to port 0, then closed).
int freeLoopbackPort();

// Closes the socket `fd`; with `reset`, abortively (SO_LINGER with time 0: the peer sees a reset).
void closeSocket(int fd, bool reset = false);

// One answer as it came over the wire.
struct Answer {
    std::string statusLine;                                   // without the line end
    std::vector<std::pair<std::string, std::string>> fields;  // in order, values trimmed
    std::string body;                                         // de-chunked when chunked
    bool chunked = false;
    bool closeDelimited = false;  // no length: the body ran to the end of the connection

    // The value of the first field named `name` (ASCII case ignored), or nullopt.
    std::optional<std::string> field(std::string_view name) const;
    // The field names in order, in lower case (for comparing the set of fields).
    std::vector<std::string> names() const;
};

// Parses the answer at the front of `bytes`. `head`: the answer to a HEAD request (no body).
// `ended`: the connection has ended behind `bytes`, so a body without a length is complete.
// Returns nullopt while the answer is incomplete; `used` is the answer's length on success.
std::optional<Answer> parseAnswer(std::string_view bytes, bool head, bool ended, size_t& used);

// How a Connection is made.
struct ConnectOptions {
    bool ipv6 = false;      // to [::1] instead of 127.0.0.1
    int receiveBuffer = 0;  // when set, SO_RCVBUF before connecting: a client that takes little at a time
};

// A raw TCP connection to the loopback address (blocking connect, TCP_NODELAY). What arrives is
// kept in a buffer that the reading calls take from.
class Connection {
public:
    Connection() = default;  // not connected
    explicit Connection(int port, ConnectOptions options = {});
    ~Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool connected() const { return fd_ >= 0; }
    // All of `bytes`; false on any failure (the peer gone included).
    bool send(std::string_view bytes);
    // As much of `bytes` as the socket takes without waiting: how many bytes went (0 when none
    // could go, the peer gone included).
    size_t sendSome(std::string_view bytes);
    // Shuts down the sending side (the server then reads the end of the stream).
    void finishSending();
    // Reads one complete answer within `limit`; the bytes behind it stay for the next call.
    std::optional<Answer> readAnswer(bool head = false, std::chrono::milliseconds limit = scaled(5s));
    // Everything until the server ends the connection (or `limit` passes), after what is buffered.
    std::string readToEnd(std::chrono::milliseconds limit = scaled(5s));
    // True when the server ends the connection within `limit` with no more bytes.
    bool endsWithoutData(std::chrono::milliseconds limit = scaled(3s));
    // Waits up to `limit` for bytes and adds at most `most` of them to the buffer: how many came
    // (0 when none came in time or the connection has ended).
    size_t readSome(size_t most, std::chrono::milliseconds limit);
    // What has arrived and was not taken by readAnswer or readToEnd.
    const std::string& received() const { return buffer_; }
    // True when the server ended the connection during an earlier read.
    bool ended() const { return ended_; }
    // Closes the connection, with a reset when `reset` (see closeSocket).
    void close(bool reset = false);

private:
    size_t fill(size_t most, std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    std::string buffer_;
    bool ended_ = false;
};

// A connection to `port` as soon as something listens there, tried until `limit` passes; check
// connected().
Connection connectWhenListening(int port, std::chrono::milliseconds limit = scaled(5s));

// Sends `request` on a fresh connection and gives everything received until the server closes
// it (or `limit` passes).
std::string exchange(int port, std::string_view request, std::chrono::milliseconds limit = scaled(5s));
