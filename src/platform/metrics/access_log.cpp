#include "platform/metrics/access_log.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/files.hpp"
#include "platform/metrics/counters.hpp"
#include "platform/text.hpp"

namespace metrics {
namespace {

// How long the writer sleeps when the buffers are empty: lines reach the log this late at most.
constexpr auto writeInterval = std::chrono::milliseconds(50);
// The least room a worker's buffer gets, whatever the bound and the number of workers.
constexpr size_t leastBufferBytes = 64 * 1024;
// A line buffer kept between lines holds at most this much afterwards.
constexpr size_t keptScratchBytes = 64 * 1024;

void appendUnsigned(std::string& out, uint64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

// The field in double quotes, "-" when empty.
void appendQuoted(std::string& out, std::string_view bytes) {
    out.push_back('"');
    if (bytes.empty()) {
        out.push_back('-');
    } else {
        appendLogField(out, bytes);
    }
    out.push_back('"');
}

}  // namespace

void formatLogTime(long long unixSeconds, char* out) {
    static constexpr char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const time_t seconds = static_cast<time_t>(unixSeconds);
    tm t{};
    ::gmtime_r(&seconds, &t);
    const int year = t.tm_year + 1900 < 0 ? 0 : (t.tm_year + 1900 > 9999 ? 9999 : t.tm_year + 1900);
    auto two = [](char* at, int value) {
        at[0] = static_cast<char>('0' + value / 10);
        at[1] = static_cast<char>('0' + value % 10);
    };
    two(out, t.tm_mday);
    out[2] = '/';
    std::memcpy(out + 3, months + 3 * t.tm_mon, 3);
    out[6] = '/';
    two(out + 7, year / 100);
    two(out + 9, year % 100);
    out[11] = ':';
    two(out + 12, t.tm_hour);
    out[14] = ':';
    two(out + 15, t.tm_min);
    out[17] = ':';
    two(out + 18, t.tm_sec);
    std::memcpy(out + 20, " +0000", 6);
}

void appendLogField(std::string& out, std::string_view bytes) {
    static constexpr char hex[] = "0123456789ABCDEF";
    const bool cut = bytes.size() > logFieldBytes;
    if (cut) bytes = bytes.substr(0, logFieldBytes);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        // A run of printable ASCII that needs no escape goes in at once.
        const unsigned char* run = p;
        while (run < end && *run >= 0x20 && *run < 0x7F && *run != '"' && *run != '\\') ++run;
        out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(run - p));
        p = run;
        if (p == end) break;
        const unsigned char c = *p;
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
            ++p;
            continue;
        }
        if (c >= 0x80) {
            char32_t rune = 0;
            if (const size_t length = decodeUTF8(p, end, rune); length > 0) {
                out.append(reinterpret_cast<const char*>(p), length);
                p += length;
                continue;
            }
        }
        const char escaped[4] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
        out.append(escaped, 4);
        ++p;
    }
    if (cut) out.append("...");
}

void appendAccessLine(std::string& out, const AccessEntry& entry, std::string_view time) {
    out.append(entry.client.empty() ? std::string_view("-") : entry.client);
    out.append(" - - [");
    out.append(time);
    out.append("] ");
    appendQuoted(out, entry.requestLine);
    out.push_back(' ');
    appendUnsigned(out, static_cast<uint64_t>(entry.status < 0 ? 0 : entry.status));
    out.push_back(' ');
    appendUnsigned(out, entry.bodyBytes);
    out.push_back(' ');
    appendQuoted(out, entry.referer);
    out.push_back(' ');
    appendQuoted(out, entry.userAgent);
    out.push_back(' ');
    // Seconds with six decimals, as integers so that no rounding shows.
    const uint64_t micros = static_cast<uint64_t>(std::max<int64_t>(0, entry.taken.count() / 1000));
    appendUnsigned(out, micros / 1000000);
    char fraction[8] = {'.'};
    uint64_t rest = micros % 1000000;
    for (int i = 6; i >= 1; --i) {
        fraction[i] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    }
    out.append(fraction, 7);
    out.push_back('\n');
}

std::string_view formatClientAddress(const sockaddr& address, char (&buffer)[INET6_ADDRSTRLEN]) {
    buffer[0] = '\0';
    if (address.sa_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, buffer, sizeof buffer);
    } else if (address.sa_family == AF_INET6) {
        const in6_addr& six = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&six)) {
            ::inet_ntop(AF_INET, six.s6_addr + 12, buffer, sizeof buffer);
        } else {
            ::inet_ntop(AF_INET6, &six, buffer, sizeof buffer);
        }
    }
    return std::string_view(buffer);
}

// One worker's buffer: a ring of bytes that the worker fills at `head` and the writer thread
// empties at `tail`, both counting bytes from the start. The worker's own fields and the
// writer's are on cache lines of their own.
struct alignas(64) LogBuffer {
    explicit LogBuffer(size_t bytes) : ring(new char[bytes]), capacity(bytes) {}

    const std::unique_ptr<char[]> ring;
    const size_t capacity;
    // The worker's.
    std::atomic<uint64_t> head{0};
    Counter dropped;
    std::string scratch;
    long long second = -1;
    char time[logTimeBytes] = {};
    // The writer's.
    alignas(64) std::atomic<uint64_t> tail{0};
};

struct AccessLog::State {
    State(int descriptor, bool owns, size_t writers, size_t bound) : fd(descriptor), owned(owns) {
        const size_t each = std::max(leastBufferBytes, bound / std::max<size_t>(writers, 1));
        for (size_t i = 0; i < writers; ++i) buffers.push_back(std::make_unique<LogBuffer>(each));
        // The writer's own memory is all had here: a writer thread that ran out of it later
        // would end the process.
        pieces.reserve(2 * writers);
        heads.resize(writers);
    }
    ~State() {
        if (owned) ::close(fd);
    }

    // Writes what every buffer holds, in one gathered write where it can; true when there was
    // anything.
    bool drain();
    // Writes the line of `lost` dropped lines, whole.
    void writeDroppedLine(uint64_t lost);
    void run();

    const int fd;
    const bool owned;
    std::vector<std::unique_ptr<LogBuffer>> buffers;
    // The writer's: what a drain writes (two pieces at most from each buffer), and the head of
    // each buffer that it writes up to.
    std::vector<iovec> pieces;
    std::vector<uint64_t> heads;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable ended;
    bool stopping = false;
    bool done = false;
    uint64_t reported = 0;  // dropped lines already written about
};

bool AccessLog::State::drain() {
    pieces.clear();
    for (size_t i = 0; i < buffers.size(); ++i) {
        LogBuffer& b = *buffers[i];
        const uint64_t head = b.head.load(std::memory_order_acquire);
        const uint64_t tail = b.tail.load(std::memory_order_relaxed);
        heads[i] = head;
        if (head == tail) continue;
        const size_t from = static_cast<size_t>(tail % b.capacity);
        const size_t length = static_cast<size_t>(head - tail);
        const size_t first = std::min(length, b.capacity - from);
        pieces.push_back({b.ring.get() + from, first});
        if (first < length) pieces.push_back({b.ring.get(), length - first});
    }
    if (pieces.empty()) return false;
    size_t at = 0;
    while (at < pieces.size()) {
        const int count = static_cast<int>(std::min<size_t>(pieces.size() - at, IOV_MAX));
        const ssize_t n = ::writev(fd, pieces.data() + at, count);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            // A descriptor left non-blocking by whoever shares it: wait until it takes more.
            pollfd writable{fd, POLLOUT, 0};
            (void)::poll(&writable, 1, -1);
            continue;
        }
        if (n <= 0) break;  // the bytes are lost; the log goes on with the next ones
        size_t left = static_cast<size_t>(n);
        while (at < pieces.size() && left >= pieces[at].iov_len) left -= pieces[at++].iov_len;
        if (left > 0) {
            pieces[at].iov_base = static_cast<char*>(pieces[at].iov_base) + left;
            pieces[at].iov_len -= left;
        }
    }
    for (size_t i = 0; i < buffers.size(); ++i) buffers[i]->tail.store(heads[i], std::memory_order_release);
    return true;
}

void AccessLog::State::writeDroppedLine(uint64_t lost) {
    char room[countLineBytes];
    (void)writeAll(
        fd, countLine(room, "tovix: ", lost, " access log lines dropped: the log was written too slowly\n"));
}

void AccessLog::State::run() {
    std::unique_lock lock(mutex);
    for (;;) {
        lock.unlock();
        const bool wrote = drain();
        lock.lock();
        if (wrote) continue;
        // Caught up: say how many lines were lost meanwhile.
        uint64_t dropped = 0;
        for (const auto& b : buffers) dropped += b->dropped.get();
        if (dropped > reported) {
            const uint64_t lost = dropped - reported;
            reported = dropped;
            lock.unlock();
            writeDroppedLine(lost);
            lock.lock();
            continue;
        }
        if (stopping) break;
        wake.wait_for(lock, writeInterval, [this] { return stopping; });
    }
    done = true;
    ended.notify_all();
}

Result<std::unique_ptr<AccessLog>> AccessLog::open(const std::string& target, size_t writers, size_t bound) {
    if (target == "-") return onDescriptor(STDERR_FILENO, false, writers, bound);
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return Result<std::unique_ptr<AccessLog>>::failure(fileError("open", target, errno));
    return onDescriptor(fd, true, writers, bound);
}

Result<std::unique_ptr<AccessLog>> AccessLog::onDescriptor(int fd, bool owned, size_t writers, size_t bound) {
    auto state = std::make_shared<State>(fd, owned, writers, bound);
    try {
        std::thread([state] { state->run(); }).detach();
    } catch (const std::system_error& e) {
        return Result<std::unique_ptr<AccessLog>>::failure(
            Error{"access log: thread: " + systemReason(e.code().value())});
    }
    return Result<std::unique_ptr<AccessLog>>::success(
        std::unique_ptr<AccessLog>(new AccessLog(std::move(state))));
}

AccessLog::~AccessLog() {
    if (!stopped_) stop(std::chrono::seconds(1));
}

void AccessLog::appendLine(size_t writer, std::string_view line) {
    LogBuffer& b = *state_->buffers[writer];
    const uint64_t head = b.head.load(std::memory_order_relaxed);
    const uint64_t tail = b.tail.load(std::memory_order_acquire);
    if (line.size() > b.capacity - static_cast<size_t>(head - tail)) {
        b.dropped.add();
        return;
    }
    const size_t at = static_cast<size_t>(head % b.capacity);
    const size_t first = std::min(line.size(), b.capacity - at);
    std::memcpy(b.ring.get() + at, line.data(), first);
    std::memcpy(b.ring.get(), line.data() + first, line.size() - first);
    b.head.store(head + line.size(), std::memory_order_release);
}

void AccessLog::append(size_t writer, const AccessEntry& entry) {
    LogBuffer& b = *state_->buffers[writer];
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec != b.second) {
        b.second = now.tv_sec;
        formatLogTime(now.tv_sec, b.time);
    }
    b.scratch.clear();
    appendAccessLine(b.scratch, entry, std::string_view(b.time, logTimeBytes));
    appendLine(writer, b.scratch);
    if (b.scratch.capacity() > keptScratchBytes) std::string().swap(b.scratch);
}

uint64_t AccessLog::dropped() const {
    uint64_t total = 0;
    for (const auto& b : state_->buffers) total += b->dropped.get();
    return total;
}

void AccessLog::stop(std::chrono::milliseconds most) {
    stopped_ = true;
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->wake.notify_all();
    state_->ended.wait_for(lock, most, [this] { return state_->done; });
}

}  // namespace metrics
