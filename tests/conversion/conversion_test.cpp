// parseJSON: renumbering, list joining, dropping empty texts, the written bytes, the outcome
// line; in process for the cases, through the binary for the exit status.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "conversion.hpp"
#include "options.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace {

// The example export: six messages numbered 10 to 15, with an unknown key at each level.
const char* const exampleExport = R"({
  "name": "N", "id": 7, "type": "public_channel",
  "messages": [
    {"id": 10, "type": "message", "text": "a"},
    {"id": 11, "text": ""},
    {"id": 12, "text": ["b", {"type": "bold", "text": "c"}, "d"]},
    {"id": 13, "text": []},
    {"id": 14, "text": null},
    {"id": 15, "date": "2020-01-01", "text": "e"}
  ]
})";

// What exampleExport becomes: 10, 12 and 15 have words and are numbered 1, 2 and 3, 11 is dropped
// for its empty text, and 13 and 14 keep both their number and their text. The unknown keys are
// gone, and no line feed follows the last brace.
const char* const exampleContent = R"({
  "name": "N",
  "id": 7,
  "messages": [
    {
      "id": 1,
      "text": "a"
    },
    {
      "id": 2,
      "text": "bcd"
    },
    {
      "id": 13,
      "text": []
    },
    {
      "id": 14,
      "text": null
    },
    {
      "id": 3,
      "text": "e"
    }
  ]
})";

// Reads the file unchanged to its end. A file that cannot be opened gives an empty string, not a
// failure.
std::string bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the file or replaces its whole content; the stream closes at the end of the statement,
// so the bytes are there for the next reader. It creates no directories.
void put(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Gives each test a directory of its own with the paths of an export and a content file in it;
// neither file exists until a test writes it. The conversion is run by convert(), which goes
// through the process-wide option values, or as a separate program by runTovix().
class Conversion : public ::testing::Test {
protected:
    struct Outcome {
        bool ok = false;
        std::string out;
    };

    // Runs the conversion in this process with the given option values.
    static Outcome convert(const std::string& from, const std::string& to) {
        // parseJSON takes no arguments and finds both paths in these option values, so they have
        // to be set before the call. They keep their values afterwards.
        jsonParse = from;
        content = to;
        // Only one capture of standard output can be open at a time, so each one started here has
        // to be ended by the matching call below before convert() runs again.
        testing::internal::CaptureStdout();
        const bool ok = parseJSON();
        return {ok, testing::internal::GetCapturedStdout()};
    }

    // Fits only conversions that write to contentPath, since the line repeats the path as it was
    // given.
    std::string successLine() const { return "JSON файл успешно записан по пути " + contentPath + "\n"; }

    // Has to stay declared before the paths: members are initialised in the order of their
    // declaration, and `dir` is read from it.
    TempDir scratch;
    std::string dir = scratch.path(), exportPath = dir + "/export.json", contentPath = dir + "/content.json";
};

TEST_F(Conversion, WritesTheRenumberedChannel) {
    struct Case {
        const char* name;
        std::string exported;
        std::string written;
    };
    // A blank is put only between two plain strings with no formatted words between them. "hello "
    // and "world" therefore give two blanks, and "  " with " " gives 2 + 1 + 1 = 4. In the second
    // message "x", the run "z" and "w" join to "xzw", while the object without a text between "w"
    // and "u" is skipped and the blank stays: "xzw u". A run with an empty text is skipped in the
    // same way, so "a" and "b" around it become "a b".
    const std::vector<Case> cases = {
        {"six messages: numbered from 1, list joined, empty string dropped, others kept", exampleExport,
         exampleContent},
        {"parts are joined with one blank and not trimmed; formatted runs join directly; empty, "
         "non-string parts and objects without a string text skipped",
         R"({"name": "Ünï <&>", "id": -3, "messages": [
              {"id": 5, "text": ["hello ", "world"]},
              {"id": 6, "text": ["x", "", 1, true, null, ["y"], {"text": "z"}, "w", {"href": "v"}, "u"]},
              {"id": 7, "text": ["only\nline"]},
              {"id": 8, "text": ["  ", " "]}]})",
         "{\n  \"name\": \"Ünï \\u003c\\u0026\\u003e\",\n  \"id\": -3,\n  \"messages\": [\n"
         "    {\n      \"id\": 1,\n      \"text\": \"hello  world\"\n    },\n"
         "    {\n      \"id\": 2,\n      \"text\": \"xzw u\"\n    },\n"
         "    {\n      \"id\": 3,\n      \"text\": \"only\\nline\"\n    },\n"
         "    {\n      \"id\": 4,\n      \"text\": \"    \"\n    }\n  ]\n}"},
        {"the words of formatted runs, whatever their type, join their neighbours directly",
         R"({"name": "R", "id": 2, "messages": [
              {"id": 1, "text": ["Часть один, ", {"type": "bold", "text": "жирная"}, " часть два"]},
              {"id": 2, "text": [{"type": "link", "text": "https://x.example/?a=1&b=<2>"}, " и ",
                                 {"type": "mention", "text": "@кто-то"}, {"type": "code", "text": "x\ty"}]},
              {"id": 3, "text": ["a", {"type": "italic", "text": ""}, "b", {"text": 1}, "c",
                                 {"type": "bold", "Text": "not words"}, "d"]},
              {"id": 4, "text": [{"text": "first", "text": "later wins"}, {"text": "gone", "text": null}]},
              {"id": 5, "text": [{"type": "bold", "text": "alone"}]}]})",
         "{\n  \"name\": \"R\",\n  \"id\": 2,\n  \"messages\": [\n"
         "    {\n      \"id\": 1,\n      \"text\": \"Часть один, жирная часть два\"\n    },\n"
         "    {\n      \"id\": 2,\n      \"text\": \"https://x.example/?a=1\\u0026b=\\u003c2\\u003e и "
         "@кто-тоx\\ty\"\n    },\n"
         "    {\n      \"id\": 3,\n      \"text\": \"a b c d\"\n    },\n"
         "    {\n      \"id\": 4,\n      \"text\": \"later wins\"\n    },\n"
         "    {\n      \"id\": 5,\n      \"text\": \"alone\"\n    }\n  ]\n}"},
        {"a list with only skipped parts stays as it was, with its export number",
         R"({"name": "C", "id": 1, "messages": [
              {"id": 42, "text": ["", 5, {"type": "link", "href": "x"}, {"text": ""}, {"text": 7},
                                  [{"text": "nested"}], false, null]},
              {"id": 43, "text": "next"}]})",
         R"({
  "name": "C",
  "id": 1,
  "messages": [
    {
      "id": 42,
      "text": [
        "",
        5,
        {
          "href": "x",
          "type": "link"
        },
        {
          "text": ""
        },
        {
          "text": 7
        },
        [
          {
            "text": "nested"
          }
        ],
        false,
        null
      ]
    },
    {
      "id": 1,
      "text": "next"
    }
  ]
})"},
        {"blanks only is not empty; other texts and missing numbers are kept as they were",
         R"({"name": "", "id": 0, "messages": [
              {"id": 9, "text": 5.0}, {"text": "   "}, {"id": 8, "text": {"b": 1, "a": true}},
              {"id": -2}, {"id": 3, "text": true}]})",
         R"({
  "name": "",
  "id": 0,
  "messages": [
    {
      "id": 9,
      "text": 5
    },
    {
      "id": 1,
      "text": "   "
    },
    {
      "id": 8,
      "text": {
        "a": true,
        "b": 1
      }
    },
    {
      "id": -2,
      "text": null
    },
    {
      "id": 3,
      "text": true
    }
  ]
})"},
        {"no messages, name or id", R"({"other": [1, 2]})",
         "{\n  \"name\": \"\",\n  \"id\": 0,\n  \"messages\": []\n}"},
        {"messages null", R"({"name": "X", "id": 2, "messages": null})",
         "{\n  \"name\": \"X\",\n  \"id\": 2,\n  \"messages\": []\n}"},
        {"every text empty", R"({"name": "X", "id": 2, "messages": [{"id": 1, "text": ""}, {"text": ""}]})",
         "{\n  \"name\": \"X\",\n  \"id\": 2,\n  \"messages\": []\n}"},
        {"a document that is only null", "null", "{\n  \"name\": \"\",\n  \"id\": 0,\n  \"messages\": []\n}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put(exportPath, c.exported);
        // Longer than the shortest results, so bytes of the old file left behind the new document
        // would show in the comparison.
        put(contentPath, "an older content file that is longer than some of the new ones ............");
        Outcome outcome = convert(exportPath, contentPath);
        EXPECT_TRUE(outcome.ok);
        EXPECT_EQ(outcome.out, successLine());
        const std::string written = bytesOf(contentPath);
        EXPECT_EQ(written, c.written);

        // Converting what was written gives the same file again.
        put(exportPath, written);
        // The second pass has to be stable: in the example the numbers 1, 2, 13, 14, 3 come out
        // the same, because the three string texts are counted 1, 2, 3 again and the other two are
        // left alone.
        outcome = convert(exportPath, contentPath);
        EXPECT_TRUE(outcome.ok);
        EXPECT_EQ(bytesOf(contentPath), written);
    }
}

// An export large enough to be converted in runs: what it writes, and where a run finds what
// that way does not take, the other ways' outcome with nothing of the attempt left behind.
TEST_F(Conversion, LargeExportsAsTheOtherWaysHaveThem) {
    std::string large = "{\n \"name\": \"Large\",\n \"id\": 5,\n \"messages\": [";
    // Each message takes about 180 bytes, which makes well over 12 million in all. Every text is a
    // plain part followed by a formatted run, so each message has to be joined and renumbered.
    for (int i = 0; i < 70000; ++i) {
        large += std::string(i ? "," : "") + "\n  {\n   \"id\": " + std::to_string(i) +
                 ",\n   \"type\": \"message\",\n   \"text\": [\"part \", {\"type\": \"bold\", \"text\": \"" +
                 std::string(60, 'w') + "\"}],\n   \"text_entities\": []\n  }";
    }
    large += "\n ]\n}\n";
    // Guards the purpose of the test: a document too small to be cut into runs would pass every
    // case without trying them.
    ASSERT_GT(large.size(), size_t{9} << 20);
    // Changes a copy at the last place where `what` occurs, so that the runs before it have met
    // nothing unusual. `what` has to occur in the document, since replace() throws when given the
    // position of a failed search.
    auto replacedLate = [&large](const std::string& what, const std::string& with) {
        std::string s = large;
        const size_t at = s.rfind(what);
        return s.replace(at, what.size(), with);
    };
    struct Case {
        const char* name;
        std::string exported;
    };
    // The first two can be converted and the other three end in a decoding fault. Cutting off four
    // bytes takes away the closing bracket and brace with their line feeds, so the document ends
    // inside the list.
    const std::vector<Case> cases = {
        {"taken in runs", large},
        {"a key in capitals far in, taken by the general way",
         replacedLate("\"type\": \"bold\"", "\"TEXT\": \"bold\"")},
        {"a message number that is a string far in", replacedLate("\"id\": 69990,", "\"id\": \"69990\",")},
        {"a syntax fault far in", replacedLate("\"text_entities\": []", "\"text_entities\": [,]")},
        {"cut short", large.substr(0, large.size() - 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The reference for all three targets, made in memory from the same bytes without touching
        // a file.
        const ConvertedExport general = convertThroughChannel(c.exported, {});
        put(exportPath, c.exported);
        // The export's fault is told before the file's.
        const std::string missing = dir + "/missing/content.json";
        // A regular file, a device, and a path whose directory does not exist.
        for (const std::string& target : {contentPath, std::string("/dev/null"), missing}) {
            SCOPED_TRACE(target);
            // Put back for each target, because the one before may have replaced it.
            put(contentPath, "old content");
            const Outcome outcome = convert(exportPath, target);
            // The write fault is expected only when the export itself is good. With a bad export
            // the missing target goes on to the switch, where the decoding fault has to be the one
            // reported.
            if (target == missing && general.fault == ConvertedExport::Fault::none) {
                EXPECT_FALSE(outcome.ok);
                EXPECT_EQ(outcome.out, "Ошибка записи JSON файла " + missing + ": open " + missing +
                                           ": no such file or directory\n");
                continue;
            }
            switch (general.fault) {
                case ConvertedExport::Fault::none:
                    EXPECT_TRUE(outcome.ok);
                    EXPECT_EQ(outcome.out, "JSON файл успешно записан по пути " + target + "\n");
                    // What went to /dev/null cannot be read back, so only the regular file is
                    // compared.
                    if (target == contentPath) {
                        // Compared as a plain truth value, because EXPECT_EQ would print megabytes
                        // on a difference. The general way's document is taken from its first
                        // piece.
                        EXPECT_TRUE(bytesOf(contentPath) == general.pieces[0]) << "the content differs";
                    }
                    break;
                case ConvertedExport::Fault::decoding:
                    EXPECT_FALSE(outcome.ok);
                    EXPECT_EQ(outcome.out, "Ошибка парсинга JSON: " + general.faultText + "\n");
                    // A fault found late in the export must not have cost the old content, even
                    // though earlier runs had already been converted.
                    EXPECT_EQ(bytesOf(contentPath), "old content");
                    break;
                // No case here leads to an encoding fault, so meeting one is itself a failure.
                case ConvertedExport::Fault::encoding: ADD_FAILURE() << general.faultText; break;
            }
            std::vector<std::string> names;
            // Lists the directory to catch a temporary file left by an abandoned attempt.
            for (const auto& entry : std::filesystem::directory_iterator(dir)) {
                names.push_back(entry.path().filename().string());
            }
            // The directory is listed in no particular order, so the names are sorted before they
            // are compared.
            std::sort(names.begin(), names.end());
            EXPECT_EQ(names, (std::vector<std::string>{"content.json", "export.json"}));
        }
    }
}

TEST_F(Conversion, KeepsTheContentFileMode) {
    put(exportPath, exampleExport);
    put(contentPath, "old");
    // Narrower than the mode a new file usually gets, so a content file replaced by a fresh one
    // without taking over the mode would show.
    ASSERT_EQ(::chmod(contentPath.c_str(), 0600), 0);
    EXPECT_TRUE(convert(exportPath, contentPath).ok);
    struct stat info {};
    ASSERT_EQ(::stat(contentPath.c_str(), &info), 0);
    // The mask drops the file type and keeps the permission bits together with set-user-ID,
    // set-group-ID and sticky.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // Shows that the file was really rewritten, so the mode was not kept merely by leaving it
    // alone.
    EXPECT_EQ(bytesOf(contentPath), exampleContent);
}

TEST_F(Conversion, FailuresPrintOneLineAndLeaveTheContentFile) {
    // Serves one case as the export and another as the content path, and has to be empty after
    // each.
    std::filesystem::create_directory(dir + "/sub");
    struct Case {
        const char* name;
        std::string exported;  // empty: no export file is written
        std::string from, to;
        std::string line;  // the whole line, or its start when `prefixOnly`
        bool prefixOnly = false;
    };
    const std::string missingDir = dir + "/missing/content.json";
    // The cases cover decoding, reading and writing. In the read and write lines the path appears
    // twice, once from the conversion's own words and once from the system fault behind them. The
    // number 1.0 is refused although its value is whole, because it is written with a fraction.
    const std::vector<Case> cases = {
        {"export is a list", "[]", exportPath, contentPath,
         "Ошибка парсинга JSON: json: cannot unmarshal array into value of type Channel\n"},
        {"message numbers are strings", R"({"messages": [{"id": "1", "text": "a"}]})", exportPath,
         contentPath, "Ошибка парсинга JSON: json: cannot unmarshal string into field Message.messages.id",
         true},
        {"a number with a fraction", R"({"messages": [{"id": 1.0, "text": "a"}]})", exportPath, contentPath,
         "Ошибка парсинга JSON: json: cannot unmarshal number", true},
        {"broken syntax", R"({"name": "N", "messages": [)", exportPath, contentPath,
         "Ошибка парсинга JSON: unexpected end of JSON input\n"},
        {"missing export", "", dir + "/absent.json", contentPath,
         "Ошибка чтения " + dir + "/absent.json: open " + dir + "/absent.json: no such file or directory\n"},
        {"export is a directory", "", dir + "/sub", contentPath,
         "Ошибка чтения " + dir + "/sub: read " + dir + "/sub: is a directory\n"},
        {"content in a missing directory", exampleExport, exportPath, missingDir,
         "Ошибка записи JSON файла " + missingDir + ": open " + missingDir + ": no such file or directory\n"},
        {"content path is a directory", exampleExport, exportPath, dir + "/sub",
         "Ошибка записи JSON файла " + dir + "/sub: open " + dir + "/sub: is a directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases without an export name another path as their source, so an export left from the
        // case before is not read.
        if (!c.exported.empty()) put(exportPath, c.exported);
        put(contentPath, "old content");
        const Outcome outcome = convert(c.from, c.to);
        EXPECT_FALSE(outcome.ok);
        if (c.prefixOnly) {
            // Searching backwards from position 0 can match only at the very start, so this tests
            // the prefix.
            EXPECT_EQ(outcome.out.rfind(c.line, 0), 0u) << outcome.out;
            // The first line feed has to be the last character, which rules out a second line.
            EXPECT_EQ(outcome.out.find('\n'), outcome.out.size() - 1) << "not one line: " << outcome.out;
        } else {
            EXPECT_EQ(outcome.out, c.line);
        }
        EXPECT_EQ(bytesOf(contentPath), "old content");
        // A failed write must neither create the missing directory nor, as the next check shows,
        // leave a temporary file in the existing one.
        EXPECT_FALSE(std::filesystem::exists(dir + "/missing"));
        EXPECT_TRUE(std::filesystem::is_empty(dir + "/sub"));
    }
}

// The real program: the line, the exit status, nothing on standard error, relative paths
// reported as given.
TEST_F(Conversion, ThroughTheProgram) {
    put(exportPath, exampleExport);
    // `dir` is the working directory of the program, so the bare file names lead to the files
    // written here while the output repeats them as given.
    RunResult run = runTovix({"-j", "export.json", "-c", "content.json"}, dir);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "JSON файл успешно записан по пути content.json\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(bytesOf(contentPath), exampleContent);

    // The long option names have to do the same as -j and -c.
    run = runTovix({"--json-parse", "absent.json", "--content", "content.json"}, dir);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Ошибка чтения absent.json: open absent.json: no such file or directory\n");
    EXPECT_EQ(run.err, "");

    put(exportPath, "[1, 2]");
    run = runTovix({"-j", exportPath, "-c", contentPath}, dir);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Ошибка парсинга JSON: json: cannot unmarshal array into value of type Channel\n");
    // Still the document of the first run: neither failure since then has touched it.
    EXPECT_EQ(bytesOf(contentPath), exampleContent);

    put(exportPath, exampleExport);
    run = runTovix({"-j", "export.json", "-c", "out/content.json"}, dir);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(
        run.out,
        "Ошибка записи JSON файла out/content.json: open out/content.json: no such file or directory\n");
    // The directory of the content path is not created for it.
    EXPECT_FALSE(std::filesystem::exists(dir + "/out"));

    // A content path that is no regular file is written directly: the document, then the line.
    for (const char* device : {"/dev/stdout", "/dev/stderr"}) {
        SCOPED_TRACE(device);
        run = runTovix({"-j", "export.json", "-c", device}, dir);
        const std::string line = std::string("JSON файл успешно записан по пути ") + device + "\n";
        EXPECT_EQ(run.status, 0);
        // One side is made a std::string because comparing two char pointers would compare
        // addresses. On /dev/stdout the document comes first, and since it ends without a line
        // feed, the outcome line follows directly after its closing brace.
        EXPECT_EQ(run.out, device == std::string("/dev/stdout") ? exampleContent + line : line);
        // On /dev/stderr the two are apart: the document alone on standard error, the line alone
        // on standard output.
        EXPECT_EQ(run.err, device == std::string("/dev/stderr") ? exampleContent : "");
    }

    // Nothing but the export and the content file was left in the directory.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"content.json", "export.json"}));
}

}  // namespace
