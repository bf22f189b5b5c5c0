#include "platform/chained_read.hpp"

#include <fcntl.h>
#include <liburing.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/files.hpp"

namespace {

// One ring per thread, made on the thread's first read and kept for its life. The file opened by
// a chain goes into the ring's one registered file slot, where the read and the close find it:
// the descriptor never appears in the process's table, so no other thread can see or reuse it.
class ThreadRing {
public:
    ThreadRing() = default;
    ThreadRing(const ThreadRing&) = delete;
    ThreadRing& operator=(const ThreadRing&) = delete;
    ~ThreadRing() { drop(); }

    // Sets the ring up on the first call; whether it is usable.
    bool ready() {
        if (!tried_) {
            tried_ = true;
            ready_ = setUp();
        }
        return ready_;
    }

    // Gives up the ring for good (the kernel turned out to refuse a part of the chain).
    void drop() {
        if (ready_) ::io_uring_queue_exit(&ring_);
        ready_ = false;
        tried_ = true;
    }

    io_uring* ring() { return &ring_; }

    // The path whose last read on this thread found a regular file: only such a file is read by a
    // chain, since a pipe cannot be read again from the start when the chain turns out too short.
    std::string regularPath;
    ChainedReadCounts counts;

private:
    bool setUp() {
        // A ring that only this thread submits to, whose completions are run when it waits;
        // kernels without those flags take a plain ring.
        int err = ::io_uring_queue_init(8, &ring_, IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN);
        if (err == -EINVAL) err = ::io_uring_queue_init(8, &ring_, 0);
        if (err < 0) return false;
        io_uring_probe* probe = ::io_uring_get_probe_ring(&ring_);
        const bool supported = probe && ::io_uring_opcode_supported(probe, IORING_OP_OPENAT) &&
                               ::io_uring_opcode_supported(probe, IORING_OP_READ) &&
                               ::io_uring_opcode_supported(probe, IORING_OP_CLOSE);
        if (probe) ::io_uring_free_probe(probe);
        if (!supported || ::io_uring_register_files_sparse(&ring_, 1) < 0) {
            ::io_uring_queue_exit(&ring_);
            return false;
        }
        return true;
    }

    io_uring ring_{};
    bool tried_ = false;
    bool ready_ = false;
};

thread_local ThreadRing threadRing;

// The completions of one chain, by the position of their operation in it.
enum Step : unsigned { openStep, readStep, probeStep, closeStep, stepCount };

// Submits open, read, probe and close as one chain and waits for all four; their results, or
// false when the ring refused the submission (nothing was opened then).
bool runChain(io_uring* ring, const std::string& path, char* buffer, unsigned room, char* probe,
              unsigned probeRoom, int (&results)[stepCount]) {
    io_uring_sqe* sqe[stepCount];
    for (unsigned k = 0; k < stepCount; ++k) {
        sqe[k] = ::io_uring_get_sqe(ring);
        if (!sqe[k]) return false;  // cannot happen: the ring is empty between chains
    }
    // The open into slot 0 ends the chain when it fails; the reads are hard links, so a failed
    // read still lets the close run; a read that comes back short is how a file ends.
    ::io_uring_prep_openat_direct(sqe[openStep], AT_FDCWD, path.c_str(), O_RDONLY, 0, 0);
    sqe[openStep]->flags |= IOSQE_IO_LINK;
    ::io_uring_prep_read(sqe[readStep], 0, buffer, room, static_cast<__u64>(-1));
    sqe[readStep]->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
    ::io_uring_prep_read(sqe[probeStep], 0, probe, probeRoom, static_cast<__u64>(-1));
    sqe[probeStep]->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
    ::io_uring_prep_close_direct(sqe[closeStep], 0);
    for (unsigned k = 0; k < stepCount; ++k) ::io_uring_sqe_set_data64(sqe[k], k);

    int submitted = ::io_uring_submit_and_wait(ring, stepCount);
    for (int tries = 0; submitted == -EINTR && tries < 100; ++tries) {
        submitted = ::io_uring_submit_and_wait(ring, stepCount);
    }
    if (submitted < 0) return false;
    unsigned seen = 0;
    while (seen < stepCount) {
        io_uring_cqe* cqe = nullptr;
        const int err = ::io_uring_wait_cqe(ring, &cqe);
        if (err == -EINTR) continue;
        if (err < 0) return false;
        const uint64_t step = ::io_uring_cqe_get_data64(cqe);
        if (step < stepCount) results[step] = cqe->res;
        ::io_uring_cqe_seen(ring, cqe);
        ++seen;
    }
    return true;
}

// The plain read, and whether `path` is a regular file afterwards (for the next read's choice).
MaybeError plainRead(ThreadRing& state, const std::string& path, std::string& into, bool learn) {
    ++state.counts.plainReads;
    thread_local FileBytes read;
    MaybeError error = readWholeFile(path, read, {.sizeFromFile = false});
    into.assign(read.view());
    if (learn) {
        struct stat info {};
        const bool regular = !error && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
        if (regular) {
            state.regularPath = path;
        } else if (state.regularPath == path) {
            state.regularPath.clear();
        }
    }
    return error;
}

}  // namespace

// A file read by a chain ends where the probe read after the main read returns 0: the same test
// as the plain calls' last read. When the probe finds more (the file is longer than the buffer,
// or grew meanwhile) the chain has closed the file already, so a regular file is read again by
// the plain calls from a fresh open, with room enough for next time.
MaybeError readWholeFileChained(const std::string& path, std::string& into, ReadWay way) {
    ThreadRing& state = threadRing;
    if (way == ReadWay::plainCalls || !state.ready()) return plainRead(state, path, into, false);
    if (path != state.regularPath) return plainRead(state, path, into, true);

    constexpr size_t leastRoom = 8192;
    constexpr size_t mostRoom = 0x7ffff000;  // what one read(2) gives at most
    if (into.capacity() < leastRoom) into.reserve(leastRoom);
    // The earlier content is written over by the read and cut off by the final size.
    into.resize(into.capacity());
    const unsigned room = static_cast<unsigned>(into.size() < mostRoom ? into.size() : mostRoom);
    char probe[64];
    int results[stepCount] = {};
    if (!runChain(state.ring(), path, into.data(), room, probe, sizeof probe, results)) {
        state.drop();
        return plainRead(state, path, into, false);
    }
    if (results[openStep] == -EINVAL) {
        // No open(2) of a name gives EINVAL: it is the kernel refusing the open into a slot.
        state.drop();
        return plainRead(state, path, into, false);
    }
    ++state.counts.chains;
    if (results[openStep] < 0) {
        into.clear();
        return fileError("open", path, -results[openStep]);
    }
    if (results[readStep] < 0) {
        into.clear();
        return fileError("read", path, -results[readStep]);
    }
    const size_t filled = static_cast<size_t>(results[readStep]);
    if (results[probeStep] < 0) {
        into.resize(filled);
        return fileError("read", path, -results[probeStep]);
    }
    if (results[probeStep] == 0) {
        into.resize(filled);
        return std::nullopt;
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        into.reserve(2 * (filled + static_cast<size_t>(results[probeStep])));
        return plainRead(state, path, into, true);
    }
    // No longer a regular file (a pipe, say, put in its place): what the chain took cannot be
    // read again, so the read ends with the bytes it got.
    state.regularPath.clear();
    into.resize(filled);
    into.append(probe, static_cast<size_t>(results[probeStep]));
    return fileError("read", path, EAGAIN);
}

bool chainedReadsAvailable() { return threadRing.ready(); }

ChainedReadCounts chainedReadCounts() { return threadRing.counts; }
