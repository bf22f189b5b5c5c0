#include "conversion.hpp"

#include <cstdint>
#include <cstdio>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "channel.hpp"
#include "channel_format.hpp"
#include "channel_json.hpp"
#include "options.hpp"
#include "platform/files.hpp"
#include "platform/memory.hpp"
#include "platform/piece_stream.hpp"
#include "platform/termination.hpp"
#include "platform/threads.hpp"

namespace {

// Writes one outcome line on standard output.
void printLine(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// What a part of a list text gives the joined text, and its words: a string part itself, an
// object part its "text" member when that is a string.
Fragment fragmentOf(json::Value& part, std::string*& words) {
    words = std::get_if<std::string>(&part.data);
    Fragment fragment = Fragment::plain;
    if (json::Object* run = std::get_if<json::Object>(&part.data)) {
        fragment = Fragment::formatted;
        for (json::Member& member : *run) {
            if (member.key == fragmentTextKey) words = std::get_if<std::string>(&member.value.data);
        }
    }
    return words == nullptr || words->empty() ? Fragment::skipped : fragment;
}

// The words of a list text's fragments, moved out of it, joined; false (and the list untouched)
// when no fragment has words.
bool joinListText(json::Array& parts, std::string& joined) {
    std::vector<std::pair<Fragment, std::string*>> newText;
    size_t size = 0;
    for (json::Value& part : parts) {
        std::string* words = nullptr;
        const Fragment fragment = fragmentOf(part, words);
        if (fragment == Fragment::skipped) continue;
        newText.emplace_back(fragment, words);
        size += words->size() + 1;
    }
    if (newText.empty()) return false;
    joined.clear();
    joined.reserve(size);
    Fragment before = Fragment::skipped;
    for (const auto& [fragment, words] : newText) {
        if (blankBetween(before, fragment)) joined.push_back(' ');
        joined.append(*words);
        before = fragment;
    }
    return true;
}

// Numbers the messages with servable or joinable texts from 1 in export order, turns list texts
// into strings and drops the messages whose text is the empty string. Works in place.
void renumberMessages(std::vector<Message>& messages) {
    int64_t messageNumber = 1;
    size_t kept = 0;  // cleanedMessages is the prefix [0, kept) of the same vector
    for (size_t i = 0; i < messages.size(); ++i) {
        Message& message = messages[i];
        if (const std::optional<std::string_view> text = message.Text.string()) {
            if (text->empty()) continue;
            message.ID = messageNumber++;
        } else if (json::Array* parts = std::get_if<json::Array>(&message.Text.Value.data)) {
            std::string joined;
            if (joinListText(*parts, joined)) {
                message.Text = json::Value(std::move(joined));
                message.ID = messageNumber++;
            }
        }
        if (kept != i) messages[kept] = std::move(message);
        ++kept;
    }
    messages.resize(kept);
}

}  // namespace

ConvertedExport convertThroughChannel(std::string_view bytes, const DoneWithExport& done) {
    ConvertedExport converted;
    Channel channel;
    if (MaybeError decoded = readChannel(bytes, channel, done)) {
        converted.fault = ConvertedExport::Fault::decoding;
        converted.faultText = std::move(decoded->text);
        return converted;
    }
    renumberMessages(channel.Messages);
    Result<std::string> formattedJSON = writeChannel(channel);
    if (!formattedJSON.ok()) {
        converted.fault = ConvertedExport::Fault::encoding;
        converted.faultText = std::move(formattedJSON.error->text);
        return converted;
    }
    converted.pieces.push_back(std::move(formattedJSON.value));
    return converted;
}

namespace {

// Exports this large are first tried in runs.
constexpr size_t leastBytesInRuns = size_t{8} << 20;

// Writes the content file of `converted` at `content`. Nothing can fail now but for want of
// memory (or, in runs, a run not taken), so the file is written while its later pieces are still
// being made by `makers` helpers, into a few buffers used again and again. A file written in
// place (a device, a file of several names) gets the pieces only once all are made, as a failure
// half-way would leave it cut short. The helpers hold back the termination signals, as the
// writer does, until the file is in place.
MaybeError writeContent(const ConvertedExport& converted, size_t cpus, size_t makers) {
    MaybeError written;
    const TerminationDeferred untilTheFileIsInPlace;
    const size_t count = converted.pieces.size();
    streamPieces(
        count, [&](size_t i, std::string& buffer) { return pieceOf(converted, i, buffer); },
        [&](const PieceFeed& feed) { written = replaceFile(content, count, feed.next, feed.makeAll); },
        {.makers = makers, .ahead = 2 * cpus + 2});
    return written;
}

// The conversion's steps: read, convert, write, and the outcome line. May throw std::bad_alloc.
bool convertExport() {
    // The decode makes many small allocations on several threads; the process ends with the
    // conversion.
    growHeapsInLargeSteps();
    // The export is read once: its parts on a few threads, into memory not cleared first, made
    // of huge pages, which take far fewer page faults to fill.
    FileBytes jsonData;
    if (MaybeError error = readWholeFile(jsonParse, jsonData, {.mostThreads = 4, .hugePages = true})) {
        printLine("Ошибка чтения " + jsonParse + ": " + error->text);
        return false;
    }
    const size_t cpus = usableCPUs();
    MaybeError written;
    ConvertedExport formattedJSON;
    bool inRuns = cpus > 1 && jsonData.view().size() >= leastBytesInRuns &&
                  convertInRuns(jsonData.view(), formattedJSON);
    if (inRuns) {
        try {
            // Every CPU makes pieces, as each run is checked and read there too; the writer's
            // copying shares them.
            written = writeContent(formattedJSON, cpus, cpus);
        } catch (const LeftToOtherWays&) {
            // Nothing was left of the attempt: the file is as it was.
            inRuns = false;
        }
        // A write that failed may have stopped before the later runs were checked, and a fault
        // of the export is told before one of the file: the other ways find which it is.
        if (written) inRuns = false;
        if (!inRuns) formattedJSON = ConvertedExport{};
    }
    if (!inRuns) {
        if (!convertDirectly(jsonData.view(), formattedJSON)) {
            // The general way copies what it keeps, so the export's pages go as its decoding
            // passes them; the direct way makes its pieces from the export's bytes, as often as
            // asked.
            formattedJSON = convertThroughChannel(
                jsonData.view(), [&jsonData](size_t from, size_t to) { jsonData.dropRange(from, to); });
        }
        switch (formattedJSON.fault) {
            case ConvertedExport::Fault::decoding:
                printLine("Ошибка парсинга JSON: " + formattedJSON.faultText);
                return false;
            case ConvertedExport::Fault::encoding:
                printLine("Ошибка форматирования JSON: " + formattedJSON.faultText);
                return false;
            case ConvertedExport::Fault::none: break;
        }
        // The writer copies every byte into the file's pages, which keeps a CPU busy too: the
        // pieces are made on the others (on one beside it where there is only one).
        written = writeContent(formattedJSON, cpus, cpus > 1 ? cpus - 1 : 1);
    }
    if (written) {
        printLine("Ошибка записи JSON файла " + content + ": " + written->text);
        return false;
    }
    printLine("JSON файл успешно записан по пути " + content);
    return true;
}

}  // namespace

bool parseJSON() {
    try {
        return convertExport();
    } catch (const std::bad_alloc&) {
        // Whatever the conversion held has gone with the unwinding, so the line can be made.
        printLine("Ошибка форматирования JSON: out of memory");
        return false;
    }
}
