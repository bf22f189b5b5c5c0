// readWholeFile: every byte of files of any size, and the error texts of what cannot be read.
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <thread>

#include "file_fixture.hpp"
#include "platform/files.hpp"

namespace {

using ReadWholeFile = ScratchDirectory;

TEST_F(ReadWholeFile, ReadsEveryByte) {
    // Sizes around the growth steps of the reader, and bytes that text handling might eat.
    for (const size_t size :
         {size_t{0}, size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{1} << 20}) {
        SCOPED_TRACE(size);
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 256);
        put(at("file"), bytes);
        FileBytes read;
        const MaybeError error = readWholeFile(at("file"), read);
        ASSERT_FALSE(error) << error->text;
        EXPECT_EQ(read.view(), bytes);
    }
}

// A source whose size is not known in advance (a pipe) is read to its end.
TEST_F(ReadWholeFile, ReadsPipesToTheirEnd) {
    const std::string path = at("pipe");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    std::string bytes(300000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
    std::thread writer = feedPipe(path, bytes, 1000);
    FileBytes read;
    const MaybeError error = readWholeFile(path, read);
    writer.join();
    ASSERT_FALSE(error) << error->text;
    EXPECT_EQ(read.size(), bytes.size());
    EXPECT_TRUE(read.view() == bytes);
}

TEST_F(ReadWholeFile, ErrorsNameTheOperationAndThePathAsGiven) {
    put(at("plain"), "x");
    ASSERT_EQ(::mkdir(at("sub").c_str(), 0755), 0);
    struct Case {
        std::string path;
        std::string error;
    };
    const std::vector<Case> cases = {
        {at("missing.json"), "open " + at("missing.json") + ": no such file or directory"},
        {at("sub"), "read " + at("sub") + ": is a directory"},
        {at("sub/../sub"), "read " + at("sub/../sub") + ": is a directory"},
        {at("plain/x.json"), "open " + at("plain/x.json") + ": not a directory"},
        {"", "open : no such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        FileBytes read;
        const MaybeError error = readWholeFile(c.path, read);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->text, c.error);
        EXPECT_EQ(read.view(), "");
    }
}

TEST(SystemReason, LowerCaseSystemTextOrNumber) {
    EXPECT_EQ(systemReason(ENOENT), "no such file or directory");
    EXPECT_EQ(systemReason(EACCES), "permission denied");
    EXPECT_EQ(systemReason(99999), "errno 99999");
    EXPECT_EQ(fileError("close", "a b/c", EIO).text, "close a b/c: input/output error");
}

}  // namespace
