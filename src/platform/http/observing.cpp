#include "platform/http/observing.hpp"

#include "platform/http/worker.hpp"
#include "platform/metrics/exposition.hpp"
#include "platform/metrics/process.hpp"

namespace http {
namespace {

// The metrics page: every worker's counts added up, the budget, the process's own figures.
metrics::SideAnswer metricsPage(const Server& server, const metrics::AccessLog* log) {
    std::vector<const metrics::WorkerCounters*> counters;
    counters.reserve(server.workers.size());
    for (const auto& worker : server.workers) counters.push_back(&worker->observer.counters);
    metrics::Snapshot snapshot;
    snapshot.totals = metrics::sumCounters(counters);
    snapshot.budgetUsed = server.budget->used();
    snapshot.budgetLimit = server.budget->limit();
    snapshot.workers = server.workers.size();
    snapshot.version = metrics::buildVersion();
    snapshot.process = metrics::readProcessFigures();
    snapshot.accessLog = log != nullptr;
    if (log != nullptr) snapshot.accessLogDropped = log->dropped();
    return {200, std::string(metrics::expositionContentType), metrics::renderMetrics(snapshot)};
}

// Ready for new requests: no stop has begun and the handler has something to serve. A proxy or
// a probe that sees 503 sends new clients elsewhere, while the service still answers those that
// come during a stop's delay.
metrics::SideAnswer readiness(const Server& server) {
    if (stopping()) return {503, "text/plain; charset=utf-8", "stopping\n"};
    if (!server.servable) return {503, "text/plain; charset=utf-8", "nothing to serve\n"};
    return {200, "text/plain; charset=utf-8", "ready\n"};
}

// Alive while every worker turns its loop: an idle one turns at least at every sweep, so one that
// has not turned for liveBound is stuck. A worker that has not turned yet counts from `since`.
metrics::SideAnswer liveness(const Server& server, Clock::time_point since) {
    const Clock::time_point now = Clock::now();
    for (size_t i = 0; i < server.workers.size(); ++i) {
        const Clock::rep ticks = server.workers[i]->turnAt.load(std::memory_order_relaxed);
        const Clock::time_point turned = ticks == 0 ? since : Clock::time_point(Clock::duration(ticks));
        if (now - turned > liveBound) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - turned).count();
            return {503, "text/plain; charset=utf-8",
                    "worker " + std::to_string(i + 1) + " has not turned its loop for " +
                        std::to_string(seconds) + " s\n"};
        }
    }
    return {200, "text/plain; charset=utf-8", "live\n"};
}

}  // namespace

std::vector<metrics::SideRoute> operatorRoutes(const Server& server, const metrics::AccessLog* log) {
    const Clock::time_point since = Clock::now();
    return {
        {"/metrics", [&server, log] { return metricsPage(server, log); }},
        {"/ready", [&server] { return readiness(server); }},
        {"/live", [&server, since] { return liveness(server, since); }},
    };
}

MaybeError startObserving(Server& server, const metrics::ObservabilitySettings& settings, Observing& into) {
    if (settings.accessLog) {
        auto opened = metrics::AccessLog::open(*settings.accessLog, server.workers.size());
        if (!opened.ok()) return opened.error;
        into.log = std::move(opened.value);
    }
    if (settings.metricsListen) {
        auto started =
            metrics::MetricsListener::start(*settings.metricsListen, operatorRoutes(server, into.log.get()));
        if (!started.ok()) return started.error;
        into.listener = std::move(started.value);
    }
    for (size_t i = 0; i < server.workers.size(); ++i) {
        Worker& worker = *server.workers[i];
        worker.observing = into.log != nullptr || into.listener != nullptr;
        worker.observer.log = into.log.get();
        worker.observer.logWriter = i;
    }
    return std::nullopt;
}

void stopObserving(Observing& observing) {
    if (observing.listener) observing.listener->stop();
    if (observing.log) observing.log->stop(std::chrono::seconds(1));
}

}  // namespace http
