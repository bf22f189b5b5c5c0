// readRegularFile: regular files only, opened without waiting, read up to a bound, and never
// refused for want of a descriptor.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include "file_fixture.hpp"
#include "platform/files.hpp"

namespace {

using ReadRegularFile = ScratchDirectory;

constexpr size_t noBound = size_t{1} << 30;

std::string pattern(size_t size, size_t seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed) % 256);
    return bytes;
}

// One buffer through files that grow past its room and shrink again, each read exactly; and the
// bound cuts a longer file without an error.
TEST_F(ReadRegularFile, EveryByteUpToTheBound) {
    struct Case {
        size_t size;
        size_t most;
        size_t expected;
    };
    const Case cases[] = {
        {0, noBound, 0},
        {1, noBound, 1},
        {8191, noBound, 8191},
        {8192, noBound, 8192},
        {1 << 20, noBound, 1 << 20},
        {3, noBound, 3},
        {100, 10, 10},
        {100, 100, 100},
        {100, 101, 100},
        {200000, 70000, 70000},
        {5, 0, 0},
    };
    FileBytes into;
    size_t seed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes, at most " << c.most);
        const std::string bytes = pattern(c.size, ++seed);
        put(at("file"), bytes);
        const MaybeError error = readRegularFile(at("file"), into, c.most);
        ASSERT_FALSE(error) << error->text;
        EXPECT_TRUE(into.view() == std::string_view(bytes).substr(0, c.expected));
    }
}

// A sparse file far larger than memory is read only as far as the bound.
TEST_F(ReadRegularFile, HugeSparseFileReadToTheBound) {
    const int fd = ::open(at("sparse").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{8} << 30), 0);
    ASSERT_EQ(::pwrite(fd, "start", 5, 0), 5);
    ::close(fd);
    FileBytes into;
    const MaybeError error = readRegularFile(at("sparse"), into, size_t{1} << 20);
    ASSERT_FALSE(error) << error->text;
    ASSERT_EQ(into.size(), size_t{1} << 20);
    EXPECT_EQ(into.view().substr(0, 5), "start");
    EXPECT_EQ(into.view().find_first_not_of('\0', 5), std::string_view::npos);
}

// What is not a regular file is refused without being read, and opening a pipe without a writer
// does not wait for one; earlier bytes never remain.
TEST_F(ReadRegularFile, OnlyRegularFiles) {
    ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("/dev/zero", at("zero").c_str()), 0);
    ASSERT_EQ(::mkdir(at("sub").c_str(), 0755), 0);
    put(at("plain"), "x");
    struct Case {
        std::string path;
        std::string error;
    };
    const std::vector<Case> cases = {
        {at("pipe"), "read " + at("pipe") + ": invalid argument"},
        {at("zero"), "read " + at("zero") + ": invalid argument"},
        {"/dev/null", "read /dev/null: invalid argument"},
        {at("sub"), "read " + at("sub") + ": is a directory"},
        {at("missing"), "open " + at("missing") + ": no such file or directory"},
        {at("plain/x"), "open " + at("plain/x") + ": not a directory"},
    };
    FileBytes into;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        put(at("earlier"), pattern(5000, 1));
        ASSERT_FALSE(readRegularFile(at("earlier"), into, noBound));
        const MaybeError error = readRegularFile(c.path, into, noBound);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->text, c.error);
        EXPECT_EQ(into.view(), "");
    }
}

// Fills every free descriptor; returns them for closing.
std::vector<int> exhaustDescriptors() {
    std::vector<int> taken;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    return taken;
}

std::string readOrError(const std::string& path) {
    FileBytes into;
    const MaybeError error = readRegularFile(path, into, noBound);
    return error ? error->text : std::string(into.view());
}

// With every descriptor taken, a thread that has read before reads again (its reserve let go and
// taken back, so the descriptors are as exhausted afterwards), and so does a new thread, from the
// descriptors set aside at start.
TEST_F(ReadRegularFile, NeverRefusedForWantOfADescriptor) {
    put(at("page"), "the page");
    const std::string path = at("page");
    const std::string result = runInChild([&] {
        const rlimit low{64, 64};
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return std::string("setrlimit failed");
        setAsideDescriptors(2);  // one for this thread, one for the next
        std::string out = readOrError(path);
        const std::vector<int> taken = exhaustDescriptors();
        out += "|" + readOrError(path) + "|" + readOrError(path);
        out += ::open("/dev/null", O_RDONLY) < 0 ? "|exhausted" : "|a descriptor was free";
        std::thread fresh([&] { out += "|" + readOrError(path); });
        fresh.join();
        for (const int fd : taken) ::close(fd);
        return out;
    });
    EXPECT_EQ(result, "the page|the page|the page|exhausted|the page");
}

}  // namespace
