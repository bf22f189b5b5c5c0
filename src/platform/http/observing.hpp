#pragma once
// What the running server shows its operator: the listener of the metrics (and of whatever else
// the operator's paths answer) and the access log. Internal to the server.
#include <chrono>
#include <memory>
#include <vector>

#include "platform/error.hpp"
#include "platform/metrics/access_log.hpp"
#include "platform/metrics/listener.hpp"
#include "platform/metrics/settings.hpp"

namespace http {

struct Server;

// The access log and the operator's listener of one running server, when they are on.
struct Observing {
    std::unique_ptr<metrics::AccessLog> log;
    std::unique_ptr<metrics::MetricsListener> listener;
};

// How long a worker may go without turning its loop before /live says the service is stuck.
inline constexpr std::chrono::seconds liveBound{10};

// The paths of the operator's listener and what answers each, for `server` and its access log
// (nullptr when it has none): /metrics, /ready (200 while serving, 503 once a stop has begun or
// when there is nothing to serve) and /live (200 while every worker turns its loop).
std::vector<metrics::SideRoute> operatorRoutes(const Server& server, const metrics::AccessLog* log);

// Opens the access log and starts the operator's listener as `settings` ask, before `server`'s
// workers start, and gives each worker its part of the log. The error that keeps one from
// starting ("open PATH: reason", "listen tcp ADDRESS: bind: reason").
MaybeError startObserving(Server& server, const metrics::ObservabilitySettings& settings, Observing& into);

// Once the workers have ended: the listener stops, the log writes what it holds (for a second at
// most, should its output be stalled).
void stopObserving(Observing& observing);

}  // namespace http
