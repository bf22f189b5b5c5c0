// The operator's limits from the environment: accepted forms, and invalid values kept at their
// defaults with a line that names them.
#include "platform/http/limits.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

// Drives http::readLimits from a map in place of the process environment, and http::parseByteCount
// from a table of texts. readLimits takes lookup as its source and adds a line to complaints for a
// value it refuses, while the limit itself stays at its default. The map is shared by the tests,
// so those that read limits clear or replace it first.
std::map<std::string, std::string> environment;

std::optional<std::string> lookup(const char* name) {
    const auto found = environment.find(name);
    // nullopt means unset, which gives the default without a complaint. A variable set to empty
    // text comes back as an empty string and is refused.
    if (found == environment.end()) return std::nullopt;
    return found->second;
}

TEST(ServerLimits, DefaultsWithoutTheVariables) {
    environment.clear();
    std::vector<std::string> complaints;
    const http::ServerLimits limits = http::readLimits(lookup, complaints);
    EXPECT_TRUE(complaints.empty());
    EXPECT_EQ(limits.headerTimeout, std::chrono::seconds(60));
    EXPECT_EQ(limits.sendTimeout, std::chrono::seconds(60));
    EXPECT_EQ(limits.connectionReserve, 128u);
    EXPECT_EQ(limits.memoryBudget, http::defaultMemoryBudget());
    EXPECT_GE(limits.memoryBudget, 64u << 20);
}

TEST(ServerLimits, ValuesFromTheEnvironment) {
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
    // Zero is refused as a timeout but accepted as a reserve, so the loop leaves the number of
    // complaints open and checks the first one. 86401 is one over the accepted 86400.
    for (const char* value : {"", "0", "-1", "1.5", " 2", "2s", "86401", "99999999999999999999"}) {
        SCOPED_TRACE(value);
        environment = {{"TOVIX_HEADER_TIMEOUT", value}, {"TOVIX_CONNECTION_RESERVE", value}};
        std::vector<std::string> complaints;
        const http::ServerLimits limits = http::readLimits(lookup, complaints);
        EXPECT_EQ(limits.headerTimeout, std::chrono::seconds(60));
        ASSERT_FALSE(complaints.empty());
        EXPECT_NE(complaints[0].find("TOVIX_HEADER_TIMEOUT=\"" + std::string(value) + "\""),
                  std::string::npos)
            << complaints[0];
    }
    environment = {{"TOVIX_MEMORY_BUDGET", "12T"}};
    std::vector<std::string> complaints;
    EXPECT_EQ(http::readLimits(lookup, complaints).memoryBudget, http::defaultMemoryBudget());
    // The assignment above replaced the whole map, so one bad variable must give exactly one line.
    ASSERT_EQ(complaints.size(), 1u);
    EXPECT_NE(complaints[0].find("TOVIX_MEMORY_BUDGET"), std::string::npos);
}

TEST(ByteCount, DigitsWithABinaryMultiple) {
    struct Case {
        const char* text;
        std::optional<uint64_t> bytes;
    };
    // 17179869184 is 2^34 and G multiplies by 2^30, so the product of 2^64 no longer fits and is
    // refused. Zero is refused with or without a suffix.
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
