// The conversion (tovix -j export -c content) where writing the content file meets faults: a
// directory it may not write, a full disk, a content path that is a symbolic link, an existing
// file with unusual permissions. Nothing is lost: the old file is intact or correctly replaced,
// no temporary file is left behind, and the line and the exit status say what happened.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "hostile/hostile.hpp"
#include "support/run.hpp"
#include "support/server.hpp"

namespace {

const std::string exportJSON =
    R"({"name":"N","id":7,"messages":[{"id":10,"text":"a"},{"id":11,"text":""},{"id":12,"text":["b","c"]}]})";
const std::string oldContent = R"({"name":"old","id":1,"messages":[]})";

using hostile::entriesOf;
using hostile::fileText;

mode_t modeOf(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

std::string failureLine(const std::string& path, const std::string& reason) {
    return "Ошибка записи JSON файла " + path + ": " + reason + "\n";
}

std::string successLine(const std::string& path) {
    return "JSON файл успешно записан по пути " + path + "\n";
}

bool root() { return geteuid() == 0; }

// The conversion, run as the unprivileged user "nobody" when the tests run as root (so that
// permissions apply), else as the current user.
RunResult convertUnprivileged(const std::string& exportPath, const std::string& contentPath) {
    if (!root()) return runTovix({"-j", exportPath, "-c", contentPath});
    RunOptions options;
    return runProgram("/usr/bin/setpriv",
                      {"--reuid=65534", "--regid=65534", "--clear-groups", TOVIX_BINARY, "-j", exportPath,
                       "-c", contentPath},
                      options);
}

class ConversionFaults : public ::testing::Test {
protected:
    void SetUp() override {
        chmod(dir.path().c_str(), 0755);  // reachable for the unprivileged user too
        exportPath = dir.write("export.json", exportJSON);
        chmod(exportPath.c_str(), 0644);
        // What a correct conversion writes, to compare the replaced files with.
        const RunResult made = runTovix({"-j", exportPath, "-c", dir.file("expected.json")});
        ASSERT_EQ(made.status, 0) << made.out;
        expected = fileText(dir.file("expected.json"));
        ASSERT_FALSE(expected.empty());
    }

    std::string subdirectory(const std::string& name, mode_t mode) {
        const std::string path = dir.file(name);
        mkdir(path.c_str(), 0755);
        chmod(path.c_str(), mode);
        return path;
    }

    TempDir dir;
    std::string exportPath;
    std::string expected;
};

}  // namespace

TEST_F(ConversionFaults, DirectoryThatMayNotBeWritten) {
    const std::string locked = subdirectory("locked", 0755);
    const std::string existing = locked + "/content.json";
    std::ofstream(existing) << oldContent;
    if (!root()) chmod(locked.c_str(), 0555);

    for (const std::string& path : {existing, locked + "/missing.json"}) {
        SCOPED_TRACE(path);
        const RunResult run = convertUnprivileged(exportPath, path);
        EXPECT_EQ(run.out, failureLine(path, "open " + path + ": permission denied"));
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.status, 1);
    }
    EXPECT_EQ(fileText(existing), oldContent);
    EXPECT_EQ(entriesOf(locked), std::set<std::string>{"content.json"});
    chmod(locked.c_str(), 0755);
}

TEST_F(ConversionFaults, DiskFull) {
    if (!root()) GTEST_SKIP() << "mounting a small file system needs root";
    const std::string small = subdirectory("small", 0755);
    if (mount("tovix-test", small.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    // A document far larger than the file system.
    std::string big = R"({"name":"N","id":7,"messages":[)";
    for (int i = 0; i < 200; ++i)
        big += (i ? "," : "") + std::string(R"({"id":1,"text":")") + std::string(1000, 'z') + "\"}";
    big += "]}";
    const std::string bigExport = dir.write("big.json", big);
    const std::string existing = small + "/content.json";
    std::ofstream(existing) << oldContent;
    const std::string fresh = small + "/fresh.json";

    const RunResult replaced = runTovix({"-j", bigExport, "-c", existing});
    EXPECT_EQ(replaced.out, failureLine(existing, "write " + existing + ": no space left on device"));
    EXPECT_EQ(replaced.status, 1);
    EXPECT_EQ(fileText(existing), oldContent);

    const RunResult created = runTovix({"-j", bigExport, "-c", fresh});
    EXPECT_EQ(created.out, failureLine(fresh, "write " + fresh + ": no space left on device"));
    EXPECT_EQ(created.status, 1);

    EXPECT_EQ(entriesOf(small), std::set<std::string>{"content.json"})
        << "a temporary or partial file was left";
    // With room again, the same conversion goes through.
    const RunResult fits = runTovix({"-j", exportPath, "-c", existing});
    EXPECT_EQ(fits.out, successLine(existing));
    EXPECT_EQ(fileText(existing), expected);
    EXPECT_EQ(entriesOf(small), std::set<std::string>{"content.json"});
    umount2(small.c_str(), MNT_DETACH);
}

// A content file that is a mount point (a file bind-mounted into a container) cannot be renamed
// over: the new file, written whole beside it while its later pieces were still being made, is
// given up at the rename, and the document is written again into the file itself, every piece
// of a long message list made once more, the same bytes as a conversion into a fresh file.
TEST_F(ConversionFaults, BindMountedContentFileIsWrittenAgainInPlace) {
    if (!root()) GTEST_SKIP() << "a bind mount needs root";
    std::string big = R"({"name":"N","id":7,"messages":[)";
    for (int i = 0; i < 30000; ++i) {
        big += (i ? "," : "") + std::string(R"({"id":)") + std::to_string(i) + R"(,"text":)" +
               (i % 3 ? R"("message )" + std::to_string(i) + R"( \"quoted\" with <words>")"
                      : R"(["part )" + std::to_string(i) + R"(", {"type": "bold", "text": "run"}, ""])") +
               "}";
    }
    const std::string bigExport = dir.write("big.json", big + "]}");
    const std::string fresh = dir.file("fresh.json");
    ASSERT_EQ(runTovix({"-j", bigExport, "-c", fresh}).out, successLine(fresh));
    const std::string whole = fileText(fresh);

    const std::string files = subdirectory("files", 0755);
    const std::string path = files + "/content.json";
    const std::string source = dir.file("mounted.json");
    std::ofstream(path) << oldContent;
    std::ofstream(source) << oldContent;
    if (mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        GTEST_SKIP() << "cannot bind-mount a file here: " << std::strerror(errno);
    }
    const RunResult run = runTovix({"-j", bigExport, "-c", path});
    EXPECT_EQ(run.out, successLine(path));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(fileText(path), whole);
    EXPECT_EQ(fileText(source), whole) << "the mounted file itself holds the document";
    EXPECT_EQ(entriesOf(files), std::set<std::string>{"content.json"}) << "a temporary file was left";
    umount2(path.c_str(), MNT_DETACH);
}

TEST_F(ConversionFaults, ContentPathIsASymbolicLink) {
    const std::string here = subdirectory("here", 0755);
    const std::string there = subdirectory("there", 0755);
    std::ofstream(there + "/real.json") << oldContent;
    chmod((there + "/real.json").c_str(), 0640);
    ASSERT_EQ(symlink("real.json", (there + "/near.json").c_str()), 0);         // relative, same directory
    ASSERT_EQ(symlink("../there/near.json", (here + "/far.json").c_str()), 0);  // a chain, another directory
    ASSERT_EQ(symlink("../there/new.json", (here + "/dangling.json").c_str()), 0);

    for (const std::string& link : {there + "/near.json", here + "/far.json"}) {
        SCOPED_TRACE(link);
        std::ofstream(there + "/real.json") << oldContent;
        const RunResult run = runTovix({"-j", exportPath, "-c", link});
        EXPECT_EQ(run.out, successLine(link));
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(fileText(there + "/real.json"), expected) << "the link's target was not replaced";
        EXPECT_EQ(modeOf(there + "/real.json"), 0640u);
    }
    const RunResult dangling = runTovix({"-j", exportPath, "-c", here + "/dangling.json"});
    EXPECT_EQ(dangling.out, successLine(here + "/dangling.json"));
    EXPECT_EQ(fileText(there + "/new.json"), expected) << "the dangling link's target was not made";

    // The links stay links, pointing where they pointed, and nothing else appeared.
    char target[256] = {};
    ASSERT_GT(readlink((here + "/far.json").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "../there/near.json");
    EXPECT_EQ(entriesOf(here), (std::set<std::string>{"far.json", "dangling.json"}));
    EXPECT_EQ(entriesOf(there), (std::set<std::string>{"real.json", "near.json", "new.json"}));
}

TEST_F(ConversionFaults, ExistingFileWithUnusualPermissions) {
    const std::string files = subdirectory("files", 0755);
    for (const mode_t mode : {0600u, 0640u, 0604u, 0444u, 0400u, 0000u, 0666u, 02644u}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        const std::string path = files + "/content.json";
        unlink(path.c_str());
        std::ofstream(path) << oldContent;
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        const RunResult run = runTovix({"-j", exportPath, "-c", path});
        if (run.status == 0) {
            EXPECT_EQ(run.out, successLine(path));
            EXPECT_EQ(fileText(path), expected);
        } else {
            // Only a file the process may not write is refused, and then left as it was.
            EXPECT_FALSE(root()) << run.out;
            EXPECT_EQ(run.out, failureLine(path, "open " + path + ": permission denied"));
            EXPECT_EQ(run.status, 1);
            chmod(path.c_str(), 0644);
            EXPECT_EQ(fileText(path), oldContent);
            chmod(path.c_str(), mode);
        }
        EXPECT_EQ(modeOf(path), mode) << "the permissions changed";
        EXPECT_EQ(entriesOf(files), std::set<std::string>{"content.json"}) << "a temporary file was left";
    }
    if (root()) {
        // A file anyone may write, in a directory the user may not write: replaced in place.
        const std::string path = files + "/content.json";
        std::ofstream(path) << oldContent;
        ASSERT_EQ(chmod(path.c_str(), 0666), 0);
        const RunResult run = convertUnprivileged(exportPath, path);
        EXPECT_EQ(run.out, successLine(path));
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(fileText(path), expected);
        EXPECT_EQ(modeOf(path), 0666u);
        EXPECT_EQ(entriesOf(files), std::set<std::string>{"content.json"});
    }
}

namespace {

// Turns fs.protected_symlinks on for one scope, where it was off and may be set, and puts the
// old setting back afterwards.
class ProtectedSymlinks {
public:
    ProtectedSymlinks() {
        previous_ = fileText(setting);
        if (previous_.rfind('1', 0) == 0) {
            on_ = true;
        } else if (std::ofstream(setting) << "1\n") {
            on_ = fileText(setting).rfind('1', 0) == 0;
            restore_ = true;
        }
    }
    ~ProtectedSymlinks() {
        if (restore_) std::ofstream(setting) << previous_;
    }
    bool on() const { return on_; }

private:
    static constexpr const char* setting = "/proc/sys/fs/protected_symlinks";
    std::string previous_;
    bool on_ = false;
    bool restore_ = false;
};

}  // namespace

// A link that another user planted in a sticky, world-writable directory leads a root process
// nowhere: the kernel refuses to follow it, so the conversion is refused as a plain open would
// be, and neither the file it names nor a new one is written.
TEST_F(ConversionFaults, LinkPlantedByAnotherUserInAStickyDirectory) {
    if (!root()) GTEST_SKIP() << "planting a link as another user needs root";
    const ProtectedSymlinks protectedLinks;
    if (!protectedLinks.on()) GTEST_SKIP() << "fs.protected_symlinks is off and cannot be set";
    const std::string shared = subdirectory("shared", 01777);
    const std::string victim = dir.file("victim.json");
    std::ofstream(victim) << oldContent;
    struct Case {
        const char* name;
        std::string target;
    };
    const std::vector<Case> cases = {
        {"link to an existing file", victim},
        {"dangling link", dir.file("made.json")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string link = shared + "/content.json";
        unlink(link.c_str());
        ASSERT_EQ(symlink(c.target.c_str(), link.c_str()), 0);
        ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
        const RunResult run = runTovix({"-j", exportPath, "-c", link});
        EXPECT_EQ(run.out, failureLine(link, "open " + link + ": permission denied"));
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(fileText(victim), oldContent);
        EXPECT_EQ(access(dir.file("made.json").c_str(), F_OK), -1);
        EXPECT_EQ(entriesOf(shared), std::set<std::string>{"content.json"});
    }
}

// Hang-up, interrupt or termination while the new file is being written, with the helper threads
// that make its later pieces still running: the process ends by the signal, no
// temporary file is left, and the content file is whole (the old one or the new one). A kill
// cannot be held back: the content file stays the old one, and the new file, which has no name
// until it is whole, leaves nothing behind.
TEST_F(ConversionFaults, SignalWhileTheFileIsWrittenLeavesNoTemporaryFile) {
    std::string big = R"({"name":"N","id":7,"messages":[)";
    for (int i = 0; i < 400000; ++i) {
        big += (i ? R"(,{"id":)" : R"({"id":)") + std::to_string(i) + R"(,"text":"message )" +
               std::to_string(i) + R"( with words enough to be allocated"})";
    }
    big += "]}";
    const std::string bigExport = dir.write("big.json", big);
    const RunResult reference = runTovix({"-j", bigExport, "-c", dir.file("reference.json")});
    ASSERT_EQ(reference.status, 0) << reference.out;
    const std::string converted = fileText(dir.file("reference.json"));

    // One conversion, with `signal` sent the moment it holds its new file open; the wait status.
    int index = 0;
    auto convertAndSignal = [&](int signal, const std::string& target) {
        const std::string contentPath = target + "/content.json";
        std::ofstream(contentPath) << oldContent;
        // Hang-up, interrupt and termination at their defaults, as spawnChild sets them.
        ChildSetup setup;
        setup.err = STDERR_FILENO;  // the test's own
        pid_t pid = -1;
        const int spawned = spawnChild({TOVIX_BINARY, "-j", bigExport, "-c", contentPath}, setup, pid);
        EXPECT_EQ(spawned, 0);
        if (spawned != 0) return -1;
        bool sent = false;
        bool ended = false;
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!sent && !ended && std::chrono::steady_clock::now() < deadline) {
            if (holdsNewFileIn(pid, target, "content.json")) sent = kill(pid, signal) == 0;
            ended = waitpid(pid, &status, WNOHANG) == pid;
            if (!sent && !ended) std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        if (!sent && !ended) kill(pid, SIGKILL);
        if (!ended) waitpid(pid, &status, 0);
        return status;
    };
    for (const int signal : {SIGHUP, SIGINT, SIGTERM, SIGKILL}) {
        SCOPED_TRACE(strsignal(signal));
        // On a busy machine the conversion may finish before the signal arrives; then that
        // moment was missed, and the conversion is tried again.
        constexpr int attempts = 5;
        bool caught = false;
        for (int attempt = 0; attempt < attempts && !caught && !HasFailure(); ++attempt) {
            const std::string target = subdirectory("signal" + std::to_string(index++), 0755);
            const int status = convertAndSignal(signal, target);
            caught = WIFSIGNALED(status);
            if (!caught) {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
            } else {
                EXPECT_EQ(WTERMSIG(status), signal) << "wait status " << status;
            }
            EXPECT_EQ(entriesOf(target), std::set<std::string>{"content.json"})
                << "a temporary file was left";
            const std::string now = fileText(target + "/content.json");
            if (caught && signal == SIGKILL) {
                EXPECT_EQ(now, oldContent) << "content file of " << now.size() << " bytes";
            } else {
                EXPECT_TRUE(now == oldContent || now == converted)
                    << "content file of " << now.size() << " bytes";
            }
        }
        if (!caught && !HasFailure()) GTEST_SKIP() << "every conversion ended before the signal arrived";
    }
}
