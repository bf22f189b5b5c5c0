// The operator's limits from the environment: accepted forms, and invalid values kept at their
// defaults with a line that names them.
#include "platform/http/limits.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include <vector>
#include "support/environment.hpp"

namespace {

using testenv::environment;
using testenv::lookup;

// The environment map behind lookup is shared by the tests and outlives each of them, so a test
// first clears or replaces it. Skipping that would let a value left by an earlier test decide the
// result here.
TEST(ServerLimits, DefaultsWithoutTheVariables) {
    environment.clear();
    std::vector<std::string> complaints;
    const http::ServerLimits limits = http::readLimits(lookup, complaints);
    EXPECT_TRUE(complaints.empty());
    EXPECT_EQ(limits.headerTimeout, std::chrono::seconds(60));
    EXPECT_EQ(limits.sendTimeout, std::chrono::seconds(60));
    EXPECT_EQ(limits.connectionReserve, 128u);
    EXPECT_EQ(limits.memoryBudget, http::defaultMemoryBudget());
    // 64u << 20 is 67108864 bytes. The default budget comes from a function rather than a
    // constant, so besides matching that function it is only held to this lower bound.
    EXPECT_GE(limits.memoryBudget, 64u << 20);
}

TEST(ServerLimits, ValuesFromTheEnvironment) {
    // 86400 is the largest timeout accepted, and 0 is a valid reserve although it is refused as a
    // timeout. The assignment replaces the whole map, so no other variable is set.
    environment = {{"TOVIX_HEADER_TIMEOUT", "2"},
                   {"TOVIX_SEND_TIMEOUT", "86400"},
                   {"TOVIX_CONNECTION_RESERVE", "0"},
                   {"TOVIX_MEMORY_BUDGET", "64M"}};
    std::vector<std::string> complaints;
    const http::ServerLimits limits = http::readLimits(lookup, complaints);
    EXPECT_TRUE(complaints.empty());
    EXPECT_EQ(limits.headerTimeout, std::chrono::seconds(2));
    EXPECT_EQ(limits.sendTimeout, std::chrono::seconds(86400));
    EXPECT_EQ(limits.connectionReserve, 0u);
    EXPECT_EQ(limits.memoryBudget, 64u << 20);
}

TEST(ServerLimits, InvalidValuesKeepTheDefaultAndAreNamed) {
    // Each value is wrong for the timeout, but not each is wrong for the reserve: "0" is a valid
    // count. The number of complaints therefore varies, and only the first one, which belongs to
    // the header timeout, is checked.
    for (const char* value : {"", "0", "-1", "1.5", " 2", "2s", "86401", "99999999999999999999"}) {
        SCOPED_TRACE(value);
        environment = {{"TOVIX_HEADER_TIMEOUT", value}, {"TOVIX_CONNECTION_RESERVE", value}};
        std::vector<std::string> complaints;
        const http::ServerLimits limits = http::readLimits(lookup, complaints);
        EXPECT_EQ(limits.headerTimeout, std::chrono::seconds(60));
        // This has to stop the test when nothing was reported, because the next check indexes
        // complaints[0].
        ASSERT_FALSE(complaints.empty());
        EXPECT_NE(complaints[0].find("TOVIX_HEADER_TIMEOUT=\"" + std::string(value) + "\""),
                  std::string::npos)
            << complaints[0];
    }
    // Replacing the map drops the two variables of the loop, so exactly one complaint can be
    // expected. T is no accepted multiple; only K, M and G are.
    environment = {{"TOVIX_MEMORY_BUDGET", "12T"}};
    std::vector<std::string> complaints;
    EXPECT_EQ(http::readLimits(lookup, complaints).memoryBudget, http::defaultMemoryBudget());
    ASSERT_EQ(complaints.size(), 1u);
    EXPECT_NE(complaints[0].find("TOVIX_MEMORY_BUDGET"), std::string::npos);
}

// Every ignored value is reported in one form: the variable, its value and what was kept.
TEST(ServerLimits, IgnoredValuesAreReportedInOneForm) {
    environment = {{"TOVIX_HEADER_TIMEOUT", "soon"},
                   {"TOVIX_SEND_TIMEOUT", "0"},
                   {"TOVIX_CONNECTION_RESERVE", "-1"},
                   {"TOVIX_MEMORY_BUDGET", "1MB"}};
    std::vector<std::string> complaints;
    const http::ServerLimits limits = http::readLimits(lookup, complaints);
    // The order is part of the expectation: header timeout, send timeout, reserve, budget. The
    // kept budget is put in from limits, as its default is not a fixed number in this test.
    const std::vector<std::string> expected = {
        "http: ignoring TOVIX_HEADER_TIMEOUT=\"soon\" (whole seconds from 1 to 86400 expected; keeping 60)",
        "http: ignoring TOVIX_SEND_TIMEOUT=\"0\" (whole seconds from 1 to 86400 expected; keeping 60)",
        "http: ignoring TOVIX_CONNECTION_RESERVE=\"-1\" (a count expected; keeping 128)",
        "http: ignoring TOVIX_MEMORY_BUDGET=\"1MB\" (bytes with an optional K, M or G expected; keeping " +
            std::to_string(limits.memoryBudget) + ")",
    };
    EXPECT_EQ(complaints, expected);
}

TEST(StopTimeout, FromTheEnvironmentOrTheDefault) {
    struct Case {
        // Unset and empty differ: nullopt gives the default silently, while an empty string gives
        // the same default together with a complaint.
        std::optional<std::string> value;  // nullopt: unset
        // Unlike the other timeouts this one takes fractions and zero, so it is compared in
        // milliseconds: "2.5" gives 2500.
        long long millis;
        std::string complaint;  // empty: none
    };
    const Case cases[] = {
        {std::nullopt, 10000, ""},
        {"2.5", 2500, ""},
        {"0", 0, ""},
        {"86400", 86400000, ""},
        {"soon", 10000,
         "http: ignoring TOVIX_STOP_TIMEOUT=\"soon\" (seconds from 0 to 86400 expected; keeping 10)"},
        {"", 10000, "http: ignoring TOVIX_STOP_TIMEOUT=\"\" (seconds from 0 to 86400 expected; keeping 10)"},
        {"86401", 10000,
         "http: ignoring TOVIX_STOP_TIMEOUT=\"86401\" (seconds from 0 to 86400 expected; keeping 10)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        // Without the clear, a case for the unset variable would still see the value stored by the
        // case before it.
        environment.clear();
        if (c.value) environment["TOVIX_STOP_TIMEOUT"] = *c.value;
        std::vector<std::string> complaints;
        EXPECT_EQ(http::readStopTimeout(lookup, complaints).count(), c.millis);
        EXPECT_EQ(complaints,
                  c.complaint.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.complaint});
    }
}

TEST(ByteCount, DigitsWithABinaryMultiple) {
    struct Case {
        const char* text;
        std::optional<uint64_t> bytes;
    };
    // 17179869184 is 2^34, and times 2^30 for G that is 2^64, one more than a uint64_t holds, so
    // the product has to be checked and not just the digits. Zero is refused with or without a
    // suffix, and nothing may follow the suffix letter.
    for (const Case& c :
         {Case{"1", 1}, Case{"4096", 4096}, Case{"8k", 8192}, Case{"8K", 8192}, Case{"3M", 3ull << 20},
          Case{"2g", 2ull << 30}, Case{"17179869184G", std::nullopt}, Case{"0", std::nullopt},
          Case{"0M", std::nullopt}, Case{"", std::nullopt}, Case{"M", std::nullopt},
          Case{"1MB", std::nullopt}, Case{"1 M", std::nullopt}, Case{"-5", std::nullopt},
          Case{"18446744073709551615", UINT64_MAX}, Case{"18446744073709551616", std::nullopt}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(http::parseByteCount(c.text), c.bytes);
    }
}

}  // namespace
