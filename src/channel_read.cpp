// Reading a Channel: the content file's keys and how they match, what each field accepts, and
// the mismatch texts. The JSON cursor walks the checked document; each value goes straight
// into its field. A long "messages" list is decoded in parts on several threads.
#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "channel_json.hpp"
#include "platform/json/cursor.hpp"
#include "platform/threads.hpp"

namespace {

using Byte = unsigned char;

// Case-insensitive match of a decoded key against a lower-case ASCII name: ASCII letters fold to
// lower case, U+017F (long s) to 's' and U+212A (Kelvin sign) to 'k', the only characters beyond
// ASCII whose simple case folding orbit holds an ASCII letter; any other non-ASCII character
// never matches.
bool foldEquals(std::string_view key, std::string_view name) {
    size_t j = 0;
    for (size_t i = 0; i < key.size(); ++j) {
        if (j == name.size()) return false;
        const Byte c = static_cast<Byte>(key[i]);
        char folded;
        if (c < 0x80) {
            folded = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : static_cast<char>(c);
            i += 1;
        } else if (key.substr(i, 2) == "\xC5\xBF") {
            folded = 's';
            i += 2;
        } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
            folded = 'k';
            i += 3;
        } else {
            return false;
        }
        if (folded != name[j]) return false;
    }
    return j == name.size();
}

// The index of the name that `key` matches, exactly first, then without regard to case; -1 when none.
template <size_t N>
int matchKey(std::string_view key, const std::string_view (&names)[N]) {
    for (size_t i = 0; i < N; ++i) {
        if (key == names[i]) return static_cast<int>(i);
    }
    for (size_t i = 0; i < N; ++i) {
        if (foldEquals(key, names[i])) return static_cast<int>(i);
    }
    return -1;
}

constexpr std::string_view channelKeys[] = {"name", "id", "messages"};
constexpr std::string_view messageKeys[] = {"id", "text"};

// Helper threads at most for one long list: beyond this the memory bus, not the decoding, sets
// the pace.
constexpr size_t maxListWorkers = 8;

using DoneWith = std::function<void(size_t, size_t)>;

// The string scanners load 32 bytes at a time and so may look up to 31 bytes past the last byte
// a part of a long list consumes, into the start of the next part, which another thread may have
// reported done with meanwhile. The first bytes of each part are therefore never reported.
constexpr size_t partLookAhead = 64;

// One read in progress: where it stands and the first mismatch met.
struct ChannelRead {
    const json::Document* document;
    const DoneWith* done;  // told of bytes the read has finished with; may be empty
    json::Cursor cursor;
    size_t rootLists = 0;  // lists met so far as member values of the root object
    MaybeError first;
};

void doneWith(const ChannelRead& read, size_t from, size_t to) {
    if (*read.done) (*read.done)(from, to);
}

void mismatch(ChannelRead& read, std::string text) {
    if (!read.first) read.first = Error{std::move(text)};
}

void fieldMismatch(ChannelRead& read, std::string_view kind, const char* place, const char* type) {
    if (read.first) return;
    std::string text = "json: cannot unmarshal ";
    text.append(kind).append(" into field ").append(place).append(" of type ").append(type);
    read.first = Error{std::move(text)};
}

void decodeID(ChannelRead& read, int64_t& field, const char* place) {
    const Byte c = read.cursor.peek();
    if (c == '-' || (c >= '0' && c <= '9')) {
        const std::string_view token = read.cursor.numberToken();
        int64_t value;
        if (json::parseInteger(token, value)) {
            field = value;
        } else {
            fieldMismatch(read, std::string("number ").append(token), place, "int64");
        }
        return;
    }
    if (c != 'n') fieldMismatch(read, json::kindName(c), place, "int64");
    read.cursor.skip();
}

// A text value replaces what the field held before; a number beyond the double range leaves
// nothing there (and fails the read).
void decodeText(ChannelRead& read, json::Value& target) {
    std::string_view badNumber;
    if (!read.cursor.value(target, badNumber)) {
        mismatch(read, std::string("json: cannot unmarshal number ")
                           .append(badNumber)
                           .append(" into value of type float64"));
    }
}

void decodeMessage(ChannelRead& read, Message& message) {
    if (!read.cursor.enter()) return;
    do {
        switch (matchKey(read.cursor.key(), messageKeys)) {
            case 0: decodeID(read, message.ID, "Message.messages.id"); break;
            case 1: decodeText(read, message.Text); break;
            default: read.cursor.skip(); break;
        }
    } while (read.cursor.next());
}

// One element of "messages": an object is read over the message, null leaves it as it is.
void decodeElement(ChannelRead& read, Message& message) {
    const Byte c = read.cursor.peek();
    if (c == '{') return decodeMessage(read, message);
    if (c != 'n') fieldMismatch(read, json::kindName(c), "Channel.messages", "Message");
    read.cursor.skip();
}

// A long list read into an empty one by several threads, each taking the next part of
// rootListStride elements (the syntax pass marked where each part starts). Fresh memory is slow
// to come by (the kernel clears every page), and that work is shared out as well. The result,
// mismatches included, is the same as reading the list in order. False (nothing done) when the
// list is too short or only one processor is available.
bool decodeMessagesInParallel(ChannelRead& read, std::vector<Message>& list, const json::RootList& facts) {
    const size_t parts = facts.marks.size();
    const size_t workers = std::min({usableCPUs(), maxListWorkers, parts});
    if (workers < 2 || facts.length < 2 * json::rootListStride) return false;
    list.resize(facts.length);
    std::vector<MaybeError> faults(parts);
    size_t after = 0;  // past the closing bracket, found by whoever reads the last part
    std::atomic<size_t> next{0};
    runTasks(workers, [&](size_t) {
        ChannelRead part{read.document, read.done, read.cursor, 0, {}};
        for (size_t k; (k = next.fetch_add(1)) < parts;) {
            part.cursor.seek(facts.marks[k]);
            const size_t from = k * json::rootListStride;
            const size_t to = std::min(from + json::rootListStride, facts.length);
            for (size_t i = from; i < to; ++i) {
                decodeElement(part, list[i]);
                part.cursor.next();
            }
            faults[k] = std::move(part.first);
            part.first.reset();
            if (k == parts - 1) after = part.cursor.offset();
            const size_t firstReported = facts.marks[k] + partLookAhead;
            if (firstReported < part.cursor.offset()) doneWith(part, firstReported, part.cursor.offset());
        }
    });
    for (MaybeError& fault : faults) {
        if (fault && !read.first) read.first = std::move(fault);
    }
    read.cursor.seek(after);
    return true;
}

// A later list is read element by element over the elements already there; the list ends with
// the later list's length. `facts`: what the syntax pass saw of this list, if anything.
void decodeMessages(ChannelRead& read, std::vector<Message>& list, const json::RootList* facts) {
    if (facts && list.empty() && decodeMessagesInParallel(read, list, *facts)) return;
    if (facts && list.capacity() < facts->length) list.reserve(facts->length);
    size_t i = 0;
    size_t doneUpTo = read.cursor.offset();
    if (read.cursor.enter()) {
        do {
            if (i == list.size()) list.emplace_back();
            decodeElement(read, list[i]);
            if (++i % json::rootListStride == 0) {
                doneWith(read, doneUpTo, read.cursor.offset());
                doneUpTo = read.cursor.offset();
            }
        } while (read.cursor.next());
    }
    list.erase(list.begin() + static_cast<ptrdiff_t>(i), list.end());
}

void decodeChannel(ChannelRead& read, Channel& channel) {
    const std::vector<json::RootList>& rootLists = read.document->facts.rootLists;
    if (!read.cursor.enter()) return;
    do {
        const int field = matchKey(read.cursor.key(), channelKeys);
        const Byte c = read.cursor.peek();
        const size_t listIndex = c == '[' ? read.rootLists++ : 0;
        switch (field) {
            case 0:
                if (c == '"') {
                    read.cursor.string(channel.Name);
                    continue;
                }
                if (c != 'n') fieldMismatch(read, json::kindName(c), "Channel.name", "string");
                break;
            case 1: decodeID(read, channel.ID, "Channel.id"); continue;
            case 2:
                if (c == '[') {
                    decodeMessages(read, channel.Messages,
                                   listIndex < rootLists.size() ? &rootLists[listIndex] : nullptr);
                    continue;
                }
                if (c == 'n') {
                    std::vector<Message>().swap(channel.Messages);
                } else {
                    fieldMismatch(read, json::kindName(c), "Channel.messages", "[]Message");
                }
                break;
            default: break;
        }
        read.cursor.skip();
    } while (read.cursor.next());
}

}  // namespace

MaybeError readChannel(std::string_view bytes, Channel& target) { return readChannel(bytes, target, {}); }

MaybeError readChannel(std::string_view bytes, Channel& target, const DoneWith& done) {
    json::Document document;
    if (MaybeError fault = json::openDocument(bytes, document)) return fault;
    ChannelRead read{&document, &done, json::Cursor(document), 0, {}};
    const Byte c = read.cursor.peek();
    if (c == '{') {
        decodeChannel(read, target);
    } else if (c != 'n') {
        mismatch(read,
                 std::string("json: cannot unmarshal ") + json::kindName(c) + " into value of type Channel");
    }
    return std::move(read.first);
}
