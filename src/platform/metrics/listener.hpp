#pragma once
// A small HTTP listener of its own for the operator's paths (/metrics and the like), apart from
// the service's workers: one thread, one poll loop, a few connections, small heads, short waits.
// Its clients are scrapers and probes; whatever they do, the workers never wait for it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/error.hpp"
#include "platform/http/request.hpp"
#include "platform/metrics/settings.hpp"

namespace metrics {

// An answer of the listener: status, Content-Type and body (the listener frames it).
struct SideAnswer {
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
};

// A path of the listener and the function that answers it, called on the listener's thread for
// every GET or HEAD of exactly that path (the query is not part of it).
struct SideRoute {
    std::string path;
    std::function<SideAnswer()> answer;
};

// How long a connection may take over a head or an answer, and stay idle between requests.
inline constexpr auto sideTimeout = std::chrono::seconds(10);
// The longest head read; a longer one gets 431 and the connection is closed.
inline constexpr size_t sideHeadBytes = 16 * 1024;
// Connections served at once; more wait in the listening socket's queue.
inline constexpr size_t sideConnections = 32;

class MetricsListener {
public:
    // Listens at `address` and starts the thread that answers `routes` there (404 for any other
    // path or method); a connection is closed when a head or an answer takes longer than
    // `timeout`, or it stays idle that long. Fails with "listen tcp ADDRESS: OP: reason".
    static Result<std::unique_ptr<MetricsListener>> start(const ListenAddress& address,
                                                          std::vector<SideRoute> routes,
                                                          std::chrono::milliseconds timeout = sideTimeout);
    // Stops the thread and closes every socket.
    ~MetricsListener();
    MetricsListener(const MetricsListener&) = delete;
    MetricsListener& operator=(const MetricsListener&) = delete;

    // The port listened on.
    uint16_t port() const { return port_; }
    // Stops answering: the thread ends, connections and the listening socket are closed. Idempotent.
    void stop();

private:
    MetricsListener(int listenFd, int wakeFd, uint16_t port, std::vector<SideRoute> routes,
                    std::chrono::milliseconds timeout);
    // The lists the thread works with, their room had before it starts.
    struct Room;
    void run(Room& room);

    int listenFd_ = -1;
    int wakeFd_ = -1;
    uint16_t port_ = 0;
    std::vector<SideRoute> routes_;
    std::chrono::milliseconds timeout_;
    std::thread thread_;
};

// The whole answer to `request` from `routes`: the route's answer for GET and HEAD of its path,
// 404 for any other path or method; framed as HTTP/1.1 with Content-Type, Content-Length, Date
// (`date`, the HTTP date text) and Connection: close when `close`, the body left out for HEAD.
std::string answerSideRequest(const std::vector<SideRoute>& routes, const http::Request& request, bool close,
                              std::string_view date);

}  // namespace metrics
