#include "platform/files.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
