/*
 * Turns the operator's text settings into a socket address ready to bind and a log destination.
 * The address is split into host and port, the port is checked, and the host is converted by
 * inet_pton, so names are not resolved. A bad address is reported through the complaints and does
 * not stop the other setting from being read.
 */
#include "platform/metrics/settings.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "platform/text.hpp"

namespace metrics {
namespace {

std::optional<uint16_t> parsePort(std::string_view text) {
    const std::optional<uint64_t> value = parseDigits(text);
    // Port 0 is refused, since binding to it would let the system pick a port; the upper check
    // keeps the cast below from cutting the value.
    if (!value || *value == 0 || *value > 65535) return std::nullopt;
    return static_cast<uint16_t>(*value);
}

}  // namespace

std::optional<ListenAddress> parseListenAddress(std::string_view text) {
    // Stands when the text has no colon, so a bare port listens on loopback only.
    std::string host = "127.0.0.1";
    std::string_view portText = text;
    bool six = false;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        // The bracket must be followed directly by a colon. In "[::1]:9100" it is at 4, so the
        // host is the 3 characters from 1 and the port starts at 6.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        host.assign(text.substr(1, close - 1));
        portText = text.substr(close + 2);
        six = true;
    } else if (const size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        // An unbracketed IPv6 address such as "::1:9100" also comes here, with "::1" as host, and
        // is refused by the IPv4 conversion; so is the empty host of ":9100".
        host.assign(text.substr(0, colon));
        portText = text.substr(colon + 1);
    }
    const std::optional<uint16_t> port = parsePort(portText);
    if (!port) return std::nullopt;
    ListenAddress out;
    if (six) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(*port);
        if (::inet_pton(AF_INET6, host.c_str(), &address.sin6_addr) != 1) return std::nullopt;
        // The storage is larger than either address type, so size records how many of its bytes
        // count.
        std::memcpy(&out.address, &address, sizeof address);
        out.size = sizeof address;
        out.text = "[" + host + "]:" + std::to_string(*port);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(*port);
        if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return std::nullopt;
        std::memcpy(&out.address, &address, sizeof address);
        out.size = sizeof address;
        out.text = host + ":" + std::to_string(*port);
    }
    return out;
}

ObservabilitySettings readObservability(std::optional<std::string> (*lookup)(const char* name),
                                        std::vector<std::string>& complaints) {
    ObservabilitySettings settings;
    // An empty variable is treated like an unset one and raises no complaint.
    if (const std::optional<std::string> text = lookup("TOVIX_METRICS_LISTEN"); text && !text->empty()) {
        settings.metricsListen = parseListenAddress(*text);
        if (!settings.metricsListen) {
            complaints.push_back("http: ignoring TOVIX_METRICS_LISTEN=\"" + *text +
                                 "\" (PORT, HOST:PORT or [V6]:PORT expected; no metrics)");
        }
    }
    if (std::optional<std::string> text = lookup("TOVIX_ACCESS_LOG"); text && !text->empty()) {
        settings.accessLog = std::move(*text);
    }
    return settings;
}

}  // namespace metrics
