// readWholeFile read in parts by several threads or in huge pages: the bytes and errors of the plain
// read, also where a large file is read in parts.
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <thread>

#include "file_fixture.hpp"
#include "platform/files.hpp"

namespace {

using ReadLargeFile = ScratchDirectory;

// The ways that differ from the plain read for a large file.
struct Way {
    const char* name;
    ReadOptions options;
};
const Way ways[] = {{"in parts", {.mostThreads = 4}},
                    {"in huge pages", {.hugePages = true}},
                    {"in parts, in huge pages", {.mostThreads = 4, .hugePages = true}}};

// Sizes on both sides of the size read in parts (two parts of 16 MiB), with part borders that
// fall at odd places, and one large enough for huge pages; bytes that differ from position to position so a misplaced part shows.
TEST_F(ReadLargeFile, SameBytesAsReadWholeFile) {
    for (const size_t size : {size_t{0}, size_t{1}, size_t{65536}, size_t{65537}, (size_t{32} << 20) - 1,
                              size_t{32} << 20, (size_t{50} << 20) + 3, (size_t{64} << 20) + 4097}) {
        SCOPED_TRACE(size);
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 65536) % 256);
        put(at("file"), bytes);
        for (const Way& way : ways) {
            SCOPED_TRACE(way.name);
            FileBytes read;
            const MaybeError error = readWholeFile(at("file"), read, way.options);
            ASSERT_FALSE(error) << error->text;
            ASSERT_EQ(read.size(), bytes.size());
            EXPECT_TRUE(read.view() == bytes);
        }
    }
}

// A pipe has no size to split: it is read in order to its end, through short reads.
TEST_F(ReadLargeFile, ReadsPipesToTheirEnd) {
    const std::string path = at("pipe");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    std::string bytes(300000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        std::thread writer = feedPipe(path, bytes, 1000);
        FileBytes read;
        const MaybeError error = readWholeFile(path, read, way.options);
        writer.join();
        ASSERT_FALSE(error) << error->text;
        EXPECT_TRUE(read.view() == bytes);
    }
}

TEST_F(ReadLargeFile, ErrorsAsReadWholeFile) {
    put(at("plain"), "x");
    ASSERT_EQ(::mkdir(at("sub").c_str(), 0755), 0);
    for (const std::string& path : {at("missing.json"), at("sub"), at("plain/x.json"), std::string()}) {
        SCOPED_TRACE(path);
        for (const Way& way : ways) {
            SCOPED_TRACE(way.name);
            FileBytes read;
            const MaybeError error = readWholeFile(path, read, way.options);
            FileBytes whole;
            const MaybeError wholeError = readWholeFile(path, whole);
            ASSERT_TRUE(error);
            ASSERT_TRUE(wholeError);
            EXPECT_EQ(error->text, wholeError->text);
            EXPECT_EQ(read.size(), 0u);
        }
    }
}

}  // namespace
