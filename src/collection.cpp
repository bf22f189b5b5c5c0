#include "collection.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "channel_json.hpp"
#include "platform/files.hpp"

Channel messages;
int64_t maxID = 0;

namespace {

// Lookup from a message number to the position of its first occurrence in `messages`. Built
// once after the load; lookups give the same answers as a scan from the start, only faster.
// Numbers that fill their range densely get a table indexed by number (4 bytes per slot);
// others a sorted list of (number, first position) searched by halving.
struct MessageIndex {
    static constexpr uint32_t none = std::numeric_limits<uint32_t>::max();
    static constexpr size_t notFound = std::numeric_limits<size_t>::max();

    // What the index was built from: a collection put in place without determineMaxID (tests
    // and benchmarks set one directly) is answered by a scan, not from another one's index.
    const Message* data = nullptr;
    size_t size = 0;

    int64_t lowest = 0;
    std::vector<uint32_t> dense;                     // dense[id - lowest]: first position or none
    std::vector<std::pair<int64_t, size_t>> sparse;  // sorted by number, first position only
    bool useDense = false;

    // Of the numbers in the list: the greatest (0 for none), and how many distinct ones of at
    // least 1 have a string text in their first message. Counted while the index is built, which
    // saves passes over a long list.
    int64_t highest = 0;
    int64_t servable = 0;

    static bool servableText(const Message& m) { return m.Text.string().has_value(); }

    void build(const std::vector<Message>& list) {
        data = list.data();
        size = list.size();
        dense = {};
        sparse = {};
        useDense = false;
        highest = 0;
        servable = 0;
        if (list.empty()) return;
        int64_t low = list[0].ID;
        int64_t high = list[0].ID;
        for (const Message& m : list) {
            low = std::min(low, m.ID);
            high = std::max(high, m.ID);
        }
        highest = high;
        const uint64_t span = static_cast<uint64_t>(high) - static_cast<uint64_t>(low);  // range minus one
        // A table indexed by number, when the numbers are dense enough that it takes at most about
        // twice the slots of the messages (plus a few for small collections): the common case of
        // numbers 1..N costs one 4-byte slot a message and one memory access a lookup. Sparser
        // numbers go to a sorted list instead, so a file with a few huge numbers stays small.
        if (list.size() < none && span < 2 * static_cast<uint64_t>(list.size()) + 1024) {
            useDense = true;
            lowest = low;
            dense.assign(static_cast<size_t>(span) + 1, none);
            for (size_t i = 0; i < list.size(); ++i) {
                uint32_t& slot = dense[static_cast<uint64_t>(list[i].ID) - static_cast<uint64_t>(low)];
                if (slot != none) continue;
                slot = static_cast<uint32_t>(i);
                servable += list[i].ID >= 1 && servableText(list[i]);
            }
            return;
        }
        sparse.reserve(list.size());
        for (size_t i = 0; i < list.size(); ++i) sparse.emplace_back(list[i].ID, i);
        // Sorting the pairs puts the first position of each number first among its equals.
        std::sort(sparse.begin(), sparse.end());
        sparse.erase(std::unique(sparse.begin(), sparse.end(),
                                 [](const auto& a, const auto& b) { return a.first == b.first; }),
                     sparse.end());
        sparse.shrink_to_fit();
        for (const auto& [id, at] : sparse) servable += id >= 1 && servableText(list[at]);
    }

    // The first position of `id`, notFound when absent. Only valid while current() holds.
    size_t find(int64_t id) const {
        if (useDense) {
            const uint32_t* slot = denseSlot(id);
            return slot == nullptr || *slot == none ? notFound : *slot;
        }
        auto it = std::lower_bound(sparse.begin(), sparse.end(), std::pair<int64_t, size_t>(id, 0));
        if (it == sparse.end() || it->first != id) return notFound;
        return it->second;
    }

    // The table's slot for `id`, nullptr outside the table or without one.
    const uint32_t* denseSlot(int64_t id) const {
        if (!useDense || id < lowest) return nullptr;
        const uint64_t slot = static_cast<uint64_t>(id) - static_cast<uint64_t>(lowest);
        return slot < dense.size() ? &dense[slot] : nullptr;
    }

    bool current(const std::vector<Message>& list) const {
        return data == list.data() && size == list.size();
    }

    // Calls visit(number, first position) for each distinct number within 1..upper, ascending.
    template <class Visit>
    void eachNumberUpTo(int64_t upper, Visit&& visit) const {
        if (useDense) {
            for (size_t slot = 0; slot < dense.size(); ++slot) {
                const int64_t id = static_cast<int64_t>(static_cast<uint64_t>(lowest) + slot);
                if (dense[slot] != none && id >= 1 && id <= upper) visit(id, size_t{dense[slot]});
            }
        } else {
            for (const auto& entry : sparse) {
                if (entry.first >= 1 && entry.first <= upper) visit(entry.first, entry.second);
            }
        }
    }
};

MessageIndex messageIndex;

// The bytes of every content file loaded, for the life of the process: the texts of `messages`
// are in them. A later load reads over the messages of an earlier one, and a message that it
// gives no text keeps its earlier one, so an earlier file is kept as well.
std::vector<FileBytes> contentFiles;

// The servable numbers within 1..maxID (those whose first message has a string text),
// ascending; empty when every number is servable, since then the k-th number is k.
std::vector<int64_t> servableWithGaps;
int64_t servableTotal = 0;
uint64_t generation = 0;

}  // namespace

// The file is read into memory of its own (a mapping would turn a truncation by someone else into
// a crash), in parts on a few threads, and kept: the texts are decoded within its bytes and
// served from there, so that no text is copied and the memory held is the file and the records.
MaybeError loadMessages(const std::string& filename) {
    FileBytes& file = contentFiles.emplace_back();
    if (MaybeError error = readWholeFile(filename, file, {.mostThreads = 4})) {
        contentFiles.pop_back();
        return error;
    }
    if (MaybeError fault = readChannelInPlace(file.writable(), messages)) return fault;
    determineMaxID();
    return std::nullopt;
}

void determineMaxID() {
    ++generation;
    const std::vector<Message>& list = messages.Messages;
    messageIndex.build(list);
    maxID = std::max<int64_t>(messageIndex.highest, 0);
    servableTotal = messageIndex.servable;
    servableWithGaps = {};
    if (servableTotal != maxID) {
        servableWithGaps.reserve(static_cast<size_t>(servableTotal));
        messageIndex.eachNumberUpTo(maxID, [&](int64_t id, size_t at) {
            if (MessageIndex::servableText(list[at])) servableWithGaps.push_back(id);
        });
    }
}

int64_t servableCount() { return servableTotal; }

uint64_t collectionGeneration() { return generation; }

void prefetchMessage(int64_t id, int step) {
    const std::vector<Message>& list = messages.Messages;
    if (!messageIndex.current(list)) return;
    if (step == 0) {
        if (const uint32_t* slot = messageIndex.denseSlot(id)) __builtin_prefetch(slot);
        return;
    }
    const size_t at = messageIndex.find(id);
    if (at >= list.size()) return;
    if (step == 1) {
        __builtin_prefetch(&list[at]);
        return;
    }
    // A text is a few hundred bytes: its first 256.
    const std::optional<std::string_view> text = list[at].Text.string();
    if (!text) return;
    for (size_t offset = 0; offset < std::min<size_t>(text->size(), 256); offset += 64)
        __builtin_prefetch(text->data() + offset);
}

int64_t servableNumber(int64_t index) {
    return servableWithGaps.empty() ? index : servableWithGaps[static_cast<size_t>(index - 1)];
}

const Message* findMessageByID(int64_t id) {
    const std::vector<Message>& list = messages.Messages;
    if (messageIndex.current(list)) {
        const size_t at = messageIndex.find(id);
        if (at == MessageIndex::notFound) return nullptr;
        if (at < list.size() && list[at].ID == id) return &list[at];
    }
    // The collection changed since the index was built: scan from the start.
    for (const Message& m : list) {
        if (m.ID == id) return &m;
    }
    return nullptr;
}
