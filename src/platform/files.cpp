#include "platform/files.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/pages.hpp"
#include "platform/threads.hpp"

Error fileError(std::string_view operation, std::string_view path, int err) {
    std::string text;
    text.reserve(operation.size() + path.size() + 40);
    text.append(operation).append(" ").append(path).append(": ").append(systemReason(err));
    return Error{std::move(text)};
}

int writeAll(int fd, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n >= 0) {
            done += static_cast<size_t>(n);
        } else if (errno == EAGAIN) {
            pollfd writable{fd, POLLOUT, 0};
            (void)::poll(&writable, 1, -1);
        } else if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

FileBytes::FileBytes(FileBytes&& other) noexcept { *this = std::move(other); }

FileBytes& FileBytes::operator=(FileBytes&& other) noexcept {
    if (this != &other) {
        buffer_ = std::move(other.buffer_);
        room_ = std::exchange(other.room_, 0);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

FileBytes::~FileBytes() = default;

void FileBytes::trim(size_t most) {
    if (room_ > most) {
        buffer_.reset();
        room_ = 0;
    }
    data_ = buffer_.get();
    size_ = 0;
}

void FileBytes::dropRange(size_t from, size_t to) {
    to = std::min(to, size_);
    if (from >= to) return;
    const auto [start, end] = wholePagesWithin(data_ + from, to - from);
    if (start < end) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
}

// The steps of a read, with access to the buffer of FileBytes.
struct FileReader {
    // Room for at least `least` bytes, the first `keep` of them kept, by doubling but not beyond
    // `most` (unless `least` is more); in huge pages where `hugePages` asks for them.
    static void growTo(FileBytes& bytes, size_t keep, size_t least, bool hugePages = false,
                       size_t most = SIZE_MAX) {
        if (least > bytes.room_) {
            const size_t bigger = std::max(least, std::min(bytes.room_ * 2, most));
            std::unique_ptr<char[]> moved(new char[bigger]);
            if (hugePages) askForHugePages(moved.get(), bigger);
            if (keep > 0) std::memcpy(moved.get(), bytes.buffer_.get(), keep);
            bytes.buffer_ = std::move(moved);
            bytes.room_ = bigger;
        }
        bytes.data_ = bytes.buffer_.get();
    }

    // Reads on from bytes.size_ (with pread when `positioned`, else from the file's position)
    // until a read returns 0, growing the buffer when it is full; 0 or errno. bytes.size_ counts
    // the bytes held, also after a failure.
    static int readRest(int fd, FileBytes& bytes, bool positioned) {
        for (;;) {
            if (bytes.size_ == bytes.room_) growTo(bytes, bytes.size_, bytes.size_ + 65536);
            char* target = bytes.buffer_.get() + bytes.size_;
            const size_t want = bytes.room_ - bytes.size_;
            const ssize_t n = positioned ? ::pread(fd, target, want, static_cast<off_t>(bytes.size_))
                                         : ::read(fd, target, want);
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            if (n == 0) return 0;
            bytes.size_ += static_cast<size_t>(n);
        }
    }

    static int readInParts(int fd, FileBytes& bytes, size_t expected, size_t readers, bool hugePages);

    // Advises huge pages for the whole 2 MiB pages of a large, untouched buffer.
    static void askForHugePages(char* buffer, size_t size) {
        constexpr uintptr_t huge = uintptr_t{2} << 20;
        if (size < (size_t{64} << 20)) return;
        const uintptr_t start = (reinterpret_cast<uintptr_t>(buffer) + huge - 1) & ~(huge - 1);
        const uintptr_t end = (reinterpret_cast<uintptr_t>(buffer) + size) & ~(huge - 1);
        if (start < end) (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
    }
};

namespace {

// What one reader of a part found: the bytes it got from its start, and errno or 0.
struct PartRead {
    size_t from = 0;
    size_t length = 0;
    size_t got = 0;
    int err = 0;
};

// The buffer's pages are had a piece ahead of each read into it, rather than a fault at a time;
// a piece at a time, so that the other threads of the process are not kept waiting meanwhile.
constexpr size_t pagesAhead = size_t{8} << 20;

void readPart(int fd, char* base, PartRead& part) {
    while (part.got < part.length) {
        char* target = base + part.from + part.got;
        const size_t want = std::min(part.length - part.got, pagesAhead);
        bringInPages(target, want, 1);
        const ssize_t n = ::pread(fd, target, want, static_cast<off_t>(part.from + part.got));
        if (n < 0) {
            if (errno == EINTR) continue;
            part.err = errno;
            return;
        }
        if (n == 0) return;  // the file ends early: it was cut short since fstat
        part.got += static_cast<size_t>(n);
    }
}

// Parts smaller than this are not worth a thread of their own.
constexpr size_t partSize = size_t{16} << 20;
// The room a buffer starts with when the file's size is not asked for.
constexpr size_t leastRoom = 8192;

}  // namespace

// The parts are laid end to end over the size fstat gave. Taken in order, the first part that
// came back short or failed ends what counts as read, as a read from the start would have
// stopped there; reading then goes on from that point, one read after another, until a read
// returns 0, so a file that grew or shrank meanwhile is read as a plain read would read it.
int FileReader::readInParts(int fd, FileBytes& bytes, size_t expected, size_t readers, bool hugePages) {
    growTo(bytes, 0, expected + 1, hugePages);
    std::vector<PartRead> parts(readers);
    for (size_t k = 0; k < readers; ++k) {
        parts[k].from = expected / readers * k;
        parts[k].length = (k + 1 == readers ? expected : expected / readers * (k + 1)) - parts[k].from;
    }
    char* base = bytes.buffer_.get();
    runTasks(readers, [&](size_t k) { readPart(fd, base, parts[k]); });
    for (const PartRead& part : parts) {
        bytes.size_ = part.from + part.got;
        if (part.err != 0) return part.err;
        if (part.got < part.length) break;
    }
    return readRest(fd, bytes, true);
}

MaybeError readWholeFile(const std::string& path, FileBytes& into, const ReadOptions& options) {
    into.data_ = into.buffer_.get();
    into.size_ = 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fileError("open", path, errno);
    size_t expected = 0;  // the size of a regular file, 0 when unknown
    struct stat info {};
    if ((options.sizeFromFile || options.mostThreads > 1) && ::fstat(fd, &info) == 0 &&
        S_ISREG(info.st_mode) && info.st_size > 0) {
        expected = static_cast<size_t>(info.st_size);
    }
    const size_t readers =
        expected / partSize >= 2 ? std::min({usableCPUs(), options.mostThreads, expected / partSize}) : 1;
    int err = 0;
    if (readers >= 2) {
        err = FileReader::readInParts(fd, into, expected, readers, options.hugePages);
    } else {
        // A file of known size fits with one byte to spare, so the read that returns 0 needs no
        // more room. Otherwise the room kept from the last read is the guess.
        FileReader::growTo(into, 0, expected > 0 ? expected + 1 : leastRoom, options.hugePages);
        err = FileReader::readRest(fd, into, false);
    }
    ::close(fd);
    if (err != 0) return fileError("read", path, err);
    return std::nullopt;
}

namespace {

// Descriptors on /dev/null opened at start for the reserves of the reading threads.
std::mutex setAsideLock;
std::vector<int> setAside;

// The calling thread's reserve: one descriptor it can let go when an open finds none free.
struct ReserveDescriptor {
    int fd = -1;
    bool tried = false;  // the set-aside ones were looked at
    ~ReserveDescriptor() {
        if (fd >= 0) ::close(fd);
    }
    // Holds a descriptor again, if one can be had.
    void take() {
        if (fd >= 0) return;
        if (!tried) {
            tried = true;
            const std::lock_guard<std::mutex> hold(setAsideLock);
            if (!setAside.empty()) {
                fd = setAside.back();
                setAside.pop_back();
                return;
            }
        }
        fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
};

thread_local ReserveDescriptor reserve;

// Opens `path` for reading without waiting for a writer or a device; with the reserve let go
// when the system has no descriptor to give (the caller takes it again once the file is closed).
// The descriptor, or -1 and errno.
int openWithoutWaiting(const std::string& path, Reserve kept) {
    constexpr int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (kept == Reserve::kept) reserve.take();
    int fd = ::open(path.c_str(), flags);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE) && reserve.fd >= 0) {
        ::close(reserve.fd);
        reserve.fd = -1;
        fd = ::open(path.c_str(), flags);
    }
    return fd;
}

}  // namespace

void setAsideDescriptors(size_t count) {
    const std::lock_guard<std::mutex> hold(setAsideLock);
    for (size_t i = 0; i < count; ++i) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        setAside.push_back(fd);
    }
}

// One read into room larger than the size fstat gave ends at a short read; only a file that
// grew meanwhile needs more reads (and room, up to `most`).
MaybeError readRegularFile(const std::string& path, FileBytes& into, size_t most, Reserve kept) {
    into.data_ = into.buffer_.get();
    into.size_ = 0;
    const int fd = openWithoutWaiting(path, kept);
    if (fd < 0) {
        const int err = errno;
        if (kept == Reserve::kept) reserve.take();
        return fileError("open", path, err);
    }
    struct stat info {};
    int err = 0;
    if (::fstat(fd, &info) != 0) {
        err = errno;
    } else if (S_ISDIR(info.st_mode)) {
        err = EISDIR;
    } else if (!S_ISREG(info.st_mode)) {
        err = EINVAL;
    }
    const size_t expected = info.st_size > 0 ? static_cast<size_t>(info.st_size) : 0;
    if (err == 0 && most > 0) FileReader::growTo(into, 0, std::min(expected + 1, most), false, most);
    while (err == 0 && into.size_ < most) {
        if (into.size_ == into.room_) {
            FileReader::growTo(into, into.size_, std::min(into.size_ + 65536, most), false, most);
        }
        const size_t want = std::min(into.room_, most) - into.size_;
        const ssize_t n = ::read(fd, into.buffer_.get() + into.size_, want);
        if (n < 0) {
            if (errno != EINTR) err = errno;
            continue;
        }
        into.size_ += static_cast<size_t>(n);
        if (n == 0 || (static_cast<size_t>(n) < want && into.size_ >= expected)) break;
    }
    ::close(fd);
    if (kept == Reserve::kept) reserve.take();
    if (err != 0) return fileError("read", path, err);
    return std::nullopt;
}
