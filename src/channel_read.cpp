// Reading a Channel: the content file's keys and how they match, what each field accepts, and
// the mismatch texts. The JSON cursor walks the checked document; each value goes straight
// into its field. A long "messages" list is decoded in parts on several threads.
#include <functional>
#include <string>
#include <vector>

#include "channel_format.hpp"
#include "channel_json.hpp"
#include "platform/json/cursor.hpp"
#include "platform/pages.hpp"

namespace {

using Byte = unsigned char;

using DoneWith = std::function<void(size_t, size_t)>;

// One read in progress: where it stands and the first mismatch met.
struct ChannelRead {
    const json::Document* document;
    const DoneWith* done;  // told of bytes the read has finished with; may be empty
    json::Cursor& cursor;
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
// nothing there (and fails the read). A string stays within the document's bytes where they
// may be changed, and is held otherwise.
void decodeText(ChannelRead& read, MessageText& target) {
    std::string_view inPlace;
    if (read.cursor.peek() == '"' && read.cursor.stringInPlace(inPlace)) {
        if (!target.Value.isNull()) target.Value = json::Value();
        target.Borrowed = inPlace;
        return;
    }
    target.Borrowed = {};
    std::string_view badNumber;
    if (!read.cursor.value(target.Value, badNumber)) {
        mismatch(read, std::string("json: cannot unmarshal number ")
                           .append(badNumber)
                           .append(" into value of type float64"));
    }
}

void decodeMessage(ChannelRead& read, Message& message) {
    if (!read.cursor.enter()) return;
    do {
        switch (matchKey(read.cursor.key(), messageKeys).index) {
            case messageID: decodeID(read, message.ID, "Message.messages.id"); break;
            case messageText: decodeText(read, message.Text); break;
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

// A long list read into an empty one by several threads, each taking the next part (the syntax
// pass marked where each part starts). Fresh memory is slow to come by (the kernel clears every
// page), and that work is shared out as well. The result, mismatches included, is the same as
// reading the list in order. False (nothing done) when the list is too short or only one
// processor is available.
bool decodeMessagesInParallel(ChannelRead& read, std::vector<Message>& list, const json::RootList& facts) {
    if (listWorkers(facts) < 2 || facts.length < 2 * json::rootListStride) return false;
    // The records are fresh memory: its pages are had on every worker at once, not one by one
    // as the list is filled.
    list.reserve(facts.length);
    bringInPages(list.data(), facts.length * sizeof(Message), listWorkers(facts));
    list.resize(facts.length);
    std::vector<MaybeError> faults(facts.marks.size());
    size_t after = 0;  // past the closing bracket, found by whoever reads the last part
    readListInParts(
        *read.document, facts,
        [&](size_t k, size_t i, json::Cursor& cursor) {
            ChannelRead part{read.document, read.done, cursor, {}};
            decodeElement(part, list[i]);
            if (part.first && !faults[k]) faults[k] = std::move(part.first);
            return true;
        },
        [&](size_t k, size_t from, size_t to) {
            if (k + 1 == facts.marks.size()) after = to;
            if (from + partLookAhead < to) doneWith(read, from + partLookAhead, to);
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
    size_t listsMet = 0;
    if (!read.cursor.enter()) return;
    do {
        const int field = matchKey(read.cursor.key(), channelKeys).index;
        const Byte c = read.cursor.peek();
        const json::RootList* facts = rootListFacts(*read.document, c, listsMet);
        switch (field) {
            case channelName:
                if (c == '"') {
                    read.cursor.string(channel.Name);
                    continue;
                }
                if (c != 'n') fieldMismatch(read, json::kindName(c), "Channel.name", "string");
                break;
            case channelID: decodeID(read, channel.ID, "Channel.id"); continue;
            case channelMessages:
                if (c == '[') {
                    decodeMessages(read, channel.Messages, facts);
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

// Every form of the read: `writable`, when set, is bytes.data() itself, which the read may change.
MaybeError readDocument(std::string_view bytes, char* writable, Channel& target, const DoneWith& done) {
    json::Document document;
    if (MaybeError fault = json::openDocument(bytes, document)) return fault;
    document.writable = writable;
    json::Cursor cursor(document);
    ChannelRead read{&document, &done, cursor, {}};
    const Byte c = read.cursor.peek();
    if (c == '{') {
        decodeChannel(read, target);
    } else if (c != 'n') {
        mismatch(read,
                 std::string("json: cannot unmarshal ") + json::kindName(c) + " into value of type Channel");
    }
    return std::move(read.first);
}

}  // namespace

MaybeError readChannel(std::string_view bytes, Channel& target) { return readChannel(bytes, target, {}); }

MaybeError readChannel(std::string_view bytes, Channel& target, const DoneWith& done) {
    return readDocument(bytes, nullptr, target, done);
}

MaybeError readChannelInPlace(std::span<char> bytes, Channel& target) {
    return readDocument(std::string_view(bytes.data(), bytes.size()), bytes.data(), target, {});
}
