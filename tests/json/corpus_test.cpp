// The public JSONTestSuite parsing corpus: which files are syntax faults, which are not, and that
// none of them crashes the reader. The corpus is kept in tests/data with its licence.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "channel_json.hpp"
#include "platform/json/writer.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path corpusDir = fs::path(TOVIX_SOURCE_DIR) / "tests" / "data" / "JSONTestSuite" / "test_parsing";

// Tells syntax faults from the reader's other faults by their text alone, so rewording those
// messages breaks the corpus tests. A mismatch such as "json: cannot unmarshal number ..." is not
// a syntax fault, and neither is success. rfind with position 0 matches only at the start of the
// text.
bool isSyntaxError(const MaybeError& fault) {
    return fault &&
           (fault->text.rfind("invalid character ", 0) == 0 || fault->text == "unexpected end of JSON input");
}

std::string readFile(const fs::path& path) {
    // Binary mode keeps the bytes as they are, with no newline translation; the corpus holds
    // broken encodings on purpose.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A strict check written out here, so that the reader's strings are judged independently of the
// reader's own code.
bool validUTF8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the length of the sequence. 0 marks bytes that cannot start one:
        // continuation bytes, C0 and C1, which could only begin overlong forms, and everything
        // above F4.
        size_t n = c < 0x80                 ? 1
                   : c >= 0xC2 && c <= 0xDF ? 2
                   : c >= 0xE0 && c <= 0xEF ? 3
                   : c >= 0xF0 && c <= 0xF4 ? 4
                                            : 0;
        // Also catches a sequence cut off by the end of the string, before the loop reads its
        // bytes.
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        // Four lead bytes restrict their second byte further: E0 and F0 to exclude overlong forms,
        // ED to exclude surrogates, F4 to stay within U+10FFFF. ED A0 80, for example, would be
        // U+D800 and is refused.
        const unsigned char d = static_cast<unsigned char>(n > 1 ? s[i + 1] : 0);
        if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F) || (c == 0xF0 && d < 0x90) ||
            (c == 0xF4 && d > 0x8F)) {
            return false;
        }
        i += n;
    }
    return true;
}

// Walks the value recursively, object keys included; numbers, booleans and null have no text to
// check.
bool allStringsValid(const json::Value& v) {
    if (const std::string* s = v.string()) return validUTF8(*s);
    if (const json::Array* list = v.array()) {
        return std::all_of(list->begin(), list->end(), allStringsValid);
    }
    if (const json::Object* object = v.object()) {
        return std::all_of(object->begin(), object->end(), [](const json::Member& m) {
            return validUTF8(m.key) && allStringsValid(m.value);
        });
    }
    return true;
}

struct CorpusFile {
    std::string name;
    std::string bytes;
};

std::vector<CorpusFile> corpus() {
    std::vector<CorpusFile> files;
    for (const auto& entry : fs::directory_iterator(corpusDir)) {
        if (entry.path().extension() != ".json") continue;
        files.push_back({entry.path().filename().string(), readFile(entry.path())});
    }
    // Directory order is unspecified; sorting by name keeps failures in the same order from run to
    // run.
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return files;
}

// The i_ files that are faults for this reader: a byte-order mark or UTF-16.
const std::set<std::string> rejectedImplementationDefined = {
    "i_string_UTF-16LE_with_BOM.json", "i_string_utf16BE_no_BOM.json", "i_string_utf16LE_no_BOM.json",
    "i_structure_UTF-8_BOM_empty_object.json"};

// The i_ files whose numbers lie beyond the double range: valid syntax, but a mismatch as a text.
const std::set<std::string> numbersBeyondRange = {
    "i_number_huge_exp.json", "i_number_neg_int_huge_exp.json", "i_number_pos_double_huge_exp.json",
    "i_number_real_neg_overflow.json", "i_number_real_pos_overflow.json"};

class Corpus : public testing::Test {
protected:
    // A fatal failure here skips the test body, where iterating over a missing directory would
    // throw instead.
    void SetUp() override { ASSERT_TRUE(fs::is_directory(corpusDir)) << corpusDir.string(); }
};

TEST_F(Corpus, SyntaxVerdictOfEveryFile) {
    size_t seen[3] = {0, 0, 0};
    for (const CorpusFile& file : corpus()) {
        Channel channel;
        const MaybeError fault = readChannel(file.bytes, channel);
        const std::string detail = file.name + ": " + (fault ? fault->text : "success");
        // The first letter of a corpus name is its verdict: y must be accepted, n refused, i is
        // left to the implementation. A y file may still be a mismatch for a Channel, so only the
        // absence of a syntax fault is asked of it.
        switch (file.name[0]) {
            case 'y':
                ++seen[0];
                EXPECT_FALSE(isSyntaxError(fault)) << detail;
                break;
            case 'n':
                ++seen[1];
                EXPECT_TRUE(isSyntaxError(fault)) << detail;
                break;
            case 'i':
                ++seen[2];
                EXPECT_EQ(isSyntaxError(fault), rejectedImplementationDefined.count(file.name) == 1)
                    << detail;
                break;
            default: break;
        }
    }
    // Lower bounds, so that an empty or incomplete corpus cannot pass by checking nothing.
    EXPECT_GT(seen[0], 90u);
    EXPECT_GT(seen[1], 180u);
    EXPECT_GT(seen[2], 30u);
}

// Every accepted file, taken as the text of a message: read, checked for valid UTF-8, written and
// read back unchanged.
TEST_F(Corpus, AcceptedFilesAsMessageTexts) {
    size_t checked = 0;
    for (const CorpusFile& file : corpus()) {
        if (file.name[0] == 'n' || rejectedImplementationDefined.count(file.name)) continue;
        Channel channel;
        // The file's bytes are spliced in as they are: a file holding [1] becomes the value of
        // "text" in the only message.
        const MaybeError fault =
            readChannel(R"({"messages":[{"id":1,"text":)" + file.bytes + "\n}]}", channel);
        if (numbersBeyondRange.count(file.name)) {
            ASSERT_TRUE(fault) << file.name;
            EXPECT_EQ(fault->text.rfind("json: cannot unmarshal number ", 0), 0u)
                << file.name << ": " << fault->text;
            EXPECT_NE(fault->text.find(" into value of type float64"), std::string::npos) << fault->text;
            // Such a file yields no channel to write back, so it is not counted as checked.
            continue;
        }
        ASSERT_FALSE(fault) << file.name << ": " << fault->text;
        ASSERT_EQ(channel.Messages.size(), 1u) << file.name;
        // Accepted i_ files include strings with broken UTF-8, so the reader has to have turned
        // them into valid text by this point.
        EXPECT_TRUE(allStringsValid(channel.Messages[0].Text.Value)) << file.name;
        Result<std::string> written = writeChannel(channel);
        ASSERT_TRUE(written.ok()) << file.name;
        Channel back;
        ASSERT_FALSE(readChannel(written.value, back)) << file.name;
        // Compares the whole channel, so a value that changes on the way out or back in is caught
        // even when both reads succeed.
        EXPECT_EQ(back, channel) << file.name;
        ++checked;
    }
    EXPECT_GT(checked, 100u);
}

}  // namespace
