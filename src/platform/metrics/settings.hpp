#pragma once
// The operator's settings for the metrics listener and the access log, from the environment.
#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace metrics {

// An address to listen on, and how errors name it ("127.0.0.1:9100", "[::1]:9100").
struct ListenAddress {
    sockaddr_storage address{};
    socklen_t size = 0;
    std::string text;
};

// "9100" (127.0.0.1 only), "HOST:9100" with an IPv4 address as HOST, or "[V6]:9100" with an IPv6
// address between the brackets; the port from 1 to 65535 in decimal. Nullopt for anything else.
std::optional<ListenAddress> parseListenAddress(std::string_view text);

struct ObservabilitySettings {
    std::optional<ListenAddress> metricsListen;  // none: no metrics listener
    std::optional<std::string> accessLog;        // a path, or "-" for standard error; none: no log
};

// From TOVIX_METRICS_LISTEN (an address as parseListenAddress takes it) and TOVIX_ACCESS_LOG (a
// path, or "-"); unset or empty variables leave each off. `lookup` gives a variable's value or
// nullopt. An invalid address leaves the metrics off and adds a line to `complaints` that names it.
ObservabilitySettings readObservability(std::optional<std::string> (*lookup)(const char* name),
                                        std::vector<std::string>& complaints);

}  // namespace metrics
