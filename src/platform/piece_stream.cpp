#include "platform/piece_stream.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <vector>

#include "platform/threads.hpp"

namespace {

constexpr size_t noPiece = SIZE_MAX;

// A buffer for the pieces i with i % ahead the same, and the one it holds. Each takes a cache
// line of its own: a maker changes its buffer's length at every append.
struct alignas(64) Slot {
    std::string buffer;
    std::string_view piece;
    size_t index = noPiece;  // the piece made into it (or held elsewhere), once made
};

// The pieces on their way: taken by the makers in order, handed to the writer in order.
struct Stream {
    size_t count = 0;
    const MakePiece* make = nullptr;
    std::vector<Slot> slots;  // piece i goes into slots[i % slots.size()]
    std::mutex lock;
    std::condition_variable changed;
    size_t taken = 0;   // pieces handed to a maker (or the writer) to make, in order
    size_t passed = 0;  // the writer is done with the pieces before this one
    bool stopped = false;
    std::exception_ptr failed;
    // After makeAll: every piece, each in memory of its own or held elsewhere.
    bool whole = false;
    std::vector<std::string> wholeBuffers;
    std::vector<std::string_view> wholePieces;
};

// One helper: makes the next piece while it is within `ahead` of the writer, until none is left.
void makeAhead(Stream& s) {
    std::unique_lock hold(s.lock);
    for (;;) {
        s.changed.wait(
            hold, [&s] { return s.stopped || s.taken >= s.count || s.taken < s.passed + s.slots.size(); });
        if (s.stopped || s.taken >= s.count) return;
        const size_t i = s.taken++;
        Slot& slot = s.slots[i % s.slots.size()];
        slot.index = noPiece;  // the piece it held is behind the writer
        hold.unlock();
        std::string_view piece;
        std::exception_ptr failure;
        try {
            piece = (*s.make)(i, slot.buffer);
        } catch (...) {
            failure = std::current_exception();
        }
        hold.lock();
        if (failure) {
            if (!s.failed) s.failed = failure;
            s.stopped = true;
        } else {
            slot.piece = piece;
            slot.index = i;
        }
        s.changed.notify_all();
    }
}

// Piece i for the writer, which is then done with those before it.
std::string_view nextPiece(Stream& s, size_t i, std::string& again) {
    std::unique_lock hold(s.lock);
    if (s.whole) return s.wholePieces[i];
    if (i < s.passed) {
        // Asked again: its buffer may hold a later piece by now.
        hold.unlock();
        return (*s.make)(i, again);
    }
    s.passed = i;
    s.changed.notify_all();
    Slot& slot = s.slots[i % s.slots.size()];
    for (;;) {
        if (slot.index == i) return slot.piece;
        if (s.failed) std::rethrow_exception(s.failed);
        if (s.taken == i) {
            // No helper has taken it (there may be none): the writer makes it itself.
            ++s.taken;
            slot.index = noPiece;
            hold.unlock();
            const std::string_view piece = (*s.make)(i, slot.buffer);
            hold.lock();
            slot.piece = piece;
            slot.index = i;
            return piece;
        }
        s.changed.wait(hold);
    }
}

// Stops the helpers and makes every piece into memory of its own, on as many threads.
void makeAll(Stream& s, size_t threads) {
    {
        const std::lock_guard hold(s.lock);
        if (s.whole) return;
        s.stopped = true;
        s.changed.notify_all();
    }
    std::vector<std::string> buffers(s.count);
    std::vector<std::string_view> pieces(s.count);
    std::atomic<size_t> next{0};
    runTasks(threads, [&](size_t) {
        for (size_t i; (i = next.fetch_add(1)) < s.count;) pieces[i] = (*s.make)(i, buffers[i]);
    });
    const std::lock_guard hold(s.lock);
    s.wholeBuffers = std::move(buffers);  // moving a vector keeps its strings where they are
    s.wholePieces = std::move(pieces);
    s.whole = true;
}

}  // namespace

void streamPieces(size_t count, const MakePiece& make,
                  const std::function<void(const PieceFeed& feed)>& write,
                  const PieceStreamOptions& options) {
    Stream s;
    s.count = count;
    s.make = &make;
    s.slots.resize(std::max<size_t>(options.ahead, 1));
    runTasks(options.makers + 1, [&](size_t task) {
        if (task != 0) return makeAhead(s);
        // Whatever way the writer ends, the helpers stop with it.
        struct StopHelpers {
            Stream& s;
            ~StopHelpers() {
                const std::lock_guard hold(s.lock);
                s.stopped = true;
                s.changed.notify_all();
            }
        } stop{s};
        std::string again;
        const PieceFeed feed{[&](size_t i) { return nextPiece(s, i, again); },
                             [&] { makeAll(s, options.makers + 1); }};
        write(feed);
    });
}
