// readWholeFile without the file's size: one buffer reused for files of changing size and kind,
// and the same bytes and errors as the read that asks for the size.
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <thread>

#include "file_fixture.hpp"
#include "platform/files.hpp"

namespace {

using ReadWholeFileInto = ScratchDirectory;
const ReadOptions reused{.sizeFromFile = false};

std::string pattern(size_t size, size_t seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed) % 256);
    return bytes;
}

// One buffer through sizes that grow past its room and shrink again: no byte of an earlier,
// longer file may remain.
TEST_F(ReadWholeFileInto, ReusedBufferHoldsExactlyTheLatestFile) {
    FileBytes into;
    put(at("file"), "left over from before");
    ASSERT_FALSE(readWholeFile(at("file"), into, reused));
    size_t seed = 0;
    for (const size_t size : {size_t{4000}, size_t{0}, size_t{8191}, size_t{8192}, size_t{8193},
                              size_t{1} << 20, size_t{1}, size_t{4096}, size_t{16384}, size_t{3}}) {
        SCOPED_TRACE(size);
        const std::string bytes = pattern(size, ++seed);
        put(at("file"), bytes);
        const MaybeError error = readWholeFile(at("file"), into, reused);
        ASSERT_FALSE(error) << error->text;
        EXPECT_TRUE(into.view() == bytes);
        FileBytes sized;
        ASSERT_FALSE(readWholeFile(at("file"), sized));
        EXPECT_EQ(into.view(), sized.view());
    }
}

// Short reads do not end the read of a pipe: it is read until its writer closes it.
TEST_F(ReadWholeFileInto, ReadsPipesToTheirEnd) {
    const std::string path = at("pipe");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const std::string bytes = pattern(100000, 5);
    std::thread writer = feedPipe(path, bytes, 700);
    FileBytes into;
    const MaybeError error = readWholeFile(path, into, reused);
    writer.join();
    ASSERT_FALSE(error) << error->text;
    EXPECT_EQ(into.size(), bytes.size());
    EXPECT_TRUE(into.view() == bytes);
}

// The error texts of readWholeFile, and a buffer that held a file before is left empty.
TEST_F(ReadWholeFileInto, ErrorsAsReadWholeFileAndNoStaleBytes) {
    put(at("plain"), "x");
    ASSERT_EQ(::mkdir(at("sub").c_str(), 0755), 0);
    for (const std::string& path : {at("missing.json"), at("sub"), at("plain/x.json"), std::string()}) {
        SCOPED_TRACE(path);
        FileBytes into;
        put(at("earlier"), pattern(5000, 1));
        ASSERT_FALSE(readWholeFile(at("earlier"), into, reused));
        const MaybeError error = readWholeFile(path, into, reused);
        FileBytes whole;
        const MaybeError wholeError = readWholeFile(path, whole);
        ASSERT_TRUE(error);
        ASSERT_TRUE(wholeError);
        EXPECT_EQ(error->text, wholeError->text);
        EXPECT_EQ(into.view(), "");
    }
}

}  // namespace
