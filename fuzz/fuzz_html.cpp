// Fuzz target for the HTML page fill: generateHTMLContent against a plain reference.
//
// The reference makes the four passes the page is defined by, in this order: CURRENT_ANEK,
// TEMPLATE_TEXT, PREV_ANEK, NEXT_ANEK; each pass replaces every occurrence left to right,
// without overlaps, resuming behind each match, never scanning what it inserted.
//
// Input layout (FuzzedDataProvider): the template up to the first lone backslash (a doubled
// backslash stands for one), then the three numbers taken from the end of the input, then the
// rest as the message text.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "service.hpp"

namespace {

std::string replaceEvery(const std::string& text, const std::string& from, const std::string& to) {
    std::string out;
    size_t at = 0;
    for (;;) {
        const size_t hit = text.find(from, at);
        if (hit == std::string::npos) break;
        out.append(text, at, hit - at).append(to);
        at = hit + from.size();
    }
    out.append(text, at, std::string::npos);
    return out;
}

std::string referencePage(const std::string& htmlTemplate, int64_t id, const std::string& text,
                          int64_t prevID, int64_t nextID) {
    std::string page = replaceEvery(htmlTemplate, "CURRENT_ANEK", std::to_string(id));
    page = replaceEvery(page, "TEMPLATE_TEXT", text);
    page = replaceEvery(page, "PREV_ANEK", std::to_string(prevID));
    return replaceEvery(page, "NEXT_ANEK", std::to_string(nextID));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider provider(data, size);
    const std::string htmlTemplate = provider.ConsumeRandomLengthString(size);
    // Message numbers are at least 1 wherever a page is made.
    const int64_t id = provider.ConsumeIntegralInRange<int64_t>(1, INT64_MAX);
    const int64_t prevID = provider.ConsumeIntegralInRange<int64_t>(1, INT64_MAX);
    const int64_t nextID = provider.ConsumeIntegralInRange<int64_t>(1, INT64_MAX);
    const std::string text = provider.ConsumeRemainingBytesAsString();

    const std::string page = generateHTMLContent(htmlTemplate, id, text, prevID, nextID);
    const std::string expected = referencePage(htmlTemplate, id, text, prevID, nextID);
    if (page != expected) {
        std::fprintf(stderr,
                     "fuzz_html: the page differs from the reference\n--- template:\n%s\n--- text:\n%s\n"
                     "--- numbers: %lld %lld %lld\n--- page:\n%s\n--- expected:\n%s\n",
                     htmlTemplate.c_str(), text.c_str(), static_cast<long long>(id),
                     static_cast<long long>(prevID), static_cast<long long>(nextID), page.c_str(),
                     expected.c_str());
        std::abort();
    }
    return 0;
}
