// Bringing in fresh pages ahead of their first writes: the pages within the range are had, the
// contents stay, and nothing outside the range is touched.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/pages.hpp"

namespace {

// Which pages of [base, base + pages * page) are in memory.
std::vector<bool> resident(char* base, size_t pages, size_t page) {
    std::vector<unsigned char> flags(pages);
    EXPECT_EQ(::mincore(base, pages * page, flags.data()), 0);
    std::vector<bool> in(pages);
    for (size_t i = 0; i < pages; ++i) in[i] = (flags[i] & 1) != 0;
    return in;
}

// Whether the system gives pages on request (Linux 5.14 and later; an emulator such as qemu-user
// may take the request and do nothing).
bool systemGivesPagesOnRequest(size_t page) {
    void* probe = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (probe == MAP_FAILED) return false;
    unsigned char in = 0;
    const bool given = ::madvise(probe, page, 23 /* MADV_POPULATE_WRITE */) == 0 &&
                       ::mincore(probe, page, &in) == 0 && (in & 1) != 0;
    ::munmap(probe, page);
    return given;
}

TEST(Pages, TheWholePagesWithinTheRangeAreHadAndTheRestIsLeft) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    if (!systemGivesPagesOnRequest(page)) GTEST_SKIP() << "this system gives no pages on request";
    const size_t pages = 64;
    for (size_t parts : {1, 3}) {
        void* mapped =
            ::mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(mapped, MAP_FAILED);
        char* base = static_cast<char*>(mapped);
        // From within page 10 to within page 40: pages 11..39 lie whole inside.
        bringInPages(base + 10 * page + 100, 30 * page, parts);
        const std::vector<bool> in = resident(base, pages, page);
        for (size_t i = 0; i < pages; ++i)
            EXPECT_EQ(in[i], i >= 11 && i <= 39) << "page " << i << ", parts " << parts;
        ::munmap(mapped, pages * page);
    }
}

TEST(Pages, WhatTheMemoryHeldStays) {
    std::vector<char> bytes(1 << 20);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
    const std::vector<char> before = bytes;
    bringInPages(bytes.data() + 5, bytes.size() - 9, 3);
    bringInPages(bytes.data(), 0, 2);
    bringInPages(bytes.data() + 1, 10, 4);  // within one page: nothing whole to bring in
    EXPECT_EQ(bytes, before);
}

}  // namespace
