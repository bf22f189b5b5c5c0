// The option parser in-process: the values it stores for valid command lines, and the outcome
// it reports for help requests and failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.hpp"

namespace {

// The initialisers repeat the program's defaults, so a test case needs to name only the values its
// command line changes.
struct Values {
    bool showVersion = false;
    int64_t port = 9999;
    std::string content = "/etc/tovix/content.json";
    std::string html = "/etc/tovix/template.html";
    std::string jsonParse;
};

// parseOptions stores into variables shared by the whole program, so without this reset a value
// from one case would still be there in the next.
void resetOptions() {
    const Values defaults;
    showVersion = defaults.showVersion;
    port = defaults.port;
    content = defaults.content;
    html = defaults.html;
    jsonParse = defaults.jsonParse;
}

// The arguments are taken by value because argv needs pointers to writable characters, and this
// copy owns them until the parser returns.
ParseOutcome parse(std::vector<std::string> args) {
    resetOptions();
    // The program's name goes in before the pointers are collected: inserting moves the strings,
    // and pointers taken earlier could be left dangling.
    args.insert(args.begin(), "tovix");
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    // As in main, argv ends with a null pointer that is not part of the count.
    argv.push_back(nullptr);
    return parseOptions(static_cast<int>(args.size()), argv.data());
}

// The brackets make empty arguments and spaces visible in a failure message: -c with an empty
// value shows as [-c] [].
std::string describe(const std::vector<std::string>& args) {
    std::string out;
    for (const std::string& arg : args) out += "[" + arg + "] ";
    return out;
}

// This test does not call parse, because the reset there would overwrite the very values it wants
// to see.
TEST(Defaults, HoldBeforeAnyParse) {
    // The first test to run in this program sees the variables as the program starts.
    EXPECT_FALSE(showVersion);
    EXPECT_EQ(port, 9999);
    EXPECT_EQ(content, "/etc/tovix/content.json");
    EXPECT_EQ(html, "/etc/tovix/template.html");
    EXPECT_EQ(jsonParse, "");
}

struct ValueCase {
    std::vector<std::string> args;
    Values expected;
};

Values withPort(int64_t value) {
    Values v;
    v.port = value;
    return v;
}

TEST(ParseOptions, StoresValues) {
    // versionOff and jsonEmpty are never changed, since their command lines end with the default
    // values. They have names only to make the table readable.
    Values versionOff, versionOn, contentDashV, contentEmpty, htmlPage, jsonEmpty, textBytes, lastWins,
        allSet, contentDashes;
    versionOn.showVersion = true;
    contentDashV.content = "-v";
    contentEmpty.content = "";
    htmlPage.html = "page.html";
    textBytes.content = " a=b \xFF ";
    lastWins.content = "w";
    lastWins.html = "z";
    lastWins.jsonParse = "x";
    // The values follow the order of the members: version flag, port, content, html, JSON export.
    allSet = {true, -5, "c.json", "t.html", "e.json"};
    contentDashes.content = "--";

    // A boolean takes a value only after an equals sign. In the last case -v is therefore true,
    // the separate word false is the first argument that is not an option, parsing ends there and
    // -j is not read. The other options take the next argument even when it looks like an option.
    // An unknown -x would fail with status 2, so its acceptance after extra or -- shows that
    // nothing behind the end is examined.
    const std::vector<ValueCase> cases = {
        {{}, Values{}},
        // Every spelling of the port option, attached or separate.
        {{"-p", "8080"}, withPort(8080)},
        {{"-p=8080"}, withPort(8080)},
        {{"--port", "8080"}, withPort(8080)},
        {{"--port=8080"}, withPort(8080)},
        {{"-port=8080"}, withPort(8080)},
        {{"--p", "8080"}, withPort(8080)},
        // The integer syntax.
        {{"-p", "0x1F"}, withPort(31)},
        {{"-p", "010"}, withPort(8)},
        {{"-p", "0b101"}, withPort(5)},
        {{"-p", "1_000"}, withPort(1000)},
        {{"-p", "+80"}, withPort(80)},
        {{"-p", "-1"}, withPort(-1)},
        {{"-p", "0"}, withPort(0)},
        {{"-p", "-9223372036854775808"}, withPort(INT64_MIN)},
        // The last value wins, under either name.
        {{"-p", "1", "--port", "2"}, withPort(2)},
        {{"-port=1", "-p", "2"}, withPort(2)},
        {{"-j", "x", "-c", "y", "-h", "z", "--content=w"}, lastWins},
        // Booleans.
        {{"-v"}, versionOn},
        {{"-v=false"}, versionOff},
        {{"-v", "-v=0"}, versionOff},
        {{"-v=f", "--version"}, versionOn},
        {{"-v=False"}, versionOff},
        {{"-v=FALSE"}, versionOff},
        {{"-v=F"}, versionOff},
        // A value is taken whatever it holds.
        {{"-c", "-v"}, contentDashV},
        {{"-c", "--"}, contentDashes},
        {{"-c="}, contentEmpty},
        {{"-c", ""}, contentEmpty},
        {{"-c", " a=b \xFF "}, textBytes},
        {{"-c= a=b \xFF "}, textBytes},
        {{"-h", "page.html"}, htmlPage},
        {{"-j", ""}, jsonEmpty},
        {{"--json-parse="}, jsonEmpty},
        {{"-v", "-p", "-5", "-c", "c.json", "--html", "t.html", "--json-parse", "e.json"}, allSet},
        // The end of the options: everything after is ignored.
        {{"-p", "80", "extra", "-x"}, withPort(80)},
        {{"--", "-x"}, Values{}},
        {{"--", "-p", "1"}, Values{}},
        {{"-p", "7", "--", "-p", "1"}, withPort(7)},
        {{"-", "-p", "1"}, Values{}},
        {{"", "-p", "1"}, Values{}},
        {{"-v", "false", "-j", "export.json"}, versionOn},
    };
    // All five variables are compared in every case, so an option that also changed a variable it
    // should leave alone would be noticed.
    for (const auto& c : cases) {
        const ParseOutcome outcome = parse(c.args);
        EXPECT_FALSE(outcome.exit) << describe(c.args);
        EXPECT_EQ(showVersion, c.expected.showVersion) << describe(c.args);
        EXPECT_EQ(port, c.expected.port) << describe(c.args);
        EXPECT_EQ(content, c.expected.content) << describe(c.args);
        EXPECT_EQ(html, c.expected.html) << describe(c.args);
        EXPECT_EQ(jsonParse, c.expected.jsonParse) << describe(c.args);
    }
}

TEST(ParseOptions, HelpAndFailureOutcomes) {
    // The status is the one the program is to exit with: 0 for a help request, 2 for a command
    // line that cannot be parsed. Only the latter writes to stderr.
    struct Case {
        std::vector<std::string> args;
        int status;
        bool wroteError;
    };
    const Case cases[] = {
        {{"--help"}, 0, false}, {{"-help=1"}, 0, false}, {{"-x"}, 2, true},   {{"-p"}, 2, true},
        {{"-p", "x"}, 2, true}, {{"-v=x"}, 2, true},     {{"---v"}, 2, true},
    };
    for (const auto& c : cases) {
        // Both streams are captured anew for each case and read back before the checks. gtest
        // allows one active capture per stream, so leaving one open would break the next round.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const ParseOutcome outcome = parse(c.args);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(outcome.exit) << describe(c.args);
        EXPECT_EQ(outcome.status, c.status) << describe(c.args);
        EXPECT_EQ(!err.empty(), c.wroteError) << describe(c.args) << err;
        // rfind with position 0 looks only at the start of the text, so this asks whether the
        // output begins with the name. It holds for failures too: the screen goes to stdout while
        // the error goes to stderr.
        EXPECT_EQ(out.rfind("tovix ", 0), 0u) << describe(c.args);  // the usage screen
    }
}

TEST(ParseOptions, AcceptedOptionsAreStoredBeforeALaterFailure) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The parser stores as it goes and undoes nothing. The port keeps the 1 accepted earlier
    // although abc fails, and -h behind the failure is not reached.
    const ParseOutcome outcome = parse({"-p", "1", "-c", "a", "-p", "abc", "-h", "b"});
    // The texts are not needed, but the captures must end here, or messages from the checks below
    // would be swallowed.
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(outcome.exit);
    EXPECT_EQ(port, 1);
    EXPECT_EQ(content, "a");
    EXPECT_EQ(html, "/etc/tovix/template.html");
}

}  // namespace
