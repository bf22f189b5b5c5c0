// readWholeFileChained: the bytes and errors of readWholeFile whether a chain or the plain
// calls made the read, an edit seen by the next read, and the plain calls where io_uring is refused.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <thread>

#include "file_fixture.hpp"
#include "platform/chained_read.hpp"
#include "platform/files.hpp"

namespace {

using ChainedRead = ScratchDirectory;

std::string pattern(size_t size, size_t seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed) % 251);
    return bytes;
}

// The chains this thread has submitted so far.
uint64_t chains() { return chainedReadCounts().chains; }

// Reads `path` with the chain where the kernel allows it and expects `bytes`; `chained` tells
// whether this read must have been one chain (only checked where chains are available).
void expectRead(const std::string& path, std::string& into, const std::string& bytes, bool chained) {
    const uint64_t before = chains();
    const MaybeError error = readWholeFileChained(path, into);
    ASSERT_FALSE(error) << error->text;
    EXPECT_EQ(into.size(), bytes.size());
    EXPECT_TRUE(into == bytes);
    if (chainedReadsAvailable()) {
        EXPECT_EQ(chains() - before, chained ? 1u : 0u);
    }
}

// Each size is read three times into one buffer: by the plain calls, which find the regular file,
// then twice by a chain; and once more into a fresh buffer.
TEST_F(ChainedRead, SameBytesAsTheFileForEverySize) {
    std::string into = "left over from before";
    size_t seed = 0;
    for (const size_t size : {size_t{0}, size_t{1}, size_t{100}, size_t{8191}, size_t{8192}, size_t{8193},
                              size_t{65536}, (size_t{1} << 20) + 3, size_t{5}}) {
        SCOPED_TRACE(size);
        const std::string path = at("file-" + std::to_string(size));
        const std::string bytes = pattern(size, ++seed);
        put(path, bytes);
        expectRead(path, into, bytes, false);
        expectRead(path, into, bytes, true);
        expectRead(path, into, bytes, true);
        std::string fresh;
        const MaybeError error = readWholeFileChained(path, fresh);
        ASSERT_FALSE(error) << error->text;
        EXPECT_TRUE(fresh == bytes);
    }
}

// A file exactly as long as the buffer fills the main read; the probe read behind it finds the
// end, so the one chain is the whole read.
TEST_F(ChainedRead, FileExactlyTheBufferLong) {
    const std::string path = at("exact");
    std::string into;
    put(path, "short");
    expectRead(path, into, "short", false);
    for (const size_t room : {into.capacity(), size_t{40000}}) {
        into.reserve(room);
        const std::string bytes = pattern(into.capacity(), room);
        put(path, bytes);
        expectRead(path, into, bytes, true);
    }
}

// Every edit between two reads shows in the second: rewritten in place, cut shorter, grown past
// the buffer (the chain finds more and the file is read again), replaced by a rename.
TEST_F(ChainedRead, EditBetweenTwoReadsShows) {
    const std::string path = at("template.html");
    std::string into;
    put(path, "<p>first</p>");
    expectRead(path, into, "<p>first</p>", false);
    expectRead(path, into, "<p>first</p>", true);

    put(path, "<p>other</p>");
    expectRead(path, into, "<p>other</p>", true);
    put(path, "<p>");
    expectRead(path, into, "<p>", true);

    const std::string longer = pattern(3 * into.capacity() + 17, 9);
    put(path, longer);
    const uint64_t plainBefore = chainedReadCounts().plainReads;
    expectRead(path, into, longer, true);
    if (chainedReadsAvailable()) {
        EXPECT_EQ(chainedReadCounts().plainReads - plainBefore, 1u);
    }
    expectRead(path, into, longer, true);  // the buffer has room for it now: one chain

    put(at("new.html"), "<p>renamed in</p>");
    ASSERT_EQ(::rename(at("new.html").c_str(), path.c_str()), 0);
    expectRead(path, into, "<p>renamed in</p>", true);
}

// The error texts of the plain read, from the chain's open and read alike: the file removed after
// it was read, a directory put in its place, names that cannot be opened at all. The buffer is
// left empty.
TEST_F(ChainedRead, ErrorsAsThePlainRead) {
    const std::string path = at("content");
    std::string into;
    put(path, "x");
    expectRead(path, into, "x", false);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    const struct {
        std::string path;
        std::function<void()> before;
    } cases[] = {
        {path, [] {}},
        {path, [&] { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0); }},
        {at("content/x.json"), [] {}},
        {at("missing.json"), [] {}},
        {std::string(), [] {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        c.before();
        for (const ReadWay way : {ReadWay::chainWherePossible, ReadWay::plainCalls}) {
            into = pattern(5000, 1);
            const MaybeError error = readWholeFileChained(c.path, into, way);
            FileBytes plain;
            const MaybeError expected = readWholeFile(c.path, plain, {.sizeFromFile = false});
            ASSERT_TRUE(error);
            ASSERT_TRUE(expected);
            EXPECT_EQ(error->text, expected->text);
            EXPECT_EQ(into, "");
        }
    }
    EXPECT_NE(readWholeFileChained(path, into)->text.find("is a directory"), std::string::npos);
}

// A named pipe is no regular file: it is read by the plain calls, to the writer's close, every time.
TEST_F(ChainedRead, PipesAreReadByThePlainCallsToTheirEnd) {
    const std::string path = at("pipe");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    std::string into;
    for (int round = 0; round < 2; ++round) {
        const std::string bytes = pattern(100000, round);
        std::thread writer = feedPipe(path, bytes, 700);
        expectRead(path, into, bytes, false);
        writer.join();
    }
}

TEST_F(ChainedRead, PlainCallsWhenAsked) {
    const std::string path = at("file");
    const std::string bytes = pattern(3000, 4);
    put(path, bytes);
    std::string into;
    const ChainedReadCounts before = chainedReadCounts();
    for (int round = 0; round < 3; ++round) {
        const MaybeError error = readWholeFileChained(path, into, ReadWay::plainCalls);
        ASSERT_FALSE(error) << error->text;
        EXPECT_TRUE(into == bytes);
    }
    EXPECT_EQ(chainedReadCounts().chains, before.chains);
    EXPECT_EQ(chainedReadCounts().plainReads - before.plainReads, 3u);
}

// Makes io_uring_setup fail with `err` in this process from now on, as a kernel with io_uring
// switched off (EPERM) or built without it (ENOSYS), or a container's filter, would.
bool refuseRingSetUp(int err) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// With io_uring refused, every read goes by the plain calls with the same outcome. A new thread
// of the child does the reads, so that it sets up its ring only after the refusal.
TEST_F(ChainedRead, PlainCallsWhereTheKernelRefusesIoUring) {
    const std::string path = at("file");
    const std::string bytes = pattern(20000, 7);
    put(path, bytes);
    for (const int err : {ENOSYS, EPERM}) {
        SCOPED_TRACE(err);
        const std::string outcome = runInChild([&] {
            if (!refuseRingSetUp(err)) return std::string("no filter");
            std::string result;
            std::thread reader([&] {
                std::string into;
                result = chainedReadsAvailable() ? "ring " : "no ring ";
                for (int round = 0; round < 3; ++round) {
                    const MaybeError error = readWholeFileChained(path, into);
                    result += error ? error->text : into == bytes ? "same " : "different ";
                }
                const MaybeError missing = readWholeFileChained(at("missing"), into);
                result += missing ? missing->text : "no error";
                const ChainedReadCounts counts = chainedReadCounts();
                result += " chains=" + std::to_string(counts.chains) +
                          " plain=" + std::to_string(counts.plainReads);
            });
            reader.join();
            return result;
        });
        EXPECT_EQ(outcome, "no ring same same same open " + at("missing") +
                               ": no such file or directory chains=0 plain=4");
    }
}

}  // namespace
