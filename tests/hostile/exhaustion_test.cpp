// Inputs that need more memory than the process may have: an export whose indented form would
// take gigabytes, a content file whose decoded form does not fit. With a low limit on the address
// space, the conversion and the load end with their failure line and status 1, not by an
// uncaught std::bad_alloc, and leave the files as they were.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "hostile/hostile.hpp"
#include "support/run.hpp"
#include "support/server.hpp"

namespace {

const std::string smallExport =
    R"({"name":"N","id":7,"messages":[{"id":1,"text":"a"},{"id":2,"text":["b","c"]}]})";
const std::string oldContent = R"({"name":"old","id":1,"messages":[]})";

// A channel whose first message is "a" and whose `lists` further texts are lists nested `depth`
// deep, holding nothing: some 20 kilobytes each, but written indented each one takes
// depth * depth * 2 bytes (some 200 MB at 10,000), and decoded some hundreds of kilobytes.
std::string nestedLists(int lists, int depth) {
    const std::string list =
        std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
    std::string json = R"({"name":"N","id":7,"messages":[{"id":1,"text":"a"})";
    for (int i = 0; i < lists; ++i) json += R"(,{"id":)" + std::to_string(i + 2) + R"(,"text":)" + list + "}";
    return json + "]}";
}

// The deepest nesting the JSON reader takes, less the channel object, its message list and the
// message object around a text.
constexpr int deepest = 10000 - 3;

using hostile::entriesOf;
using hostile::fileText;

RunResult runLimited(std::vector<std::string> args, std::optional<rlim_t> addressSpace) {
    RunOptions options;
    if (addressSpace) options.limits.push_back({RLIMIT_AS, *addressSpace});
    return runTovix(std::move(args), options);
}

constexpr rlim_t MiB = rlim_t{1} << 20;

}  // namespace

// The export of 50 lists nested all but 10,000 deep (a megabyte) would be some 10 GB indented. A
// content file of two names, which is written in place, is not touched either.
TEST(Exhaustion, ConversionOutOfMemoryIsAnEncodingFailure) {
    if (sanitized()) GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
    TempDir dir;
    const std::string content = dir.write("content.json", oldContent);
    struct Case {
        const char* name;
        std::string exportJSON;
        std::optional<rlim_t> addressSpace;
        std::string line;         // what the conversion prints; empty: the success line
        bool secondName = false;  // the content file has a second hard link
    };
    const std::vector<Case> cases = {
        {"a small export within the limit", smallExport, 512 * MiB, ""},
        {"50 lists nested 10,000 deep within 512 MiB", nestedLists(50, deepest), 512 * MiB,
         "Ошибка форматирования JSON: out of memory\n"},
        {"the same within 128 MiB", nestedLists(50, deepest), 128 * MiB,
         "Ошибка форматирования JSON: out of memory\n"},
        {"the same into a file of two names", nestedLists(50, deepest), 128 * MiB,
         "Ошибка форматирования JSON: out of memory\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(content, std::ios::trunc) << oldContent;
        const std::string second = dir.file("second.json");
        if (c.secondName) {
            ASSERT_EQ(::link(content.c_str(), second.c_str()), 0);
        }
        const std::string exportPath = dir.write("export.json", c.exportJSON);
        const RunResult run = runLimited({"-j", exportPath, "-c", content}, c.addressSpace);
        EXPECT_EQ(run.signal, 0) << run.err;
        if (c.line.empty()) {
            EXPECT_EQ(run.out, "JSON файл успешно записан по пути " + content + "\n");
            EXPECT_EQ(run.status, 0);
            EXPECT_NE(fileText(content), oldContent);
        } else {
            EXPECT_EQ(run.out, c.line);
            EXPECT_EQ(run.err, "");
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(fileText(content), oldContent) << "the content file was touched";
        }
        std::set<std::string> names{"content.json", "export.json"};
        if (c.secondName) names.insert("second.json");
        EXPECT_EQ(entriesOf(dir.path()), names) << "a file was left behind";
        if (c.secondName) ::unlink(second.c_str());
    }
}

// 200 such lists take some 100 MB decoded: more than a process of 48 MiB has, while a small
// content file loads within that (the start then stops at the missing template).
TEST(Exhaustion, LoadOutOfMemoryIsAReadFailure) {
    if (sanitized()) GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
    TempDir dir;
    const std::string small = dir.write("small.json", smallExport);
    const std::string nested = dir.write("nested.json", nestedLists(200, deepest));
    const std::string missingTemplate = dir.file("missing.html");
    const std::string templateLine =
        "Ошибка чтения HTML: open " + missingTemplate + ": no such file or directory\n";
    struct Case {
        const char* name;
        std::string content;
        std::optional<rlim_t> addressSpace;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"a small content file within 48 MiB", small, 48 * MiB, templateLine},
        {"the nested lists without a limit", nested, std::nullopt, templateLine},
        {"the nested lists within 48 MiB", nested, 48 * MiB, "Ошибка чтения JSON: out of memory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult run = runLimited({"-p", "0", "-c", c.content, "-h", missingTemplate}, c.addressSpace);
        EXPECT_EQ(run.signal, 0) << run.err;
        EXPECT_EQ(run.out, c.line);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.status, 1);
    }
}
