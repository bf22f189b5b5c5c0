#pragma once
// The content file's format as every reader of it sees it: the keys and how a key matches one,
// how the parts of a list text make one text, and the reading of a long message list in parts on
// several threads. Used by the reading into a Channel and by the direct conversion alike.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/json/cursor.hpp"
#include "platform/threads.hpp"

// The keys of the root object and of a message, in declaration order; the key of a formatted
// run's words inside a list text.
enum ChannelKey { channelName, channelID, channelMessages };
enum MessageKey { messageID, messageText };
constexpr std::string_view channelKeys[] = {"name", "id", "messages"};
constexpr std::string_view messageKeys[] = {"id", "text"};
constexpr std::string_view fragmentTextKey = "text";

// Case-insensitive match of a decoded key against a lower-case ASCII name: ASCII letters fold
// to lower case, U+017F (long s) to 's' and U+212A (Kelvin sign) to 'k'; any other character
// beyond ASCII never matches.
bool foldEquals(std::string_view key, std::string_view name);

// Which of `names` a key matches: `index` -1 when none; `exact` when it equals the name byte for
// byte (an exact match wins over one without regard to case).
struct KeyMatch {
    int index = -1;
    bool exact = false;
};
template <size_t N>
KeyMatch matchKey(std::string_view key, const std::string_view (&names)[N]) {
    for (size_t i = 0; i < N; ++i) {
        if (key == names[i]) return {static_cast<int>(i), true};
    }
    for (size_t i = 0; i < N; ++i) {
        if (foldEquals(key, names[i])) return {static_cast<int>(i), false};
    }
    return {};
}

// What one part of a list text gives the joined text: nothing, a string part's words, or the
// words of a formatted run (an object carrying a string under "text"). Empty words count as
// nothing.
enum class Fragment : uint8_t { skipped, plain, formatted };

// Whether one blank goes between two fragments that follow each other in the joined text (the
// skipped ones left out): only between two string parts. A formatted run continues the sentence
// its neighbours are in, so it joins them directly.
inline bool blankBetween(Fragment before, Fragment next) {
    return before == Fragment::plain && next == Fragment::plain;
}

// The syntax pass's facts of the list that is the value at hand of a member of the root object,
// counting in `listsMet` the lists met so far as such values; nullptr when the value is no list
// or the pass kept nothing of it.
const json::RootList* rootListFacts(const json::Document& document, unsigned char first, size_t& listsMet);

// Threads at most for the parts of one long list: beyond this the memory bus, not the decoding,
// sets the pace.
constexpr size_t maxListWorkers = 8;

// The threads that read `list` in parts: one a part, up to maxListWorkers and the usable CPUs.
size_t listWorkers(const json::RootList& list);

// The string scanners load 32 bytes at a time and so may look up to 31 bytes past the last byte
// a part of a long list consumes, into the start of the next part, which another thread may
// have let go of or changed meanwhile: the first bytes of each part are never reported done, nor
// changed by decoding a string in place.
constexpr size_t partLookAhead = 64;

// Reads a long list of the root object in the parts the syntax pass marked (json::rootListStride
// elements each), on listWorkers(list) threads, each taking the next part. Within part k, on one
// thread: readElement(k, i, cursor) for each of its elements i in order, the cursor at the element
// and to be left past it; then partRead(k, from, to), the part's bytes, `to` past the closing
// bracket for the last part. A readElement that gives false stops the read: no further element
// or part is read, and the result is false.
template <class ReadElement, class PartRead>
bool readListInParts(const json::Document& document, const json::RootList& list, ReadElement&& readElement,
                     PartRead&& partRead) {
    const size_t parts = list.marks.size();
    std::atomic<bool> stopped{false};
    std::atomic<size_t> next{0};
    runTasks(listWorkers(list), [&](size_t) {
        json::Cursor cursor(document);
        for (size_t k; !stopped.load(std::memory_order_relaxed) && (k = next.fetch_add(1)) < parts;) {
            cursor.seek(list.marks[k]);
            cursor.leaveBytesBefore(list.marks[k] + partLookAhead);
            const size_t from = k * json::rootListStride;
            const size_t to = std::min(from + json::rootListStride, list.length);
            for (size_t i = from; i < to; ++i) {
                if (!readElement(k, i, cursor)) {
                    stopped = true;
                    return;
                }
                cursor.next();
            }
            partRead(k, list.marks[k], cursor.offset());
        }
    });
    return !stopped;
}
