// Converting a large export in runs of its bytes, each on the thread that makes its piece: the
// run's syntax is checked from the state the run before it ends in, which that run checks, its
// messages are read from the places the check noted, numbered on from the run before and
// written, while the writer already copies the pieces before it into the file. Whatever a run
// finds that this way does not take stops the writing before anything is kept, and the export
// goes the other ways.
#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "channel_format.hpp"
#include "conversion.hpp"
#include "conversion_messages.hpp"
#include "platform/json/cursor.hpp"
#include "platform/json/scan.hpp"
#include "platform/json/syntax.hpp"
#include "platform/json/writer.hpp"
#include "platform/text.hpp"

namespace {
using Byte = unsigned char;
}  // namespace

// The export in runs: run k covers the bytes [starts[k], starts[k + 1]) (the last to the end).
// The first starts at the export's start and holds the channel's fields before the message list;
// each later one starts at an element of the list, just behind a comma. Each run's piece is its
// messages, the first's with the content file's head before them, and the tail is a piece of
// its own.
struct ExportRuns {
    json::Document document;  // the bytes; their UTF-8 is checked per text, as the direct way does
    std::vector<size_t> starts;
    // For each run, once it is read, what the run after it goes on from (packed by behind());
    // unknown before, failed when a run up to it is not taken.
    static constexpr int64_t unknown = -1;
    static constexpr int64_t failed = -2;
    std::unique_ptr<std::atomic<int64_t>[]> after;
};

namespace {

// Behind a run: the next new number, and whether any message up to there is kept (the next
// message written is then not the list's first), in one value that can be published at once.
int64_t behind(int64_t nextNumber, bool anyKept) { return nextNumber * 2 + (anyKept ? 1 : 0); }
int64_t nextNumberOf(int64_t packed) { return packed / 2; }
bool anyKeptIn(int64_t packed) { return (packed & 1) != 0; }

// What a run tells the next, published for it and waited for by it.
void publishAfter(const ExportRuns& runs, size_t k, int64_t value) {
    runs.after[k].store(value, std::memory_order_release);
    runs.after[k].notify_all();
}

int64_t awaitAfter(const ExportRuns& runs, size_t k) {
    for (;;) {
        const int64_t value = runs.after[k].load(std::memory_order_acquire);
        if (value == ExportRuns::failed) throw LeftToOtherWays{};
        if (value != ExportRuns::unknown) return value;
        runs.after[k].wait(ExportRuns::unknown, std::memory_order_acquire);
    }
}

// The channel's fields before the message list, from the export's start, as far as the first
// element of the list, where the cursor is left; the content file's head made of them into
// `out`. False for anything the runs way does not take: a field that is a list or an object
// before "messages", a key that matches only without regard to case, no list of messages.
bool readHead(json::Cursor& c, std::string& out) {
    if (c.peek() != '{' || !c.enter()) return false;
    std::string name;
    int64_t id = 0;
    for (;;) {
        const KeyMatch key = matchKey(c.key(), channelKeys);
        if (key.index >= 0 && !key.exact) return false;
        const Byte b = c.peek();
        switch (key.index) {
            case channelName:
            case channelID:
                if (!readChannelField(c, key.index, name, id)) return false;
                break;
            case channelMessages:
                if (b != '[' || !c.enter()) return false;
                appendHead(out, name, id);
                return true;
            default:
                // Skipping a list or an object could run past the run's checked bytes.
                if (b == '{' || b == '[') return false;
                c.skip();
                break;
        }
        if (!c.next()) return false;
    }
}

// Run k checked from the state the run before ended in (which that run checks it did) and its
// messages read into `part`, the content file's head into `out` for the first; false where the
// run holds anything this way does not take.
bool checkAndReadRun(const ExportRuns& runs, size_t k, Part& part, std::string& out) {
    const json::Document& document = runs.document;
    const size_t from = runs.starts[k];
    const bool last = k + 1 == runs.starts.size();
    const size_t to = last ? document.bytes.size() : runs.starts[k + 1];
    json::ElementNotes notes;
    notes.keys[messageID] = messageKeys[messageID];
    notes.keys[messageText] = messageKeys[messageText];
    notes.elements.reserve((to - from) / 256);
    bool endsAtElement = false;
    if (json::checkRun(document.bytes, from, to,
                       k == 0 ? json::RunStart::document : json::RunStart::listElement, endsAtElement,
                       &notes)) {
        return false;
    }
    // A run but the last goes on to the next within the list; the last closes it.
    if (last ? notes.closed == json::ElementNotes::none
             : !endsAtElement || notes.closed != json::ElementNotes::none) {
        return false;
    }
    // Only now are the run's bytes known to be JSON, as the cursor needs them.
    json::Cursor c(document);
    c.seek(from);
    if (k == 0 && !readHead(c, out)) return false;
    // The elements noted are those of the message list, from its first in the run on.
    c.peek();
    if (notes.elements.empty() || notes.elements.front().at != c.offset()) return false;
    part.entries.reserve(notes.elements.size());
    for (const json::ElementNotes::Element& element : notes.elements) {
        if (document.bytes[element.at] == '{' && !element.unusual) {
            if (!readNotedElement(c, element, part)) return false;
        } else {
            c.seek(element.at);
            if (!readElement(c, part)) return false;
        }
    }
    if (!last) return true;
    // Where the list ends, the channel must end too.
    c.seek(notes.closed + 1);
    return !c.next();
}

// Run k into `out`: read, numbered on from the run before (once that is read) and written.
// Throws LeftToOtherWays for a run not taken, or behind one, and tells the run after it so.
void makeRun(const ExportRuns& runs, size_t k, std::string& out) {
    out.clear();
    Part part;
    int64_t before = 0;
    try {
        if (!checkAndReadRun(runs, k, part, out)) throw LeftToOtherWays{};
        before = k == 0 ? behind(1, false) : awaitAfter(runs, k - 1);
    } catch (...) {
        publishAfter(runs, k, ExportRuns::failed);
        throw;
    }
    int64_t numbered = 0;
    for (const Entry& entry : part.entries) numbered += entry.form != Form::asItWas;
    publishAfter(runs, k,
                 behind(nextNumberOf(before) + numbered, anyKeptIn(before) || !part.entries.empty()));
    Slice slice;
    slice.to = part.entries.size();
    slice.firstNumber = nextNumberOf(before);
    slice.firstInList = !anyKeptIn(before);
    appendSlice(runs.document, part, slice, out);
}

// The line start of the list's elements: a line end, the indentation the first element has, and
// its '{' (at `first`); empty when the export does not start that way within its first bytes.
std::string elementLineStart(std::string_view bytes, size_t& first) {
    const std::string_view start = bytes.substr(0, size_t{1} << 20);
    size_t at = start.find("\"messages\"");
    if (at == std::string_view::npos) return {};
    at += 10;
    const auto* begin = reinterpret_cast<const Byte*>(start.data());
    auto spaces = [&] {
        at = static_cast<size_t>(json::scan::skipSpace(begin + at, begin + start.size()) - begin);
    };
    spaces();
    if (at >= start.size() || start[at] != ':') return {};
    ++at;
    spaces();
    if (at >= start.size() || start[at] != '[') return {};
    const size_t open = ++at;
    spaces();
    if (at >= start.size() || start[at] != '{') return {};
    const size_t lineEnd = start.rfind('\n', at);
    if (lineEnd == std::string_view::npos || lineEnd < open) return {};
    first = at;
    return std::string(start.substr(lineEnd, at + 1 - lineEnd));
}

}  // namespace

bool convertInRuns(std::string_view bytes, ConvertedExport& into, size_t bytesInRun) {
    size_t first = 0;
    const std::string lineStart = elementLineStart(bytes, first);
    if (lineStart.empty()) return false;
    auto runs = std::make_shared<ExportRuns>();
    runs->document.bytes = bytes;
    runs->starts.push_back(0);
    // Each later run starts behind a comma: at the second element at the soonest.
    for (size_t at = std::max(bytesInRun, first + 1); at < bytes.size();
         at = std::max(at + bytesInRun, runs->starts.back() + 1)) {
        const size_t found = bytes.find(lineStart, at);
        if (found == std::string_view::npos) break;
        runs->starts.push_back(found + lineStart.size() - 1);
    }
    runs->after = std::make_unique<std::atomic<int64_t>[]>(runs->starts.size());
    for (size_t k = 0; k < runs->starts.size(); ++k) runs->after[k].store(ExportRuns::unknown);
    into = ConvertedExport{};
    into.pieces.resize(runs->starts.size() + 1);
    into.runs = std::move(runs);
    return true;
}

std::string_view runPiece(const ExportRuns& runs, size_t i, std::string& buffer) {
    if (i < runs.starts.size()) {
        makeRun(runs, i, buffer);
        return buffer;
    }
    // The tail: the list closed, empty or not.
    return anyKeptIn(awaitAfter(runs, i - 1)) ? "\n  ]\n}" : "]\n}";
}
