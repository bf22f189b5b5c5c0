// replaceFile: a new file beside the old one, named once whole and renamed over it; or the old
// one written in place.
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "platform/termination.hpp"

namespace {

// The document to write: `count` pieces, each asked for in order, possibly more than once; and
// what is called before the file is written in place.
struct Pieces {
    size_t count;
    const std::function<std::string_view(size_t)>& piece;
    const std::function<void()>& beforeInPlace;
};

// writeAll for a file that is flushed right after: every few MiB written, in one piece or in
// several small ones, are handed to the disk at once (without waiting), so the flush finds most
// of the work done. Errors of the disk are left to the flush to report.
int writeAllStartingWriteback(int fd, const Pieces& pieces) {
    constexpr size_t step = size_t{8} << 20;
    size_t at = 0;       // where the file ends so far
    size_t started = 0;  // the bytes before this are handed to the disk
    for (size_t i = 0; i < pieces.count; ++i) {
        const std::string_view bytes = pieces.piece(i);
        for (size_t done = 0; done < bytes.size();) {
            const size_t length = std::min(step - (at - started), bytes.size() - done);
            if (const int err = writeAll(fd, bytes.substr(done, length)); err != 0) return err;
            done += length;
            at += length;
            if (at - started == step) {
                (void)::sync_file_range(fd, static_cast<off_t>(started), static_cast<off_t>(step),
                                        SYNC_FILE_RANGE_WRITE);
                started = at;
            }
        }
    }
    return 0;
}

int writeAllPieces(int fd, const Pieces& pieces) {
    for (size_t i = 0; i < pieces.count; ++i) {
        if (const int err = writeAll(fd, pieces.piece(i)); err != 0) return err;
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

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A name under which the file open at `fd` (described by `info`) can be replaced: `path` itself
// when that is no symbolic link, else the name the kernel reached it by, as /proc tells it. False
// when no name is known to lead to that same file (no /proc, or the file was moved or removed).
bool nameOfOpenFile(int fd, const std::string& path, const struct stat& info, std::string& name) {
    struct stat seen {};
    if (::lstat(path.c_str(), &seen) == 0 && !S_ISLNK(seen.st_mode)) {
        if (!sameFile(seen, info)) return false;
        name = path;
        return true;
    }
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string target(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
        if (n < 0) return false;
        if (static_cast<size_t>(n) < target.size()) {
            target.resize(static_cast<size_t>(n));
            break;
        }
        target.resize(target.size() * 2);
    }
    if (target.empty() || target[0] != '/') return false;
    if (::stat(target.c_str(), &seen) != 0 || !sameFile(seen, info)) return false;
    name = std::move(target);
    return true;
}

// Room for the whole name within NAME_MAX: a longer file name is cut to this length.
constexpr size_t keptNameBytes = 200;

// A fresh name beside `target`: ".<name>.<16 hex digits>.tmp", the name cut so that the whole
// stays within NAME_MAX.
std::string temporaryName(const std::string& target) {
    const size_t slash = target.rfind('/');
    const std::string prefix = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    if (base.size() > keptNameBytes) base.resize(keptNameBytes);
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

void syncDirectory(const std::string& file) {
    const int fd = ::open(directoryOf(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);  // the rename has happened; a failure here cannot be undone and is not reported
    ::close(fd);
}

// The file being replaced, open for writing: its descriptor, what fstat said, the name it is
// replaced under, and whether this call created it (then a failure removes it again).
struct OpenTarget {
    int fd = -1;
    struct stat info {};
    std::string name;
    bool created = false;
};

// Writes `pieces` into the open file itself: truncated first when it is a regular file, then
// written and closed, as a plain open with truncation would. Closes `target.fd`.
MaybeError writeInPlace(OpenTarget& target, const std::string& path, const Pieces& pieces) {
    int err = 0;
    const char* operation = "write";
    try {
        if (pieces.beforeInPlace) pieces.beforeInPlace();
        if (S_ISREG(target.info.st_mode) && ::ftruncate(target.fd, 0) != 0) {
            err = errno;
            operation = "open";
        }
        if (err == 0) err = writeAllPieces(target.fd, pieces);
    } catch (...) {
        // A piece that cannot be had: as a failed write, but the failure goes on up.
        ::close(target.fd);
        target.fd = -1;
        if (target.created) ::unlink(target.name.c_str());
        throw;
    }
    const int closeErr = ::close(target.fd) == 0 ? 0 : errno;
    target.fd = -1;
    if (err == 0 && closeErr != 0) {
        err = closeErr;
        operation = "close";
    }
    if (err == 0) return std::nullopt;
    if (target.created) ::unlink(target.name.c_str());
    return fileError(operation, path, err);
}

// How the new file beside the one replaced is made: without a name (O_TMPFILE) until it is
// whole, so that a process killed while writing it leaves nothing behind; or, where the file
// system refuses that, under a fresh name of its own from the start.
enum class NewFile { unnamed, named };

// What an attempt to write the new file came to.
enum class Attempt {
    settled,   // the file was replaced, or the error to report is set
    inPlace,   // nothing changed, nothing left behind: the file is to be written in place
    otherWay,  // nothing changed, nothing left behind: a named new file is to be tried
};

// Errors on opening an unnamed file that only say the file system (or kernel) has none.
bool unnamedRefused(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }

// Gives the unnamed file open at `fd` the name `name`; false with errno set (EEXIST: taken).
// Through /proc, which needs no privilege, else by the descriptor itself, which needs
// CAP_DAC_READ_SEARCH.
bool nameFile(int fd, const std::string& name) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, link.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno == EEXIST) return false;
    return ::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0;
}

// Writes `pieces` to a new file beside `target.name` made the way `way` says, with the old
// file's permission bits, owner and group, flushes it and renames it over the old one.
Attempt writeNewFile(NewFile way, const OpenTarget& target, const std::string& path, const Pieces& pieces,
                     MaybeError& error) {
    constexpr int mostAttempts = 100;  // fresh random names tried before giving up on EEXIST
    std::string temporary;             // the new file's name, once it has one
    int fd = -1;
    if (way == NewFile::unnamed) {
        fd = ::open(directoryOf(target.name).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0 && unnamedRefused(errno)) return Attempt::otherWay;
    } else {
        for (int attempt = 0; attempt < mostAttempts && fd < 0; ++attempt) {
            temporary = temporaryName(target.name);
            fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0 && errno != EEXIST) break;
        }
    }
    if (fd < 0) {
        const int err = errno;
        if (cannotCreateHere(err)) return Attempt::inPlace;
        error = fileError("open", path, err);
        return Attempt::settled;
    }
    // Every failure from here on removes the new file and leaves the old one as it was.
    auto abandon = [&](const char* operation, int err) {
        if (fd >= 0) ::close(fd);
        if (!temporary.empty()) ::unlink(temporary.c_str());
        if (operation == nullptr) return Attempt::inPlace;
        error = fileError(operation, path, err);
        return Attempt::settled;
    };
    struct stat made {};
    if (::fstat(fd, &made) != 0) return abandon("write", errno);
    if (made.st_uid != target.info.st_uid || made.st_gid != target.info.st_gid) {
        // The owner first: changing it may clear set-user-ID bits that fchmod then restores.
        if (::fchown(fd, target.info.st_uid, target.info.st_gid) != 0) return abandon(nullptr, 0);
    }
    if (::fchmod(fd, target.info.st_mode & 07777) != 0) return abandon("write", errno);
    int written = 0;
    try {
        written = writeAllStartingWriteback(fd, pieces);
    } catch (...) {
        // A piece that cannot be had: the new file goes, and the failure on up.
        (void)abandon(nullptr, 0);
        throw;
    }
    if (written != 0) return abandon("write", written);
    if (::fsync(fd) != 0) return abandon("write", errno);
    if (way == NewFile::unnamed) {
        // Whole and on disk: only now does the file get a name, for the moment until the rename.
        for (int attempt = 0; attempt < mostAttempts && temporary.empty(); ++attempt) {
            std::string name = temporaryName(target.name);
            if (nameFile(fd, name)) {
                temporary = std::move(name);
            } else if (errno != EEXIST) {
                break;
            }
        }
        if (temporary.empty()) {
            ::close(fd);
            return Attempt::otherWay;
        }
    }
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return abandon("close", errno);
    if (::rename(temporary.c_str(), target.name.c_str()) != 0) {
        const int err = errno;
        return abandon(cannotRenameHere(err) ? nullptr : "write", err);
    }
    syncDirectory(target.name);
    error.reset();
    return Attempt::settled;
}

// Writes `pieces` to a new file beside `target.name` and renames it over. Returns true with
// `error` set or cleared when it settled the outcome; false (nothing changed, nothing left
// behind) when the file must be written in place instead: no new file may be made there, it
// cannot be given the old owner, or the rename is refused.
bool writeBesideAndRename(const OpenTarget& target, const std::string& path, const Pieces& pieces,
                          MaybeError& error) {
    Attempt attempt = writeNewFile(NewFile::unnamed, target, path, pieces, error);
    if (attempt == Attempt::otherWay) attempt = writeNewFile(NewFile::named, target, path, pieces, error);
    return attempt == Attempt::settled;
}

}  // namespace

// The path is opened for writing without truncation, so the kernel resolves every symbolic link
// and applies its own checks (permissions, fs.protected_symlinks) exactly as for a plain write;
// a missing file is created that way, with 0644 reduced by the umask. What is open then decides:
// - anything but a regular file (a device, a pipe, /dev/stdout) is written directly;
// - a regular file with several hard links is written in place, so that every name shows the new
//   document;
// - otherwise the document goes to a new file beside the real one, given its permission bits,
//   owner and group, flushed and renamed over it, so that a failure at any point leaves the old
//   file whole. The new file has no name until it is whole (O_TMPFILE, then a fresh name
//   ".<name>.<random>.tmp" by linkat just before the rename), so that even a process killed
//   meanwhile leaves nothing behind; where the file system has no unnamed files, it is made
//   under that name from the start.
// Where no file may be made or renamed there (an unwritable or sticky directory, a bind-mounted
// file), or it cannot get the old owner and group, the file is written in place instead: the
// owner never changes silently. A full disk is reported, not worked around. A file this call
// created is removed again when the write fails. A piece that throws is a failed write too (the
// old file stays as it was, no new one is left), and its exception goes on to the caller.
MaybeError replaceFile(const std::string& path, size_t count,
                       const std::function<std::string_view(size_t)>& piece,
                       const std::function<void()>& beforeInPlace) {
    const Pieces pieces{count, piece, beforeInPlace};
    // A signal that arrives meanwhile ends the process only once the file is in place or left as
    // it was: never with a half-written file or a stray temporary one.
    const TerminationDeferred deferred;
    OpenTarget target;
    target.fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (target.fd < 0 && errno == ENOENT) {
        target.fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CREAT | O_CLOEXEC, 0644);
        target.created = target.fd >= 0;
    }
    if (target.fd < 0) return fileError("open", path, errno);
    if (::fstat(target.fd, &target.info) != 0) {
        const int err = errno;
        ::close(target.fd);
        return fileError("open", path, err);
    }
    const bool known = nameOfOpenFile(target.fd, path, target.info, target.name);
    if (!S_ISREG(target.info.st_mode) || target.info.st_nlink > 1 || !known) {
        return writeInPlace(target, path, pieces);
    }
    MaybeError error;
    bool settled = false;
    try {
        settled = writeBesideAndRename(target, path, pieces, error);
    } catch (...) {
        ::close(target.fd);
        if (target.created) ::unlink(target.name.c_str());
        throw;
    }
    if (!settled) return writeInPlace(target, path, pieces);
    ::close(target.fd);
    if (error && target.created) ::unlink(target.name.c_str());
    return error;
}

MaybeError replaceFile(const std::string& path, std::string_view bytes) {
    return replaceFile(path, 1, [bytes](size_t) { return bytes; });
}
