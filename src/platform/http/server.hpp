#pragma once
// The HTTP/1.x server: one event loop per worker thread, each serving many connections.
#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/error.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"

namespace http {

using Handler = void (*)(ResponseWriter& w, const Request& r);

// Where the server listens: sockets of its own on every local address at `port`, or, when
// `sockets` is not empty, these listening sockets that it was handed (then `port` is unused).
struct Listening {
    int64_t port = 0;
    std::vector<int> sockets;
};

// Serves every routed request with `handler`, on as many workers as CPUs the process may use.
// Its own sockets are IPv6 dual-stack where the system has it, IPv4 otherwise, one per worker;
// handed sockets are shared by all workers. Returns no error once a stop asked for by
// stopServing is done; otherwise, when listening fails or accepting stops for good, the
// operation, the address and the system's reason ("listen tcp :80: bind: permission denied").
// `servable` says whether the handler has anything to serve; the operator's /ready reports it.
MaybeError serve(const Listening& listening, Handler handler, bool servable = true);

// Asks the running server (or the next one to start) to stop. For `delay` it goes on accepting
// and answering, every answer closing its connection; then no more connections are accepted,
// requests already read are answered and answers being sent are finished, each connection
// closing after its next answer; a connection that waits for a request may still send one.
// Whatever is left `timeout` after the delay is cut. Safe from any thread, but not from a signal
// handler.
void stopServing(std::chrono::milliseconds timeout, std::chrono::milliseconds delay = {});

// True once stopServing has been called: the service is on its way out. Cheap, from any thread.
bool stopping();

// Serves the one connected stream socket `fd` (TCP or a local socket pair), which it takes over
// and closes, with `handler`, through the connection code the workers run, on the calling
// thread, until the connection ends. Default limits, none of the time-outs: a test's entry.
void serveOneConnection(int fd, Handler handler);

}  // namespace http
