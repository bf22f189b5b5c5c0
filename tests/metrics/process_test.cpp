// The process's figures from /proc: the stat line's fields, the boot time, descriptors.
#include "platform/metrics/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

// A stat line as the kernel writes it, with `name` as the command.
std::string statLine(const std::string& name) {
    return "4242 (" + name +
           ") S 1 4242 4242 0 -1 4194304 1139 0 0 0 250 75 0 0 20 0 16 0 123456 104857600 2560 "
           "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
}

TEST(ProcessStat, FieldsAfterTheCommandName) {
    // The name may hold blanks and parentheses; only the last ')' ends it.
    for (const std::string name : {"tovix", "a b", "x) (y", ")", "((("}) {
        const std::optional<metrics::ProcessStat> stat = metrics::parseProcessStat(statLine(name));
        ASSERT_TRUE(stat) << name;
        EXPECT_EQ(stat->userTicks, 250u);
        EXPECT_EQ(stat->systemTicks, 75u);
        EXPECT_EQ(stat->startTicks, 123456u);
        EXPECT_EQ(stat->virtualBytes, 104857600u);
        EXPECT_EQ(stat->residentPages, 2560u);
    }
}

TEST(ProcessStat, TooShortOrNotNumbers) {
    EXPECT_FALSE(metrics::parseProcessStat(""));
    EXPECT_FALSE(metrics::parseProcessStat("4242 tovix S 1 2 3"));
    EXPECT_FALSE(metrics::parseProcessStat("4242 (tovix) S 1 4242 4242 0 -1 4194304 1139 0 0 0 250"));
    std::string line = statLine("tovix");
    line.replace(line.find(" 250 "), 5, " 2x0 ");
    EXPECT_FALSE(metrics::parseProcessStat(line));
}

TEST(ProcessStat, BootTime) {
    EXPECT_EQ(metrics::parseBootTime("cpu  1 2 3\nintr 5 6\nbtime 1767225600\nprocesses 9\n"), 1767225600u);
    EXPECT_FALSE(metrics::parseBootTime("cpu  1 2 3\n"));
    EXPECT_FALSE(metrics::parseBootTime("btime soon\n"));
}

TEST(ProcessFigures, OfThisProcess) {
    const std::optional<metrics::ProcessFigures> before = metrics::readProcessFigures();
    ASSERT_TRUE(before);
    EXPECT_GT(before->residentBytes, 0u);
    EXPECT_GE(before->virtualBytes, before->residentBytes);
    EXPECT_GT(before->startTimeSeconds, 1.6e9);
    EXPECT_GT(before->openDescriptors, 2u);
    // One more open descriptor counts one more. Tried a few times: a thread that an earlier test
    // left behind may close one of its own meanwhile.
    bool counted = false;
    for (int attempt = 0; attempt < 20 && !counted; ++attempt) {
        const size_t base = metrics::countOpenDescriptors();
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const size_t with = metrics::countOpenDescriptors();
        ::close(fd);
        counted = with == base + 1 && metrics::countOpenDescriptors() == base;
    }
    EXPECT_TRUE(counted);
}

}  // namespace
