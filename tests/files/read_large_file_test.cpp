// readLargeFile: the bytes and errors of readWholeFile, also where a large file is read in parts
// by several threads.
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <thread>

#include "file_fixture.hpp"
#include "platform/files.hpp"

namespace {

using ReadLargeFile = ScratchDirectory;

// Sizes on both sides of the size read in parts (two parts of 16 MiB), with part borders that
// fall at odd places; bytes that differ from position to position so a misplaced part shows.
TEST_F(ReadLargeFile, SameBytesAsReadWholeFile) {
    for (const size_t size : {size_t{0}, size_t{1}, size_t{65536}, size_t{65537}, (size_t{32} << 20) - 1,
                              size_t{32} << 20, (size_t{50} << 20) + 3}) {
        SCOPED_TRACE(size);
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 65536) % 256);
        put(at("file"), bytes);
        const Result<FileBytes> read = readLargeFile(at("file"));
        ASSERT_TRUE(read.ok()) << read.error->text;
        ASSERT_EQ(read.value.size, bytes.size());
        EXPECT_TRUE(read.value.view() == bytes);
    }
}

// A pipe has no size to split: it is read in order to its end, through short reads.
TEST_F(ReadLargeFile, ReadsPipesToTheirEnd) {
    const std::string path = at("pipe");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    std::string bytes(300000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
    std::thread writer = feedPipe(path, bytes, 1000);
    const Result<FileBytes> read = readLargeFile(path);
    writer.join();
    ASSERT_TRUE(read.ok()) << read.error->text;
    EXPECT_TRUE(read.value.view() == bytes);
}

TEST_F(ReadLargeFile, ErrorsAsReadWholeFile) {
    put(at("plain"), "x");
    ASSERT_EQ(::mkdir(at("sub").c_str(), 0755), 0);
    for (const std::string& path : {at("missing.json"), at("sub"), at("plain/x.json"), std::string()}) {
        SCOPED_TRACE(path);
        const Result<FileBytes> read = readLargeFile(path);
        const Result<std::string> whole = readWholeFile(path);
        ASSERT_FALSE(read.ok());
        ASSERT_FALSE(whole.ok());
        EXPECT_EQ(read.error->text, whole.error->text);
        EXPECT_EQ(read.value.size, 0u);
    }
}

}  // namespace
