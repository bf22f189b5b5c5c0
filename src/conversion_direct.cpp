// Converting an export straight from its bytes: after the syntax pass, the message list is read
// in parts on several threads into small entries that point into the export, the new numbers
// are handed out in list order, and each run of up to 1,024 entries is written into a piece of
// its own. The written bytes are those of the general way (decode into a Channel, renumber,
// write); whatever this way does not cover is left to that one before anything is written.
#include <algorithm>
#include <memory>
#include <vector>

#include "channel_format.hpp"
#include "conversion.hpp"
#include "conversion_messages.hpp"
#include "platform/json/cursor.hpp"

namespace {

using Byte = unsigned char;

// The list at the cursor, read into parts: those the syntax pass marked, on several threads,
// else one part. The cursor ends past the list.
bool readList(json::Cursor& c, const json::Document& document, const json::RootList* facts,
              std::vector<Part>& parts) {
    if (facts == nullptr || facts->length == 0 || facts->marks.empty()) {
        Part& part = parts.emplace_back();
        if (c.enter()) {
            do {
                if (!readElement(c, part)) return false;
            } while (c.next());
        }
        part.to = c.offset();
        return true;
    }
    parts.resize(facts->marks.size());
    const bool read = readListInParts(
        document, *facts,
        [&](size_t k, size_t i, json::Cursor& cursor) {
            if (i % json::rootListStride == 0)
                parts[k].entries.reserve(std::min(json::rootListStride, facts->length - i));
            return readElement(cursor, parts[k]);
        },
        [&](size_t k, size_t, size_t to) { parts[k].to = to; });
    if (!read) return false;
    c.seek(parts.back().to);
    return true;
}

// Pieces smaller than a part reach the writer sooner at the start and share the last of the
// work among the makers at the end.
constexpr size_t sliceEntries = 1024;

}  // namespace

// The export checked and its list read: the content file's pieces are the head, one piece per
// slice and the tail.
struct PieceWork {
    json::Document document;
    std::vector<Part> parts;
    std::vector<Slice> slices;  // the pieces between the head and the tail
};

bool convertDirectly(std::string_view bytes, ConvertedExport& into) {
    json::Document document;
    // Only the texts are copied as they stand, and they are read again for their escapes then:
    // their UTF-8 is checked there, on the threads that make the pieces while the writer copies,
    // rather than every byte of the export up front, while every thread checks its syntax.
    if (MaybeError fault = json::openDocument(bytes, document, json::UTF8Check::perString)) {
        into = ConvertedExport{ConvertedExport::Fault::decoding, std::move(fault->text), {}, {}, {}};
        return true;
    }
    json::Cursor c(document);
    if (c.peek() != '{') return false;
    std::string name;
    int64_t id = 0;
    std::vector<Part> parts;
    bool messagesMet = false;
    size_t listsMet = 0;
    if (c.enter()) {
        do {
            const KeyMatch key = matchKey(c.key(), channelKeys);
            if (key.index >= 0 && !key.exact) return false;
            const Byte b = c.peek();
            const json::RootList* facts = rootListFacts(document, b, listsMet);
            switch (key.index) {
                case channelName:
                case channelID:
                    if (!readChannelField(c, key.index, name, id)) return false;
                    break;
                case channelMessages:
                    if (messagesMet) return false;
                    messagesMet = true;
                    if (b == '[') {
                        if (!readList(c, document, facts, parts)) return false;
                    } else if (b == 'n') {
                        c.skip();
                    } else {
                        return false;
                    }
                    break;
                default: c.skip(); break;
            }
        } while (c.next());
    }

    // The new numbers run on from slice to slice.
    std::vector<Slice> slices;
    int64_t number = 1;
    bool anyKept = false;
    for (size_t k = 0; k < parts.size(); ++k) {
        const std::vector<Entry>& entries = parts[k].entries;
        for (size_t from = 0; from < entries.size(); from += sliceEntries) {
            Slice& slice = slices.emplace_back();
            slice.part = k;
            slice.from = from;
            slice.to = std::min(from + sliceEntries, entries.size());
            slice.firstNumber = number;
            slice.firstInList = !anyKept;
            anyKept = true;
            for (size_t e = from; e < slice.to; ++e) number += entries[e].form != Form::asItWas;
        }
    }
    std::string head;
    appendHead(head, name, id);
    if (!anyKept) head.push_back(']');
    into = ConvertedExport{};
    into.pieces.resize(slices.size() + 2);
    into.pieces.front() = std::move(head);
    into.pieces.back() = anyKept ? "\n  ]\n}" : "\n}";
    auto work = std::make_shared<PieceWork>();
    work->document = std::move(document);
    work->parts = std::move(parts);
    work->slices = std::move(slices);
    into.work = std::move(work);
    return true;
}

std::string_view pieceOf(const ConvertedExport& converted, size_t i, std::string& buffer) {
    if (const ExportRuns* runs = converted.runs.get()) return runPiece(*runs, i, buffer);
    const PieceWork* work = converted.work.get();
    if (work == nullptr || i == 0 || i + 1 >= converted.pieces.size()) return converted.pieces[i];
    const Slice& slice = work->slices[i - 1];
    buffer.clear();
    appendSlice(work->document, work->parts[slice.part], slice, buffer);
    return buffer;
}
