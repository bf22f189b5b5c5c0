// Fuzz target for the content-file reader and writer.
//
// Properties checked for every input:
// - reading never crashes, hangs or leaks;
// - on a syntax fault the target record is left exactly as it was;
// - every string read (name, texts, object keys) is valid UTF-8 and object keys come sorted
//   and unique;
// - read in place (texts decoded within a copy of the input), the input gives the same channel
//   and the same error, and a syntax fault changes none of its bytes;
// - whatever is accepted, written and read back, gives the same channel, and writing that
//   again gives the same bytes. Writing cannot fail: the reader never yields a NaN or an
//   infinity;
// - checked in two runs cut at a '{', the input is taken only where the whole check takes it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "channel.hpp"
#include "channel_json.hpp"
#include "platform/json/syntax.hpp"
#include "platform/json/writer.hpp"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "fuzz_json: %s\n%s\n", what, detail.c_str());
    std::abort();
}

// Strict UTF-8: shortest forms only, no surrogates, nothing beyond U+10FFFF.
bool validUTF8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            cp = c & 0x07;
        } else
            return false;
        if (i + n >= s.size()) return false;
        for (size_t k = 1; k <= n; ++k) {
            const unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;
        i += n + 1;
    }
    return true;
}

void checkValue(const json::Value& v) {
    if (const std::string* s = v.string()) {
        if (!validUTF8(*s)) fail("a string read is not valid UTF-8", *s);
    } else if (const json::Array* a = v.array()) {
        for (const json::Value& e : *a) checkValue(e);
    } else if (const json::Object* o = v.object()) {
        for (size_t i = 0; i < o->size(); ++i) {
            const std::string& key = (*o)[i].key;
            if (!validUTF8(key)) fail("an object key read is not valid UTF-8", key);
            // Sorted by unsigned bytes, which std::string's comparison gives.
            if (i > 0 && !((*o)[i - 1].key < key)) fail("object keys not sorted and unique", key);
            checkValue((*o)[i].value);
        }
    } else if (v.kind() == json::Kind::number) {
        const double d = std::get<double>(v.data);
        if (d != d || d - d != 0) fail("a number read is a NaN or an infinity");
    }
}

Channel sentinel() {
    Channel c;
    c.Name = "sentinel";
    c.ID = -42;
    c.Messages.push_back(Message{7, json::Value("seven")});
    c.Messages.push_back(Message{8, json::Value(json::Array{json::Value(true), json::Value()})});
    return c;
}

bool isSyntaxFault(const std::string& text) {
    return text.rfind("invalid character ", 0) == 0 || text == "unexpected end of JSON input";
}

// The check in runs: a first run from the start to a '{' that ends where a list element of the
// top-level object comes next, and a second from there to the end, pass only where the whole
// check passes. Tried at the first few '{' of the input.
void checkRuns(std::string_view input) {
    const bool whole = !json::checkSyntax(input);
    size_t tried = 0;
    for (size_t cut = input.find('{', 1); cut != std::string_view::npos && tried < 8;
         cut = input.find('{', cut + 1), ++tried) {
        bool endsAtElement = false;
        if (json::checkRun(input, 0, cut, json::RunStart::document, endsAtElement) || !endsAtElement)
            continue;
        bool again = false;
        json::ElementNotes notes;
        notes.keys[0] = "id";
        notes.keys[1] = "text";
        if (!json::checkRun(input, cut, input.size(), json::RunStart::listElement, again, &notes) && !whole) {
            fail("two runs took what the whole check does not", std::string(input.substr(0, cut)) + "|");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    checkRuns(input);

    Channel first;
    const MaybeError readError = readChannel(input, first);

    std::string bytes(input);
    Channel inPlace;
    const MaybeError inPlaceError = readChannelInPlace(bytes, inPlace);
    if (inPlaceError.has_value() != readError.has_value() ||
        (readError && inPlaceError->text != readError->text)) {
        fail("the read in place failed differently", inPlaceError ? inPlaceError->text : "no error");
    }
    if (!(inPlace == first)) fail("the read in place gave another channel");
    if (readError && isSyntaxFault(readError->text) && bytes != input)
        fail("a syntax fault changed the bytes");
    if (readError) {
        if (readError->text.empty()) fail("a failed read gave no error text");
        if (isSyntaxFault(readError->text)) {
            Channel kept = sentinel();
            const MaybeError again = readChannel(input, kept);
            if (!again || again->text != readError->text) fail("the same input failed differently");
            if (!(kept == sentinel())) fail("a syntax fault changed the target", readError->text);
        } else if (readError->text.rfind("json: cannot unmarshal ", 0) != 0) {
            fail("an error text of an unknown form", readError->text);
        }
        return 0;
    }

    if (!validUTF8(first.Name)) fail("the channel name is not valid UTF-8", first.Name);
    for (const Message& m : first.Messages) checkValue(m.Text.Value);

    const Result<std::string> written = writeChannel(first);
    if (!written.ok()) fail("writing an accepted channel failed", written.error->text);

    Channel second;
    const MaybeError rereadError = readChannel(written.value, second);
    if (rereadError) fail("the written channel does not read back", rereadError->text + "\n" + written.value);
    if (!(second == first)) fail("the channel read back differs", written.value);

    const Result<std::string> rewritten = writeChannel(second);
    if (!rewritten.ok()) fail("writing the channel read back failed", rewritten.error->text);
    if (rewritten.value != written.value) {
        fail("writing again gives other bytes", written.value + "\n----\n" + rewritten.value);
    }
    return 0;
}
