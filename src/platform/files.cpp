#include "platform/files.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>
#include <vector>

std::string systemReason(int err) {
    char buffer[256];
    // GNU strerror_r returns a pointer that may or may not be the buffer.
    const char* text = strerror_r(err, buffer, sizeof buffer);
    std::string reason = text ? text : "";
    if (reason.empty() || reason.rfind("Unknown error", 0) == 0) {
        return "errno " + std::to_string(err);
    }
    if (reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
    return reason;
}

Error fileError(std::string_view operation, std::string_view path, int err) {
    std::string text;
    text.reserve(operation.size() + path.size() + 40);
    text.append(operation).append(" ").append(path).append(": ").append(systemReason(err));
    return Error{std::move(text)};
}

Result<std::string> readWholeFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Result<std::string>::failure(fileError("open", path, errno));
    std::string bytes;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        bytes.resize(static_cast<size_t>(info.st_size));
    } else {
        bytes.resize(4096);
    }
    size_t filled = 0;
    char probe[4096];
    for (;;) {
        // When the buffer is full, probe with a small read before growing it, so that a file
        // of known size is read without a second, larger allocation.
        const bool full = filled == bytes.size();
        char* target = full ? probe : bytes.data() + filled;
        const size_t room = full ? sizeof probe : bytes.size() - filled;
        const ssize_t n = ::read(fd, target, room);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            bytes.resize(filled);
            return Result<std::string>::failure(fileError("read", path, err), std::move(bytes));
        }
        if (n == 0) break;
        if (full) {
            bytes.resize(bytes.size() * 2 + sizeof probe);
            std::memcpy(bytes.data() + filled, probe, static_cast<size_t>(n));
        }
        filled += static_cast<size_t>(n);
    }
    ::close(fd);
    bytes.resize(filled);
    return Result<std::string>::success(std::move(bytes));
}

// No fstat: the buffer is simply larger than the file (grown while reads fill it), so a file
// that fits costs open, one read, the read that returns 0, and close. The closing read is kept
// for every kind of file, since a short read means the end only for regular files.
MaybeError readWholeFileInto(const std::string& path, std::string& into) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        into.clear();
        return fileError("open", path, errno);
    }
    constexpr size_t leastRoom = 8192;
    if (into.capacity() < leastRoom) into.reserve(leastRoom);
    size_t filled = 0;
    for (;;) {
        if (filled == into.capacity()) into.reserve(into.capacity() * 2);
        // The earlier content is not cleared first: the read writes over it and the final size
        // cuts off the rest, so only the room beyond the earlier size is filled in by resize.
        into.resize(into.capacity());
        const ssize_t n = ::read(fd, into.data() + filled, into.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            into.resize(filled);
            return fileError("read", path, err);
        }
        if (n == 0) break;
        filled += static_cast<size_t>(n);
    }
    ::close(fd);
    into.resize(filled);
    return std::nullopt;
}

namespace {

// Room for at least `least` bytes in `bytes`, the first `keep` of them kept.
void growTo(FileBytes& bytes, size_t& room, size_t keep, size_t least) {
    if (least <= room) return;
    const size_t bigger = std::max(least, room * 2);
    std::unique_ptr<char[]> moved(new char[bigger]);
    if (keep > 0) std::memcpy(moved.get(), bytes.data.get(), keep);
    bytes.data = std::move(moved);
    room = bigger;
}

// Reads on from bytes.size (with pread when `positioned`, else from the file's position) until a
// read returns 0, growing the buffer when it is full; 0 or errno. bytes.size counts the bytes
// held, also after a failure.
int readRest(int fd, FileBytes& bytes, size_t& room, bool positioned) {
    for (;;) {
        if (bytes.size == room) growTo(bytes, room, bytes.size, bytes.size + 65536);
        char* target = bytes.data.get() + bytes.size;
        const size_t want = room - bytes.size;
        const ssize_t n =
            positioned ? ::pread(fd, target, want, static_cast<off_t>(bytes.size)) : ::read(fd, target, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        bytes.size += static_cast<size_t>(n);
    }
}

// What one reader of a part found: the bytes it got from its start, and errno or 0.
struct PartRead {
    size_t from = 0;
    size_t length = 0;
    size_t got = 0;
    int err = 0;
};

void readPart(int fd, char* base, PartRead& part) {
    while (part.got < part.length) {
        const ssize_t n = ::pread(fd, base + part.from + part.got, part.length - part.got,
                                  static_cast<off_t>(part.from + part.got));
        if (n < 0) {
            if (errno == EINTR) continue;
            part.err = errno;
            return;
        }
        if (n == 0) return;  // the file ends early: it was cut short since fstat
        part.got += static_cast<size_t>(n);
    }
}

size_t processorsAvailable() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return static_cast<size_t>(CPU_COUNT(&set));
}

}  // namespace

// The parts are laid end to end over the size fstat gave. Taken in order, the first part that
// came back short or failed ends what counts as read, as a read from the start would have
// stopped there; reading then goes on from that point, one read after another, until a read
// returns 0, so a file that grew or shrank meanwhile is read as a plain read would read it.
Result<FileBytes> readLargeFile(const std::string& path) {
    constexpr size_t partSize = size_t{16} << 20;
    constexpr size_t mostReaders = 4;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Result<FileBytes>::failure(fileError("open", path, errno));
    FileBytes bytes;
    size_t room = 0;
    struct stat info {};
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
    const size_t expected = regular ? static_cast<size_t>(info.st_size) : 0;
    const size_t readers = std::min({processorsAvailable(), mostReaders, expected / partSize});
    int err = 0;
    if (readers >= 2) {
        growTo(bytes, room, 0, expected + 1);
        std::vector<PartRead> parts(readers);
        for (size_t k = 0; k < readers; ++k) {
            parts[k].from = expected / readers * k;
            parts[k].length = (k + 1 == readers ? expected : expected / readers * (k + 1)) - parts[k].from;
        }
        // Part 0 is read on this thread, the others on one helper each; a part whose helper
        // cannot be started is read here too.
        std::vector<std::thread> helpers;
        std::vector<char> helped(readers, 0);
        for (size_t k = 1; k < readers; ++k) {
            try {
                helpers.emplace_back(readPart, fd, bytes.data.get(), std::ref(parts[k]));
                helped[k] = 1;
            } catch (const std::system_error&) {
                break;
            }
        }
        for (size_t k = 0; k < readers; ++k) {
            if (!helped[k]) readPart(fd, bytes.data.get(), parts[k]);
        }
        for (std::thread& helper : helpers) helper.join();
        for (const PartRead& part : parts) {
            bytes.size = part.from + part.got;
            if (part.err != 0 || part.got < part.length) {
                err = part.err;
                break;
            }
        }
        if (err == 0) err = readRest(fd, bytes, room, true);
    } else {
        growTo(bytes, room, 0, expected + 1);
        err = readRest(fd, bytes, room, false);
    }
    ::close(fd);
    if (err != 0) return Result<FileBytes>::failure(fileError("read", path, err), std::move(bytes));
    return Result<FileBytes>::success(std::move(bytes));
}

namespace {

// Writes all of `bytes` to `fd`, resuming after short writes and interruptions; 0 or errno.
int writeAll(int fd, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

// writeAll for a file that is flushed right after: every few MiB written are handed to the
// disk at once (without waiting), so the flush finds most of the work done. Errors of the disk
// are left to the flush to report.
int writeAllStartingWriteback(int fd, std::string_view bytes) {
    constexpr size_t step = size_t{8} << 20;
    for (size_t done = 0; done < bytes.size(); done += step) {
        const size_t length = std::min(step, bytes.size() - done);
        if (const int err = writeAll(fd, bytes.substr(done, length)); err != 0) return err;
        (void)::sync_file_range(fd, static_cast<off_t>(done), static_cast<off_t>(length),
                                SYNC_FILE_RANGE_WRITE);
    }
    return 0;
}

// The directory part of `path` ("." when it has none), kept as written.
std::string directoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Opens, truncates, writes and closes `path` itself: the plain write, used where a new file
// cannot be made beside it. A new file gets 0644 reduced by the umask.
MaybeError writeInPlace(const std::string& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fileError("open", path, errno);
    const int writeErr = writeAll(fd, bytes);
    const int closeErr = ::close(fd) == 0 ? 0 : errno;
    if (writeErr != 0) return fileError("write", path, writeErr);
    if (closeErr != 0) return fileError("close", path, closeErr);
    return std::nullopt;
}

// Where `path` finally leads: symbolic links followed (relative ones from the link's own
// directory) until a name that is not a link or does not exist. 0 or errno (ELOOP for a cycle).
int resolveLinks(const std::string& path, std::string& target, struct stat& info, bool& exists) {
    target = path;
    for (int hops = 0; hops <= 40; ++hops) {
        if (::lstat(target.c_str(), &info) != 0) {
            if (errno != ENOENT) return errno;
            exists = false;
            return 0;
        }
        if (!S_ISLNK(info.st_mode)) {
            exists = true;
            return 0;
        }
        std::string link(static_cast<size_t>(info.st_size > 0 ? info.st_size : 255) + 1, '\0');
        for (;;) {
            const ssize_t n = ::readlink(target.c_str(), link.data(), link.size());
            if (n < 0) return errno;
            if (static_cast<size_t>(n) < link.size()) {
                link.resize(static_cast<size_t>(n));
                break;
            }
            link.resize(link.size() * 2);  // the link changed under us: read it again
        }
        if (link.empty()) return ENOENT;
        if (link[0] == '/') {
            target = std::move(link);
        } else {
            const size_t slash = target.rfind('/');
            target = slash == std::string::npos ? link : target.substr(0, slash + 1) + link;
        }
    }
    return ELOOP;
}

// A fresh name beside `target`: ".<name>.<16 hex digits>.tmp", the name cut so that the whole
// stays within NAME_MAX.
std::string temporaryName(const std::string& target) {
    const size_t slash = target.rfind('/');
    const std::string prefix = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    if (base.size() > 200) base.resize(200);
    uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) {
        static uint64_t counter = 0;
        bits = (static_cast<uint64_t>(::getpid()) << 32) ^ static_cast<uint64_t>(::time(nullptr)) ^
               (++counter * 0x9E3779B97F4A7C15ull);
    }
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(bits));
    return prefix + "." + base + "." + suffix + ".tmp";
}

// Errors on making the new file that say only "no new file may be made here".
bool cannotCreateHere(int err) {
    return err == EACCES || err == EPERM || err == EROFS || err == ENAMETOOLONG;
}

// Errors on renaming that a plain write does not meet: an unwritable or sticky directory, a
// file that is a mount point (bind-mounted into a container) or on another device.
bool cannotRenameHere(int err) {
    return err == EACCES || err == EPERM || err == EROFS || err == EBUSY || err == EXDEV;
}

// Holds back hang-up, interrupt and termination for one scope, so that a signal arriving while
// the document is written ends the process only once the file is in place (or left as it was),
// never with a half-written file or a stray temporary one.
class TerminationDeferred {
public:
    TerminationDeferred() {
        sigset_t deferred;
        sigemptyset(&deferred);
        sigaddset(&deferred, SIGHUP);
        sigaddset(&deferred, SIGINT);
        sigaddset(&deferred, SIGTERM);
        active_ = ::pthread_sigmask(SIG_BLOCK, &deferred, &previous_) == 0;
    }
    ~TerminationDeferred() {
        if (active_) ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    TerminationDeferred(const TerminationDeferred&) = delete;
    TerminationDeferred& operator=(const TerminationDeferred&) = delete;

private:
    sigset_t previous_{};
    bool active_ = false;
};

void syncDirectory(const std::string& file) {
    const int fd = ::open(directoryOf(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);  // the rename has happened; a failure here cannot be undone and is not reported
    ::close(fd);
}

}  // namespace

// The new document goes to a fresh file beside the one it replaces (".<name>.<random>.tmp",
// created exclusively with 0644 reduced by the umask), is flushed to disk and renamed over it, so
// that a failure at any point leaves the old file whole. An existing file's permission bits, and
// its owner and group where the process may set them, are given to the new one. A symbolic link
// stays: the file it leads to (through a chain, relative links read from their own directory) is
// the one replaced. Where no file can be made or renamed beside it (an unwritable or sticky
// directory, a read-only or bind-mounted file) the file is written in place as before: opened
// with truncation, written, closed. A file the process may not write is refused as that plain
// write would refuse it; a full disk is reported, not worked around, as the old file must stay.
MaybeError replaceFile(const std::string& path, std::string_view bytes) {
    const TerminationDeferred deferred;
    // A name ending in a slash can only be a directory: let the plain open report it.
    if (path.empty() || path.back() == '/') return writeInPlace(path, bytes);

    std::string target;
    struct stat info {};
    bool exists = false;
    if (const int err = resolveLinks(path, target, info, exists); err != 0) {
        return fileError("open", path, err);
    }
    // Devices, pipes and directories are written (or refused) as a plain write would be.
    if (exists && !S_ISREG(info.st_mode)) return writeInPlace(path, bytes);
    // A file that the process may not write is refused, as the plain write would refuse it,
    // even though the directory would let it be replaced.
    if (exists && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
        return fileError("open", path, errno);
    }

    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = temporaryName(target);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        const int err = errno;
        if (cannotCreateHere(err)) return writeInPlace(path, bytes);
        return fileError("open", path, err);
    }

    // From here on every failure removes the new file and leaves the old one as it was.
    auto abandon = [&](const char* operation, int err) -> MaybeError {
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        return fileError(operation, path, err);
    };
    if (exists) {
        // The owner first: changing it may clear set-user-ID bits that fchmod then restores.
        if (info.st_uid != ::geteuid() || info.st_gid != ::getegid()) {
            (void)::fchown(fd, info.st_uid, info.st_gid);  // kept where the process may
        }
        if (::fchmod(fd, info.st_mode & 07777) != 0) return abandon("write", errno);
    }
    if (const int err = writeAllStartingWriteback(fd, bytes); err != 0) return abandon("write", err);
    if (::fsync(fd) != 0) return abandon("write", errno);
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return abandon("close", errno);

    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(temporary.c_str());
        if (cannotRenameHere(err)) return writeInPlace(path, bytes);
        return fileError("write", path, err);
    }
    syncDirectory(target);
    return std::nullopt;
}
