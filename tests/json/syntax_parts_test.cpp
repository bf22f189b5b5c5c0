// The syntax pass in parts against the serial one: the same error text, the same root lists and
// marks, the same UTF-8 verdict, for every input. Small parts (cut at every few line ends) put
// the parts' borders everywhere a line end can be: the JSONTestSuite and fuzz corpora as they
// are and with line ends added, large documents of the content file's shape, deep nesting at
// the depth limit, and faults at many places.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/json/syntax.hpp"
#include "platform/json/utf8.hpp"

namespace {

namespace fs = std::filesystem;

struct Outcome {
    std::string error;  // "" on success
    std::vector<std::pair<size_t, std::vector<size_t>>> rootLists;
    bool validUTF8 = false;

    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    out << (o.error.empty() ? "success" : o.error) << ", utf8 " << o.validUTF8 << ", lists";
    for (const auto& [length, marks] : o.rootLists) {
        out << " [" << length << ":";
        for (const size_t mark : marks) out << " " << mark;
        out << "]";
    }
    return out;
}

Outcome outcome(const MaybeError& fault, const json::SyntaxFacts& facts, bool validUTF8) {
    Outcome o;
    if (fault) {
        o.error = fault->text;
        return o;
    }
    for (const json::RootList& list : facts.rootLists) o.rootLists.emplace_back(list.length, list.marks);
    o.validUTF8 = validUTF8;
    return o;
}

Outcome serial(const std::string& bytes) {
    json::SyntaxFacts facts;
    const MaybeError fault = json::checkSyntax(bytes, &facts);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    return outcome(fault, facts, json::utf8::isValid(p, p + bytes.size()));
}

struct PartsRun {
    Outcome result;
    size_t parts = 0;
    size_t joined = 0;
};

PartsRun inParts(const std::string& bytes, size_t mostParts, size_t leastPartBytes = 1) {
    PartsRun run;
    json::SyntaxFacts facts;
    bool validUTF8 = false;
    const MaybeError fault = json::checkSyntaxInParts(bytes, &facts, validUTF8,
                                                      {.mostParts = mostParts,
                                                       .leastPartBytes = leastPartBytes,
                                                       .parts = &run.parts,
                                                       .joined = &run.joined});
    run.result = outcome(fault, facts, validUTF8);
    return run;
}

// Both ways agree on `bytes` for several part counts; the number of parts joined without a
// second look, summed over the counts.
size_t expectSameBothWays(const std::string& bytes, const std::string& name) {
    const Outcome expected = serial(bytes);
    size_t joined = 0;
    for (const size_t parts : {2, 3, 7, 32}) {
        const PartsRun run = inParts(bytes, parts);
        EXPECT_EQ(run.result, expected) << name << " in " << parts << " parts";
        joined += run.joined;
    }
    return joined;
}

std::vector<std::pair<std::string, std::string>> filesIn(const fs::path& dir) {
    std::vector<std::pair<std::string, std::string>> files;
    if (!fs::is_directory(dir)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        files.emplace_back(entry.path().string(), std::string(std::istreambuf_iterator<char>(in), {}));
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The ways line ends are added to a file: after each byte of punctuation, for every blank, and
// after every byte. Inside strings they are faults, which both ways must report alike.
std::vector<std::string> withLineEnds(const std::string& bytes) {
    std::string afterPunctuation, forBlanks, afterEvery;
    for (const char c : bytes) {
        afterPunctuation += c;
        if (std::string_view("{}[],:\"").find(c) != std::string_view::npos) afterPunctuation += '\n';
        forBlanks += c == ' ' ? '\n' : c;
        afterEvery += c;
        afterEvery += '\n';
    }
    return {bytes, afterPunctuation, forBlanks, afterEvery};
}

void replayCorpus(const fs::path& dir, size_t least) {
    const auto files = filesIn(dir);
    if (files.size() < least) GTEST_SKIP() << "corpus not found at " << dir.string();
    for (const auto& [name, bytes] : files) {
        int variant = 0;
        for (const std::string& input : withLineEnds(bytes)) {
            expectSameBothWays(input, name + " variant " + std::to_string(variant++));
        }
    }
}

TEST(SyntaxInParts, JSONTestSuiteCorpus) {
    replayCorpus(fs::path(TOVIX_SOURCE_DIR) / "tests" / "data" / "JSONTestSuite" / "test_parsing", 300);
}

TEST(SyntaxInParts, FuzzCorpus) { replayCorpus(fs::path(TOVIX_SOURCE_DIR) / "fuzz" / "corpus" / "json", 10); }

// A content file's shape, indented as the writer does: `count` messages, marks every 4096.
std::string contentDocument(size_t count, const std::string& extraMembers = "") {
    std::string out = "{\n  \"name\": \"канал\",\n  \"id\": 1,\n  \"messages\": [\n";
    for (size_t i = 1; i <= count; ++i) {
        out += "    {\n      \"id\": " + std::to_string(i) + ",\n      \"text\": ";
        if (i % 3 == 0) {
            out +=
                "[\n        \"часть\",\n        {\n          \"type\": \"bold\",\n          \"text\": \"x\"\n"
                "        }\n      ]";
        } else {
            out += "\"анек " + std::to_string(i) + ", with \\\"quotes\\\" and \\\\ [brackets] {braces}:\"";
        }
        out += i < count ? "\n    },\n" : "\n    }\n";
    }
    out += "  ]" + extraMembers + "\n}";
    return out;
}

// Large documents are joined part by part, with the marks of the serial pass; a second root
// list, and empty containers at the borders, are placed alike.
TEST(SyntaxInParts, ContentFilesAreJoinedWithTheirMarks) {
    const std::vector<std::pair<std::string, std::string>> documents = {
        {"10,000 messages", contentDocument(10000)},
        {"a second root list",
         contentDocument(9000, ",\n  \"more\": [\n    1,\n    [\n    ],\n    {\n    }\n  ]")},
        {"empty lists", "{\n\"a\": [\n],\n\"b\": [\n[\n]\n,\n{\n}\n],\n\"c\": {\n}\n}\n"},
    };
    for (const auto& [name, bytes] : documents) {
        const Outcome expected = serial(bytes);
        ASSERT_TRUE(expected.error.empty()) << name << ": " << expected.error;
        for (const size_t parts : {2, 5, 16, 64}) {
            const PartsRun run = inParts(bytes, parts);
            EXPECT_EQ(run.result, expected) << name << " in " << parts << " parts";
            // Well-formed text in the writer's layout needs no second look at any part.
            EXPECT_EQ(run.joined + 1, run.parts) << name << " in " << parts << " parts";
        }
    }
    EXPECT_GE(serial(contentDocument(10000)).rootLists.at(0).second.size(), 3u);
}

// A fault anywhere gives the serial pass's error: each of many positions of the document gets a
// byte that breaks it in another way.
TEST(SyntaxInParts, FaultsAtManyPlaces) {
    const std::string document = contentDocument(300);
    const char breakers[] = {'}', ']', ',', ':', '"', 'x', '\x01', '\xff', '[', '{', '\\', '0'};
    size_t k = 0;
    for (size_t at = 0; at < document.size(); at += 97, ++k) {
        std::string broken = document;
        broken[at] = breakers[k % sizeof breakers];
        expectSameBothWays(broken, "byte " + std::to_string(at) + " changed");
        expectSameBothWays(document.substr(0, at), "cut at " + std::to_string(at));
    }
}

// Nesting at the depth limit with a line end after every bracket: the limit counts the true
// depth, wherever the parts begin.
TEST(SyntaxInParts, DepthLimitAcrossParts) {
    for (const size_t depth : {json::maxDepth - 1, json::maxDepth, json::maxDepth + 1}) {
        for (const bool object : {false, true}) {
            std::string bytes;
            for (size_t d = 0; d < depth; ++d) bytes += object && d % 2 == 1 ? "{\n\"k\":\n" : "[\n";
            bytes += "1\n";
            for (size_t d = depth; d-- > 0;) bytes += object && d % 2 == 1 ? "}\n" : "]\n";
            const Outcome expected = serial(bytes);
            for (const size_t parts : {3, 16}) {
                EXPECT_EQ(inParts(bytes, parts).result, expected)
                    << "depth " << depth << (object ? " through objects" : "") << " in " << parts << " parts";
            }
        }
    }
}

// A document without line ends is cut between the objects of its lists, and joined like one
// with them; where "},{" stands inside strings, the parts cut there are checked again serially.
TEST(SyntaxInParts, DocumentsWithoutLineEnds) {
    // Each line end goes with the indentation behind it.
    std::string minified;
    bool indenting = false;
    for (const char c : contentDocument(2000)) {
        indenting = c == '\n' || (indenting && c == ' ');
        if (!indenting) minified += c;
    }
    for (const size_t parts : {3, 16}) {
        const PartsRun run = inParts(minified, parts);
        EXPECT_EQ(run.result, serial(minified)) << parts << " parts";
        EXPECT_GT(run.parts, 1u) << parts << " parts";
        EXPECT_EQ(run.joined + 1, run.parts) << parts << " parts";
    }
    std::string tricky = "{\"messages\":[";
    for (int i = 0; i < 3000; ++i) {
        tricky += i % 2 ? "{\"text\":\"a},{b\"}," : "{\"id\":1,\"text\":[\"},{\",{\"x\":\"},{\\\"\"}]},";
    }
    tricky += "{}]}";
    for (const std::string& input : {tricky, tricky.substr(0, tricky.size() / 2), tricky + "x"}) {
        expectSameBothWays(input, "\"},{\" inside strings, " + std::to_string(input.size()) + " bytes");
    }
    std::string noCut = "[" + std::string(5000, ' ') + "1]";
    EXPECT_EQ(inParts(noCut, 8).parts, 1u);
}

}  // namespace
