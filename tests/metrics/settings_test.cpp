// Where the metrics listen and where the access log goes, from the environment.
#include "platform/metrics/settings.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <map>
#include <string>

#include "support/environment.hpp"

namespace {

using testenv::environment;
using testenv::lookup;

// The accepted ports include both ends of the range, 1 and 65535. An IPv6 host must stand in
// brackets, which keep its colons apart from the one before the port.
TEST(ListenAddress, AcceptedForms) {
    const struct {
        const char* text;
        const char* named;
        int family;
    } cases[] = {
        {"9100", "127.0.0.1:9100", AF_INET},        // a bare port: loopback only
        {"0.0.0.0:9100", "0.0.0.0:9100", AF_INET},  // every IPv4 address
        {"10.1.2.3:1", "10.1.2.3:1", AF_INET},     {"[::]:65535", "[::]:65535", AF_INET6},
        {"[::1]:9100", "[::1]:9100", AF_INET6},    {"[2001:db8::7]:80", "[2001:db8::7]:80", AF_INET6},
    };
    for (const auto& c : cases) {
        const std::optional<metrics::ListenAddress> address = metrics::parseListenAddress(c.text);
        // An assertion, since the checks below dereference the optional.
        ASSERT_TRUE(address) << c.text;
        EXPECT_EQ(address->text, c.named);
        EXPECT_EQ(address->address.ss_family, c.family) << c.text;
    }
    const std::optional<metrics::ListenAddress> v4 = metrics::parseListenAddress("9100");
    // The cast relies on the family being AF_INET, which the loop above checked for this same
    // text.
    const auto& in = reinterpret_cast<const sockaddr_in&>(v4->address);
    EXPECT_EQ(ntohs(in.sin_port), 9100);
    EXPECT_EQ(ntohl(in.sin_addr.s_addr), INADDR_LOOPBACK);
    // The length of the IPv4 structure, not of the larger storage that holds it.
    EXPECT_EQ(v4->size, sizeof(sockaddr_in));
}

// Ports 0 and 65536 lie just outside the range. Signs, blanks, hex and host names are refused too,
// as are a missing host or port, brackets around an IPv4 address and an IPv6 address without them.
TEST(ListenAddress, Refused) {
    for (const char* text :
         {"", "0", "65536", "99999999", "-1", "+80", "9100 ", "x", ":9100", "localhost:9100", "1.2.3:80",
          "1.2.3.4:", "::1:9100", "[::1]9100", "[::1]:", "[127.0.0.1]:80", "[::1:9100", "0x50"}) {
        EXPECT_FALSE(metrics::parseListenAddress(text)) << text;
    }
}

TEST(ObservabilitySettings, OffUnlessAsked) {
    // A variable set to the empty string counts as unset; the second half repeats the checks with
    // neither variable present.
    environment = {{"TOVIX_ACCESS_LOG", ""}, {"TOVIX_METRICS_LISTEN", ""}};
    std::vector<std::string> complaints;
    metrics::ObservabilitySettings settings = metrics::readObservability(lookup, complaints);
    EXPECT_FALSE(settings.metricsListen);
    EXPECT_FALSE(settings.accessLog);
    EXPECT_TRUE(complaints.empty());
    environment.clear();
    settings = metrics::readObservability(lookup, complaints);
    EXPECT_FALSE(settings.metricsListen);
    EXPECT_FALSE(settings.accessLog);
    // The list is not cleared between the two reads, so this covers both.
    EXPECT_TRUE(complaints.empty());
}

TEST(ObservabilitySettings, BothOn) {
    environment = {{"TOVIX_ACCESS_LOG", "-"}, {"TOVIX_METRICS_LISTEN", "[::1]:9100"}};
    std::vector<std::string> complaints;
    const metrics::ObservabilitySettings settings = metrics::readObservability(lookup, complaints);
    ASSERT_TRUE(settings.metricsListen);
    EXPECT_EQ(settings.metricsListen->text, "[::1]:9100");
    EXPECT_EQ(settings.accessLog, "-");
    EXPECT_TRUE(complaints.empty());
}

// The two settings are independent: a refused listen address still leaves the access log on.
TEST(ObservabilitySettings, ABadAddressIsNamedAndLeavesTheMetricsOff) {
    environment = {{"TOVIX_METRICS_LISTEN", "localhost:9100"},
                   {"TOVIX_ACCESS_LOG", "/var/log/tovix/access.log"}};
    std::vector<std::string> complaints;
    const metrics::ObservabilitySettings settings = metrics::readObservability(lookup, complaints);
    EXPECT_FALSE(settings.metricsListen);
    EXPECT_EQ(settings.accessLog, "/var/log/tovix/access.log");
    // An assertion, because complaints[0] needs an element to exist.
    ASSERT_EQ(complaints.size(), 1u);
    EXPECT_EQ(
        complaints[0],
        "http: ignoring TOVIX_METRICS_LISTEN=\"localhost:9100\" (PORT, HOST:PORT or [V6]:PORT expected; no "
        "metrics)");
}

}  // namespace
