// replaceFile: the whole document lands at once, permissions, owner and links survive, and a
// failure leaves the old file as it was with nothing left beside it.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <new>

#include "file_fixture.hpp"
#include "platform/files.hpp"
#include "support/run.hpp"

namespace {

using ReplaceFile = ScratchDirectory;
using Names = std::set<std::string>;

std::string outcome(const MaybeError& error) { return error ? error->text : "ok"; }

// Sets the umask for one scope.
struct UmaskScope {
    explicit UmaskScope(mode_t mask) : previous(::umask(mask)) {}
    ~UmaskScope() { ::umask(previous); }
    mode_t previous;
};

TEST_F(ReplaceFile, NewFileGetsModeReducedByUmask) {
    struct Case {
        mode_t mask;
        mode_t mode;
    };
    for (const Case c : {Case{022, 0644}, Case{077, 0600}, Case{0, 0644}, Case{0222, 0444}}) {
        SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.mask);
        const std::string path = at("new.json");
        ::unlink(path.c_str());
        {
            UmaskScope scope(c.mask);
            EXPECT_EQ(outcome(replaceFile(path, "{\n  \"a\": 1\n}")), "ok");
        }
        EXPECT_EQ(bytesOf(path), "{\n  \"a\": 1\n}");
        EXPECT_EQ(statOf(path).st_mode & 07777, c.mode);
        EXPECT_EQ(namesIn(dir), Names{"new.json"});
    }
}

TEST_F(ReplaceFile, ExistingFileKeepsModeOwnerAndGroupAndIsSwappedWhole) {
    const std::string path = at("content.json");
    put(path, "old content that is longer than the new one", 0640);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    }
    const struct stat before = statOf(path);

    // A reader that opened the file before keeps seeing the whole old document.
    const int reader = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(outcome(replaceFile(path, "new")), "ok");
    char buffer[128];
    const ssize_t n = ::pread(reader, buffer, sizeof buffer, 0);
    ::close(reader);
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0),
              "old content that is longer than the new one");

    const struct stat after = statOf(path);
    EXPECT_EQ(bytesOf(path), "new");
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(namesIn(dir), Names{"content.json"});

    // A document of many write steps (8 MiB each) arrives whole and in order.
    std::string large((size_t{20} << 20) + 5, '\0');
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 7 + i / 4096) % 256);
    EXPECT_EQ(outcome(replaceFile(path, large)), "ok");
    EXPECT_TRUE(bytesOf(path) == large);

    // An empty document empties the file.
    EXPECT_EQ(outcome(replaceFile(path, "")), "ok");
    EXPECT_EQ(bytesOf(path), "");
    EXPECT_EQ(statOf(path).st_mode & 07777, 0640u);
}

TEST_F(ReplaceFile, SymbolicLinksStayAndTheFileTheyLeadToIsReplaced) {
    ASSERT_EQ(::mkdir(at("data").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(at("etc").c_str(), 0755), 0);
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;  // link path, what it holds
        std::string written;                                     // the path given to replaceFile
        std::string file;                                        // the file that must change
        bool fileExists;
    };
    const std::vector<Case> cases = {
        {"relative link in the same directory",
         {{at("data/link.json"), "real.json"}},
         at("data/link.json"),
         at("data/real.json"),
         true},
        {"relative link into another directory",
         {{at("etc/content.json"), "../data/real.json"}},
         at("etc/content.json"),
         at("data/real.json"),
         true},
        {"absolute link",
         {{at("etc/abs.json"), at("data/real.json")}},
         at("etc/abs.json"),
         at("data/real.json"),
         true},
        {"chain of links, each relative to its own directory",
         {{at("etc/first.json"), "../data/second.json"}, {at("data/second.json"), "real.json"}},
         at("etc/first.json"),
         at("data/real.json"),
         true},
        {"dangling link creates the file it names",
         {{at("etc/dangling.json"), "../data/fresh.json"}},
         at("etc/dangling.json"),
         at("data/fresh.json"),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put(at("data/real.json"), "old", 0600);
        ::unlink(at("data/fresh.json").c_str());
        for (const auto& [link, holds] : c.links) {
            ::unlink(link.c_str());
            ASSERT_EQ(::symlink(holds.c_str(), link.c_str()), 0) << link;
        }
        const Names etcBefore = namesIn(at("etc"));
        const ino_t inode = statOf(at("data/real.json")).st_ino;

        EXPECT_EQ(outcome(replaceFile(c.written, "new document")), "ok");

        EXPECT_EQ(bytesOf(c.file), "new document");
        EXPECT_EQ(bytesOf(c.written), "new document");
        EXPECT_EQ(statOf(c.file).st_mode & 07777, c.fileExists ? 0600u : 0644u);
        if (c.fileExists) {
            EXPECT_NE(statOf(c.file).st_ino, inode) << "written in place";
        }
        for (const auto& [link, holds] : c.links) {
            struct stat info {};
            ASSERT_EQ(::lstat(link.c_str(), &info), 0);
            EXPECT_TRUE(S_ISLNK(info.st_mode)) << link << " is no longer a link";
            EXPECT_EQ(std::filesystem::read_symlink(link).string(), holds);
        }
        EXPECT_EQ(namesIn(at("etc")), etcBefore);  // no temporary file beside the link
        for (const std::string& name : namesIn(at("data"))) {
            EXPECT_NE(name[0], '.') << "left behind: " << name;
        }
        for (const auto& link : c.links) ::unlink(link.first.c_str());
    }
}

// Everything that arrives through the descriptor `open` gives, read on a thread of its own.
class Drain {
public:
    explicit Drain(std::function<int()> open)
        : thread_([this, open] {
              const int fd = open();
              char buffer[4096];
              for (ssize_t n; fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
                  bytes_.append(buffer, static_cast<size_t>(n));
              }
              if (fd >= 0) ::close(fd);
          }) {}
    std::string finish() {
        thread_.join();
        return bytes_;
    }

private:
    std::string bytes_;
    std::thread thread_;
};

// What is not a regular file, and a regular file with more than one name, is written where it
// is: the bytes go through the path itself, nothing is made beside it, every name shows them.
TEST_F(ReplaceFile, DevicesPipesAndHardLinkedFilesAreWrittenWhereTheyAre) {
    const std::string document = "{\n  \"a\": 1\n}";
    using Seen = std::function<std::string()>;  // what the thing written to received
    struct Case {
        const char* name;
        std::function<std::pair<std::string, Seen>()> prepare;  // its path, and how to read it back
    };
    const std::vector<Case> cases = {
        {"a named pipe",
         [&] {
             EXPECT_EQ(::mkfifo(at("fifo").c_str(), 0644), 0);
             auto drain = std::make_shared<Drain>([this] { return ::open(at("fifo").c_str(), O_RDONLY); });
             return std::make_pair(at("fifo"), Seen([drain] { return drain->finish(); }));
         }},
        {"a pipe named by /proc/self/fd, as /dev/stdout is",
         [&] {
             int fds[2];
             EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
             const int readEnd = fds[0], writeEnd = fds[1];
             auto drain = std::make_shared<Drain>([readEnd] { return readEnd; });
             return std::make_pair("/proc/self/fd/" + std::to_string(writeEnd), Seen([drain, writeEnd] {
                                       ::close(writeEnd);
                                       return drain->finish();
                                   }));
         }},
        {"a character device",
         [&] { return std::make_pair(std::string("/dev/null"), Seen([&] { return document; })); }},
        {"a file with a second hard link",
         [&] {
             put(at("first.json"), "old content, longer than the new one");
             EXPECT_EQ(::link(at("first.json").c_str(), at("second.json").c_str()), 0);
             const ino_t inode = statOf(at("first.json")).st_ino;
             return std::make_pair(at("first.json"), Seen([this, inode] {
                                       EXPECT_EQ(statOf(at("first.json")).st_ino, inode) << "renamed over";
                                       EXPECT_EQ(statOf(at("second.json")).st_nlink, 2u);
                                       EXPECT_EQ(bytesOf(at("first.json")), bytesOf(at("second.json")));
                                       return bytesOf(at("second.json"));
                                   }));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [path, seen] = c.prepare();
        const Names before = namesIn(dir);
        EXPECT_EQ(outcome(replaceFile(path, document)), "ok");
        EXPECT_EQ(seen(), document);
        EXPECT_EQ(namesIn(dir), before);
    }
}

TEST_F(ReplaceFile, FailuresNameThePathAndChangeNothing) {
    put(at("plain"), "a regular file");
    ASSERT_EQ(::mkdir(at("sub").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("loop-b", at("loop-a").c_str()), 0);
    ASSERT_EQ(::symlink("loop-a", at("loop-b").c_str()), 0);
    struct Case {
        std::string path;
        std::string error;
    };
    const std::vector<Case> cases = {
        {at("missing/content.json"), "open " + at("missing/content.json") + ": no such file or directory"},
        {at("plain/content.json"), "open " + at("plain/content.json") + ": not a directory"},
        {at("sub"), "open " + at("sub") + ": is a directory"},
        {at("sub/"), "open " + at("sub/") + ": is a directory"},
        {at("loop-a"), "open " + at("loop-a") + ": too many levels of symbolic links"},
    };
    const Names before = namesIn(dir);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(outcome(replaceFile(c.path, "document")), c.error);
        EXPECT_EQ(namesIn(dir), before);
        EXPECT_TRUE(namesIn(at("sub")).empty());
        EXPECT_EQ(bytesOf(at("plain")), "a regular file");
    }
}

// A write that fails half-way (here: the file size limit, which stops root too) leaves the old
// file whole and removes the new one. The path is reported as given, relative here.
TEST_F(ReplaceFile, FailedWriteKeepsOldFileAndLeavesNoTemporary) {
    put(at("content.json"), "old", 0600);
    const std::string result = runInChild([this] {
        if (::chdir(dir.c_str()) != 0) return std::string("chdir failed");
        ::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit { 16, 16 };
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit failed");
        return outcome(replaceFile("content.json", std::string(100000, 'x')));
    });
    EXPECT_EQ(result, "write content.json: file too large");
    EXPECT_EQ(bytesOf(at("content.json")), "old");
    EXPECT_EQ(statOf(at("content.json")).st_mode & 07777, 0600u);
    EXPECT_EQ(namesIn(dir), Names{"content.json"});
}

// The open descriptors of this process.
size_t openDescriptors() {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

// A piece that cannot be had (its maker ran out of memory) after the first was written: the
// failure goes on up, the old file stays as it was, nothing is left beside it, not even a file
// the call created, and no descriptor stays open. A file written in place is told first, and
// one that refuses then is not touched at all.
TEST_F(ReplaceFile, APieceThatFailsLeavesTheOldFileAndNothingBeside) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        bool inPlace;  // the file is written where it is
        Names after;
    };
    const std::vector<Case> cases = {
        {"an existing file", [this] { put(at("content.json"), "old", 0600); }, false, {"content.json"}},
        {"a missing file", [] {}, false, {}},
        {"a file with a second hard link",
         [this] {
             put(at("content.json"), "old", 0600);
             ASSERT_EQ(::link(at("content.json").c_str(), at("second.json").c_str()), 0);
         },
         true,
         {"content.json", "second.json"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& name : namesIn(dir)) ::unlink(at(name).c_str());
        c.prepare();
        const size_t descriptors = openDescriptors();
        std::string asked;  // what was called, in order: pieces by number, 'h' the in-place hook
        auto piece = [&](size_t i) -> std::string_view {
            asked += std::to_string(i);
            if (i == 1) throw std::bad_alloc();
            return "{\"a\": ";
        };
        auto beforeInPlace = [&] {
            asked += "h";
            throw std::bad_alloc();
        };
        EXPECT_THROW((void)replaceFile(at("content.json"), 3, piece, beforeInPlace), std::bad_alloc);
        EXPECT_EQ(asked, c.inPlace ? "h" : "01");
        EXPECT_EQ(namesIn(dir), c.after);
        for (const std::string& name : c.after) EXPECT_EQ(bytesOf(at(name)), "old") << name;
        EXPECT_EQ(openDescriptors(), descriptors);
        // Told nothing, the file is written whole the same way; the hook only before writing in place.
        asked.clear();
        auto whole = [&](size_t i) -> std::string_view {
            asked += std::to_string(i);
            return i == 0 ? "{\"a\": " : i == 1 ? "1" : "}";
        };
        EXPECT_EQ(outcome(replaceFile(at("content.json"), 3, whole, [&] { asked += "h"; })), "ok");
        EXPECT_EQ(asked, c.inPlace ? "h012" : "012");
        EXPECT_EQ(bytesOf(at("content.json")), "{\"a\": 1}");
    }
}

// A termination request that arrives while the document is being written ends the process
// only once the new file is in place: no half-written file, no stray temporary one. A kill,
// which nothing can hold back, leaves the old file and nothing beside it, since the new file has
// no name until it is whole.
TEST_F(ReplaceFile, TerminationWaitsForTheFileToBeInPlaceAKillLeavesNothing) {
    const std::string path = at("content.json");
    const std::string document(64 << 20, 'n');
    for (const int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(strsignal(signal));
        put(path, "old");
        std::fflush(nullptr);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            replaceFile(path, document);
            ::_exit(0);
        }
        // Wait for the new file to be open, then signal the writer.
        bool signalled = false;
        int status = 0;
        bool ended = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!signalled && !ended && std::chrono::steady_clock::now() < deadline) {
            if (holdsNewFileIn(child, dir, "content.json")) signalled = ::kill(child, signal) == 0;
            ended = ::waitpid(child, &status, WNOHANG) == child;
            ::usleep(100);
        }
        if (!signalled && !ended) ::kill(child, SIGKILL);
        if (!ended) ::waitpid(child, &status, 0);
        if (!signalled) GTEST_SKIP() << "the write ended before the new file was seen";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "status " << status;
        EXPECT_EQ(statOf(path).st_size, static_cast<off_t>(signal == SIGKILL ? 3 : document.size()));
        EXPECT_EQ(namesIn(dir), Names{"content.json"});
    }
}

// Permission bits only stop an unprivileged process, so these run as user 65534. The directory
// and, unless the row says otherwise, the file belong to that user.
TEST_F(ReplaceFile, UnwritableDirectoryOrFileOrAnotherOwner) {
    constexpr uid_t user = 65534;
    struct Case {
        const char* name;
        mode_t directoryMode;
        bool fileExists;
        mode_t fileMode;
        bool succeeds;  // else "open PATH: permission denied"
        uid_t fileOwner = user;
    };
    const Case cases[] = {
        {"directory read-only, file writable: written in place", 0555, true, 0640, true},
        {"directory and file read-only", 0555, true, 0444, false},
        {"directory writable, file read-only", 0755, true, 0444, false},
        {"directory read-only, no file yet", 0555, false, 0, false},
        // A new file could not be given the old owner: written in place, the owner stays.
        {"another user's group-writable file in the user's directory", 0755, true, 0664, true, 0},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool root = ::geteuid() == 0;
        if (c.fileOwner != user && !root) continue;  // needs root to give the file away
        const std::string sub = at("case" + std::to_string(index++));
        const std::string path = sub + "/content.json";
        ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
        if (c.fileExists) {
            put(path, "old", c.fileMode);
        }
        if (root) {
            ASSERT_EQ(::chown(sub.c_str(), user, user), 0);
            if (c.fileExists) {
                ASSERT_EQ(::chown(path.c_str(), c.fileOwner, user), 0);
                ASSERT_EQ(::chmod(path.c_str(), c.fileMode), 0);
            }
        }
        ASSERT_EQ(::chmod(sub.c_str(), c.directoryMode), 0);
        const struct stat before = c.fileExists ? statOf(path) : (struct stat){};

        std::string skipReason;
        const std::string result =
            runUnprivileged([&] { return outcome(replaceFile(path, "new")); }, skipReason);
        if (!skipReason.empty()) GTEST_SKIP() << skipReason;

        EXPECT_EQ(result, c.succeeds ? "ok" : "open " + path + ": permission denied");
        if (c.fileExists) {
            const struct stat after = statOf(path);
            EXPECT_EQ(bytesOf(path), c.succeeds ? "new" : "old");
            EXPECT_EQ(after.st_mode & 07777, c.fileMode);
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_uid, before.st_uid);
            EXPECT_EQ(after.st_gid, before.st_gid);
            EXPECT_EQ(namesIn(sub), Names{"content.json"});
        } else {
            EXPECT_TRUE(namesIn(sub).empty());
        }
    }
}

}  // namespace

namespace {

// In a sticky directory (like /tmp) another user's file cannot be renamed over even when both the
// directory and the file are writable: the file is written in place.
TEST_F(ReplaceFile, AnotherUsersFileInAStickyDirectoryIsWrittenInPlace) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
    const std::string sticky = at("sticky");
    const std::string path = sticky + "/content.json";
    ASSERT_EQ(::mkdir(sticky.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
    put(path, "old", 0666);  // owned by root
    const ino_t inode = statOf(path).st_ino;

    std::string skipReason;
    const std::string result = runUnprivileged([&] { return outcome(replaceFile(path, "new")); }, skipReason);
    if (!skipReason.empty()) GTEST_SKIP() << skipReason;

    EXPECT_EQ(result, "ok");
    EXPECT_EQ(bytesOf(path), "new");
    EXPECT_EQ(statOf(path).st_ino, inode);
    EXPECT_EQ(statOf(path).st_uid, 0u);
    EXPECT_EQ(namesIn(sticky), Names{"content.json"});
}

}  // namespace
