// The HTTP/1.x server: one worker thread per CPU, each with its own event loop, its own
// listening socket on the shared port (or its own descriptor of each socket handed over) and
// its own connections (worker.cpp, session.cpp). Here: starting the workers, stopping them,
// and serving a single connection for tests.
#include "platform/http/server.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <thread>

#include "platform/http/listener.hpp"
#include "platform/http/observing.hpp"
#include "platform/http/worker.hpp"
#include "platform/threads.hpp"

namespace http {
namespace {

// Allocations from this size on are mapped on their own (see serve).
constexpr size_t mmapThreshold = 256 * 1024;

// The server that stopServing reaches, and a stop asked for before it runs.
std::mutex runningMutex;
Server* runningServer = nullptr;
struct EarlyStop {
    std::chrono::milliseconds timeout;
    std::chrono::milliseconds delay;
};
std::optional<EarlyStop> earlyStop;
std::atomic<bool> stopBegun{false};

// Tells every worker to stop: accepting until `delay` has passed, then finishing its
// connections until `timeout` after that.
void stopServer(Server& server, std::chrono::milliseconds timeout, std::chrono::milliseconds delay) {
    const Clock::time_point acceptUntil = Clock::now() + delay;
    const Clock::time_point deadline = acceptUntil + timeout;
    std::lock_guard<std::mutex> lock(server.mutex);
    if (server.stopAsked) return;
    server.stopAsked = true;
    for (auto& worker : server.workers) {
        worker->askedAcceptUntil.store(acceptUntil.time_since_epoch().count(), std::memory_order_relaxed);
        worker->askedDeadline.store(deadline.time_since_epoch().count(), std::memory_order_relaxed);
        worker->stopAsked.store(true, std::memory_order_release);
        worker->loop.wake();
    }
}

// Runs every worker on a thread of its own until all have ended.
void runWorkers(Server& server) {
    std::vector<std::thread> threads;
    threads.reserve(server.workers.size());
    for (auto& worker : server.workers) {
        Worker* w = worker.get();
        threads.emplace_back([w] {
            // The handler's own counts (invalid texts, template reads) go to its worker.
            metrics::setCurrentWorkerCounters(&w->observer.counters);
            runWorker(*w);
        });
    }
    for (auto& thread : threads) thread.join();
}

}  // namespace

MaybeError serve(const Listening& listening, Handler handler, bool servable) {
    Server server;
    server.handler = handler;
    server.servable = servable;
    std::vector<std::string> complaints;
    server.limits = readLimits(environmentValue, complaints);
    const metrics::ObservabilitySettings observability =
        metrics::readObservability(environmentValue, complaints);
    for (const std::string& line : complaints) writeStandardError(line + "\n");
    server.budget = std::make_unique<MemoryBudget>(server.limits.memoryBudget);
    // Large buffers (a long head, a large answer) get memory of their own from the system and
    // give it back when freed; left to itself the allocator raises this threshold after the
    // first such buffer and keeps what later ones leave behind.
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(mmapThreshold));

    const size_t count = workerCount();  // one worker per CPU the process may use and its quota allows
    for (size_t i = 0; i < count; ++i) {
        server.workers.push_back(std::make_unique<Worker>(server));
        const EventLoop& loop = server.workers.back()->loop;
        if (!loop.ok()) return Error{"listen tcp: epoll: " + systemReason(loop.error())};
    }
    std::optional<Error> listened = listening.sockets.empty() ? listenOnPort(server, listening.port)
                                                              : listenOnHanded(server, listening.sockets);
    if (listened) return listened;
    // The log's and the operator's listener's descriptors are counted in the ceiling too.
    Observing observing;
    if (MaybeError failed = startObserving(server, observability, observing)) return failed;
    server.connectionCeiling = connectionCeiling(server.limits.connectionReserve);
    {
        std::lock_guard<std::mutex> lock(runningMutex);
        runningServer = &server;
        if (earlyStop) stopServer(server, earlyStop->timeout, earlyStop->delay);
    }
    runWorkers(server);
    stopObserving(observing);
    {
        std::lock_guard<std::mutex> lock(runningMutex);
        runningServer = nullptr;
    }
    std::lock_guard<std::mutex> lock(server.mutex);
    if (server.fatal) return server.fatal;
    if (server.stopAsked) return std::nullopt;
    return Error{"the server stopped"};
}

void stopServing(std::chrono::milliseconds timeout, std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(runningMutex);
    stopBegun.store(true, std::memory_order_relaxed);
    if (runningServer) {
        stopServer(*runningServer, timeout, delay);
    } else if (!earlyStop) {
        earlyStop = EarlyStop{timeout, delay};
    }
}

bool stopping() { return stopBegun.load(std::memory_order_relaxed); }

void serveOneConnection(int fd, Handler handler) {
    Server server;
    server.handler = handler;
    server.limits.memoryBudget = defaultMemoryBudget();
    server.budget = std::make_unique<MemoryBudget>(server.limits.memoryBudget);
    server.workers.push_back(std::make_unique<Worker>(server));
    Worker& worker = *server.workers.front();
    worker.sweeps = false;
    worker.endsWhenEmpty = true;
    const int flags = ::fcntl(fd, F_GETFL);
    if (!worker.loop.ok() || flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        ::close(fd);
        return;
    }
    startSession(worker, fd);
    runWorker(worker);
}

}  // namespace http
