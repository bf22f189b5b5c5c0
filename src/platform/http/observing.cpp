/*
 * Connects the workers' counters to what an operator sees: a metrics page and an access log, each
 * present only when its setting is given. startObserving opens the log before the listener,
 * because the page's route captures the log pointer, and then tells each worker what to record.
 * Each call of the route builds a fresh snapshot.
 */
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

}  // namespace

std::vector<metrics::SideRoute> operatorRoutes(const Server& server, const metrics::AccessLog* log) {
    return {
        {"/metrics", [&server, log] { return metricsPage(server, log); }},
    };
}

MaybeError startObserving(Server& server, const metrics::ObservabilitySettings& settings, Observing& into) {
    if (settings.accessLog) {
        auto opened = metrics::AccessLog::open(*settings.accessLog, server.workers.size());
        if (!opened.ok()) return opened.error;
        into.log = std::move(opened.value);
    }
    if (settings.metricsListen) {
        // The route keeps a reference to `server` and a raw pointer to the log, so both must
        // outlive the listener. If the start fails, the log opened above stays in `into` and no
        // worker has been changed.
        auto started =
            metrics::MetricsListener::start(*settings.metricsListen, operatorRoutes(server, into.log.get()));
        if (!started.ok()) return started.error;
        into.listener = std::move(started.value);
    }
    for (size_t i = 0; i < server.workers.size(); ++i) {
        Worker& worker = *server.workers[i];
        worker.observing = into.log != nullptr || into.listener != nullptr;
        worker.observer.log = into.log.get();
        // The index stays below the writer count given to AccessLog::open, and no two workers
        // share one.
        worker.observer.logWriter = i;
    }
    return std::nullopt;
}

void stopObserving(Observing& observing) {
    // The page's route reads the log, so the listener is stopped first.
    if (observing.listener) observing.listener->stop();
    if (observing.log) observing.log->stop(std::chrono::seconds(1));
}

}  // namespace http
