// The operator's /live: alive while every worker turns its loop, 503 naming the worker that has
// not turned for longer than the bound.
#include "platform/http/observing.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/http/worker.hpp"

namespace {

using http::Clock;

metrics::SideAnswer askLive(const http::Server& server) {
    const std::vector<metrics::SideRoute> routes = http::operatorRoutes(server, nullptr);
    const auto live =
        std::find_if(routes.begin(), routes.end(), [](const auto& r) { return r.path == "/live"; });
    EXPECT_NE(live, routes.end());
    return live == routes.end() ? metrics::SideAnswer{} : live->answer();
}

void turnedAgo(http::Worker& worker, Clock::duration ago) {
    worker.turnAt.store((Clock::now() - ago).time_since_epoch().count(), std::memory_order_relaxed);
}

TEST(Liveness, AWorkerThatStopsTurningItsLoopMakesTheServiceNotLive) {
    http::Server server;
    server.workers.push_back(std::make_unique<http::Worker>(server));
    server.workers.push_back(std::make_unique<http::Worker>(server));
    // Not turned yet: counted from when the routes were made, so a start is live.
    EXPECT_EQ(askLive(server).status, 200);
    turnedAgo(*server.workers[0], std::chrono::milliseconds(300));
    turnedAgo(*server.workers[1], std::chrono::seconds(1));
    EXPECT_EQ(askLive(server).status, 200);
    EXPECT_EQ(askLive(server).body, "live\n");
    turnedAgo(*server.workers[1], http::liveBound + std::chrono::seconds(2));
    const metrics::SideAnswer stuck = askLive(server);
    EXPECT_EQ(stuck.status, 503);
    EXPECT_EQ(stuck.body, "worker 2 has not turned its loop for 12 s\n");
}

}  // namespace
