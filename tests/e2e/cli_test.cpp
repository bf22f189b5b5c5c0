// The command line against the real binary: help, version and the parser's failures, byte for
// byte on both streams, with the exit status.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/run.hpp"
#include "version.hpp"

namespace {

// Runs the built program with many argument lists and compares both output streams and the exit
// status with texts kept here. The version line and the usage screen are put together once from
// the colour sequences and the version constant, and the tables of cases are then checked against
// them in loops. Most runs go through runTovix; a shell is put in between where a test needs a
// redirection or a closed descriptor. One test checks the run helper itself, since the other
// results depend on it.
const std::string H = "\033[1;36m";
// Ends the colouring. Objects in one file are initialised in the order they are defined, so these
// two sequences have to stand above the texts that are built from them.
const std::string R = "\033[0m";

// The colour sequences are expected even though the output goes to a pipe and not to a terminal.
const std::string versionLine = "tovix " + H + std::string(tovixVersion) + R + "\n";

// "-h" appears twice, beside --help and beside --html. On the command line it is the template
// option: alone it fails for want of a value, while help is asked for by the long name.
const std::string usageScreen =
    "tovix " + H + std::string(tovixVersion) + R +
    " - анекдоты категории /b\n"
    "\n" +
    H + "-h" + R + ", " + H + "--help" + R + "       Показать справку tovix и завершить работу\n" + H + "-v" +
    R + ", " + H + "--version" + R + "    Показать версию tovix и завершить работу\n" + H + "-p" + R + ", " +
    H + "--port" + R + "       Порт, на котором будет запущен сервис (по-умолчанию 9999)\n" + H + "-c" + R +
    ", " + H + "--content" + R + "    Путь до json-файла с анеками (по-умолчанию /etc/tovix/content.json)\n" +
    H + "-h" + R + ", " + H + "--html" + R +
    "       Путь до html-шаблона (по-умолчанию /etc/tovix/template.html)\n" + H + "-j" + R + ", " + H +
    "--json-parse" + R +
    " Спарсить выгрузку из группы в json\n"
    "\n"
    "The tovix authors, <tovix@example.org>, 2026\n";

// Names the failing case in a message. The brackets make empty and blank arguments visible: "-p"
// with an empty value gives "[-p] [] ".
std::string describe(const std::vector<std::string>& args) {
    std::string out;
    for (const std::string& arg : args) out += "[" + arg + "] ";
    return out;
}

TEST(UsageScreen, LayoutOfTheExpectedScreen) {
    // Guards the expected text itself: ten lines, two of them empty, descriptions in column 18.
    std::vector<std::string> lines;
    // getline removes the line feeds, and the one at the very end starts no further line, so the
    // count is exactly that of the printed lines.
    std::istringstream stream(usageScreen);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[8], "");
    for (size_t i = 2; i <= 7; ++i) {
        std::string plain = lines[i];
        for (const std::string& sequence : {H, R}) {
            // Removes the colour sequences one by one, since they take up bytes but no width on
            // the screen.
            for (size_t at; (at = plain.find(sequence)) != std::string::npos;)
                plain.erase(at, sequence.size());
        }
        // Position 4 lies behind "-h, ", so the search finds the blank after the long name and
        // then the first character that is none. For "--help" the name covers 4 to 9 and seven
        // blanks follow, so the description starts at 17, which is column 18 counted from 1.
        EXPECT_EQ(plain.find_first_not_of(' ', plain.find(' ', 4)), 17u) << plain;
    }
}

TEST(Help, UsageOnStdoutStatusZero) {
    // Help wins over the version in either order, and a value after "=" does not matter, not even
    // an empty one. Options before the request are still parsed, so they have to be valid; what
    // comes after it is not looked at.
    const std::vector<std::vector<std::string>> cases = {
        {"-help"},        {"--help"},       {"--help=1"},     {"-help="},
        {"-help=x=y"},    {"-v", "--help"}, {"--help", "-v"}, {"-p", "80", "-c", "x", "-help"},
        {"--help", "-x"},  // parsing stops at the help request
    };
    for (const auto& args : cases) {
        const RunResult r = runTovix(args);
        EXPECT_EQ(r.status, 0) << describe(args);
        EXPECT_EQ(r.out, usageScreen) << describe(args);
        EXPECT_EQ(r.err, "") << describe(args);
    }
}

TEST(Version, VersionLineOnlyStatusZero) {
    // One dash and two mean the same. A boolean takes a value only after "=", so in "-v false" the
    // word is the first argument that is no option, and the -j behind it is not read. Of repeated
    // options the last one counts: "-v=false -v" prints the version. The version also wins over a
    // conversion asked for by -j, and the files named by -c and -h need not exist.
    const std::vector<std::vector<std::string>> cases = {
        {"-v"},
        {"-version"},
        {"--version"},
        {"--v"},
        {"-v=true"},
        {"-v=1"},
        {"-v=t"},
        {"-v=T"},
        {"-v=TRUE"},
        {"--version=True"},
        {"-v", "-j", "export.json"},
        {"-j", "export.json", "-v"},
        {"-v", "-p", "1"},
        {"-p", "0x1F", "-v"},
        {"-v", "false", "-j", "export.json"},  // "false" ends the options
        {"-c", "/nonexistent/content.json", "-h", "/nonexistent/t.html", "-v"},
        {"-v=false", "-v"},
        {"-v", "extra", "-x"},
        {"-v", "--", "-x"},
    };
    for (const auto& args : cases) {
        const RunResult r = runTovix(args);
        EXPECT_EQ(r.status, 0) << describe(args);
        // The whole output is compared, so a line from another mode before or after the version
        // would fail the case.
        EXPECT_EQ(r.out, versionLine) << describe(args);
        EXPECT_EQ(r.err, "") << describe(args);
    }
}

// `message` is kept without its line feed, which is added when it is compared.
struct FailureCase {
    std::vector<std::string> args;
    std::string message;
};

// Each faulty command line gives its one message on standard error and the full usage screen on
// standard output.
TEST(ParseFailure, MessageOnStderrUsageOnStdoutStatusTwo) {
    // The message names the option with one dash, in the form typed: --port is reported as -port.
    // An option takes the next argument as its value even if it starts with a dash, so "-p -v"
    // complains about "-v". Short options are not bundled, which makes -vp and -p80 unknown names.
    // 9223372036854775808 is one past the largest signed 64-bit number, hence "out of range" and
    // not "parse error". Quoted values show control characters and invalid bytes as escapes, while
    // Cyrillic letters stay as they are.
    const std::vector<FailureCase> cases = {
        // Missing values.
        {{"-p"}, "flag needs an argument: -p"},
        {{"--port"}, "flag needs an argument: -port"},
        {{"-port"}, "flag needs an argument: -port"},
        {{"-h"}, "flag needs an argument: -h"},
        {{"--html"}, "flag needs an argument: -html"},
        {{"-c"}, "flag needs an argument: -c"},
        {{"-j"}, "flag needs an argument: -j"},
        {{"--json-parse"}, "flag needs an argument: -json-parse"},
        {{"-p", "1", "-c"}, "flag needs an argument: -c"},
        // Names that do not exist.
        {{"-x"}, "flag provided but not defined: -x"},
        {{"--x=1"}, "flag provided but not defined: -x"},
        {{"-vp"}, "flag provided but not defined: -vp"},
        {{"-p80"}, "flag provided but not defined: -p80"},
        {{"-Port"}, "flag provided but not defined: -Port"},
        {{"-V"}, "flag provided but not defined: -V"},
        {{"-HELP"}, "flag provided but not defined: -HELP"},
        {{"-a=b=c"}, "flag provided but not defined: -a"},
        {{"-x=\xC3\xBC"}, "flag provided but not defined: -x"},
        {{"-\xC3\xBC\t"}, "flag provided but not defined: -\xC3\xBC\t"},  // %s: unchanged
        {{"-x", "--help"}, "flag provided but not defined: -x"},
        {{"-p", "1", "-x"}, "flag provided but not defined: -x"},
        // Bad syntax names the whole argument.
        {{"---v"}, "bad flag syntax: ---v"},
        {{"-=1"}, "bad flag syntax: -=1"},
        {{"--=1"}, "bad flag syntax: --=1"},
        {{"-="}, "bad flag syntax: -="},
        {{"---"}, "bad flag syntax: ---"},
        // Boolean values.
        {{"-v="}, "invalid boolean value \"\" for -v: parse error"},
        {{"-v=yes"}, "invalid boolean value \"yes\" for -v: parse error"},
        {{"--version=2"}, "invalid boolean value \"2\" for -version: parse error"},
        {{"-v=tRUE"}, "invalid boolean value \"tRUE\" for -v: parse error"},
        {{"-v= true"}, "invalid boolean value \" true\" for -v: parse error"},
        {{"-v=\xC3\xBC\t\""}, "invalid boolean value \"\xC3\xBC\\t\\\"\" for -v: parse error"},
        // Integer values.
        {{"-p", "abc"}, "invalid value \"abc\" for flag -p: parse error"},
        {{"-p", ""}, "invalid value \"\" for flag -p: parse error"},
        {{"-p="}, "invalid value \"\" for flag -p: parse error"},
        {{"-p", "1__0"}, "invalid value \"1__0\" for flag -p: parse error"},
        {{"-p", "09"}, "invalid value \"09\" for flag -p: parse error"},
        {{"-p", " 1"}, "invalid value \" 1\" for flag -p: parse error"},
        {{"--port=0x"}, "invalid value \"0x\" for flag -port: parse error"},
        {{"-p=1=2"}, "invalid value \"1=2\" for flag -p: parse error"},
        {{"-p", "-v"}, "invalid value \"-v\" for flag -p: parse error"},
        {{"-p", "--help"}, "invalid value \"--help\" for flag -p: parse error"},
        {{"-p", "9223372036854775808"},
         "invalid value \"9223372036854775808\" for flag -p: value out of range"},
        {{"-port=-9223372036854775809"},
         "invalid value \"-9223372036854775809\" for flag -port: value out of range"},
        {{"-p", "0x8000000000000000"},
         "invalid value \"0x8000000000000000\" for flag -p: value out of range"},
        {{"-p", "\xFF\x01\\"}, "invalid value \"\\xff\\x01\\\\\" for flag -p: parse error"},
        {{"-p", "\xC2\xA0\xE2\x80\x8B\xEF\xBB\xBF"},
         "invalid value \"\\u00a0\\u200b\\ufeff\" for flag -p: parse error"},
        {{"-p", "\xD0\xBF\xD0\xBE\xD1\x80\xD1\x82"},
         "invalid value \"\xD0\xBF\xD0\xBE\xD1\x80\xD1\x82\" for flag -p: parse error"},
        // Only the first failure is reported.
        {{"-v=maybe", "-x"}, "invalid boolean value \"maybe\" for -v: parse error"},
        {{"-p", "1", "-p", "abc", "-y"}, "invalid value \"abc\" for flag -p: parse error"},
    };
    for (const auto& c : cases) {
        const RunResult r = runTovix(c.args);
        // Status 2 belongs to the command line alone; a conversion that fails ends with 1.
        EXPECT_EQ(r.status, 2) << describe(c.args);
        EXPECT_EQ(r.err, c.message + "\n") << describe(c.args);
        EXPECT_EQ(r.out, usageScreen) << describe(c.args);
    }
}

// Runs a shell command line with the binary as $0, for redirections the helper does not offer.
RunResult runShell(const std::string& script, std::vector<std::string> extra = {}) {
    // After -c and the script, sh assigns the next argument to $0 and those after it to $1, $2 and
    // so on. Scripts can therefore quote "$0" and "$1", and paths with blanks survive.
    std::vector<std::string> args = {"-c", script, TOVIX_BINARY};
    for (auto& arg : extra) args.push_back(std::move(arg));
    return runProgram("/bin/sh", args, RunOptions{});
}

// The other tests rely on the helper for streams, status, signal, input and time limit, so each of
// these is checked here with plain shell commands.
TEST(RunHelper, CapturesStreamsStatusInputDirectoryAndTimeLimit) {
    RunOptions options;
    // 200003 bytes do not fit into a pipe of the common size of 65536. The helper has to read the
    // output while it is still writing the input; otherwise cat and the helper would wait for each
    // other for ever.
    options.input = std::string(200000, 'x') + "end";  // more than a pipe holds at once
    RunResult r = runProgram("/bin/sh", {"-c", "cat; echo oops >&2; exit 3"}, options);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, *options.input);
    EXPECT_EQ(r.err, "oops\n");

    // Without input given, cat has to meet the end of its input at once, so the directory is the
    // only thing printed.
    r = runProgram("/bin/sh", {"-c", "pwd; cat"}, RunOptions{"/", std::nullopt});
    EXPECT_EQ(r.out, "/\n");  // and standard input is empty, not the test's own
    EXPECT_EQ(r.status, 0);

    options = RunOptions{};
    options.timeLimit = std::chrono::milliseconds(300);
    const auto start = std::chrono::steady_clock::now();
    // exec replaces the shell by sleep, so ending the process at the limit leaves no child behind
    // that would keep the pipe open.
    r = runProgram("/bin/sh", {"-c", "echo started; exec sleep 30"}, options);
    // Ten seconds lie well between the limit of 0.3 and the sleep of 30, so a slow machine passes
    // but a helper that waits for sleep does not.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(r.timedOut);
    // What was written before the limit must not be lost.
    EXPECT_EQ(r.out, "started\n");

    // The shell sends the signal to itself. A process ended that way has no exit status, which the
    // helper reports as -1 beside the signal number.
    r = runProgram("/bin/sh", {"-c", "kill -TERM $$"}, RunOptions{});
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_EQ(r.status, -1);
}

TEST(ParseFailure, MessageComesBeforeTheUsageScreen) {
    // Both streams are led into one pipe, so the order of the writes becomes visible, which
    // separate pipes would hide.
    const RunResult r = runShell("exec \"$0\" -x 2>&1");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "flag provided but not defined: -x\n" + usageScreen);
}

TEST(Version, ColoursAlsoWhenRedirectedToAFile) {
    // The process number in the name keeps test programs running at the same time from writing to
    // the same file.
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("tovix-cli-version-" + std::to_string(getpid()));
    const RunResult r = runShell("exec \"$0\" -v > \"$1\"", {file.string()});
    EXPECT_EQ(r.status, 0);
    // Empty because the shell has sent the output to the file; the version line is looked for
    // there.
    EXPECT_EQ(r.out, "");
    std::ifstream in(file, std::ios::binary);
    // The extra parentheses around the first argument are needed: without them the line would
    // declare a function.
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, versionLine);
    std::filesystem::remove(file);
}

// The program has to leave SIGPIPE at its default action, so that a reader who goes away early
// ends it, as is usual for command line tools.
TEST(BrokenPipe, WritingToAClosedPipeEndsTheProcessBySIGPIPE) {
    struct Case {
        std::vector<std::string> args;
        bool closeStdout, closeStderr;
    };
    // Each case closes a stream that the run really writes to. The last two use the same faulty
    // option to show that both writes, message and screen, can end the process.
    const Case cases[] = {
        {{"-v"}, true, false},
        {{"--help"}, true, false},
        {{"-x"}, false, true},  // the message is the first write
        {{"-x"}, true, false},  // the message gets through, the usage screen does not
    };
    for (const auto& c : cases) {
        RunOptions options;
        options.closeStdout = c.closeStdout;
        options.closeStderr = c.closeStderr;
        // The options are made anew for each case, so a stream closed for one is open again for
        // the next.
        const RunResult r = runTovix(c.args, options);
        EXPECT_EQ(r.signal, SIGPIPE) << describe(c.args);
        EXPECT_EQ(r.status, -1) << describe(c.args);
    }
}

TEST(ClosedStream, AFailedWriteIsIgnored) {
    // A closed descriptor is no pipe: the writes fail without a signal and the status stands.
    RunResult r = runShell("exec \"$0\" -v >&-");
    // ">&-" closes the descriptor before the program starts. Writing to it fails with an error,
    // whereas only a pipe or socket without a reader raises SIGPIPE.
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // With standard output closed the usage screen is lost, but the message and status 2 must
    // still arrive.
    r = runShell("exec \"$0\" -x >&-");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "flag provided but not defined: -x\n");
    // The reverse: the failed write of the message must not keep the usage screen from being
    // printed.
    r = runShell("exec \"$0\" -x 2>&-");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, usageScreen);
}

// Shows that a version option set to false counts as not given, so that -j decides the mode.
TEST(Dispatch, VersionFalseGoesToTheConversion) {
    // Only the choice of mode is checked here; the conversion itself is tested on its own.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tovix-cli-dispatch-" + std::to_string(getpid()));
    // Does not fail if the directory is already there. The export is never put into it, so the
    // conversion ends at its first step.
    std::filesystem::create_directories(dir);
    // Two spellings of false, and a -v that a later -v=F takes back.
    const std::vector<std::vector<std::string>> cases = {
        {"-v=false", "-j", "missing-export.json", "-c", "out.json"},
        {"-v=0", "--json-parse=missing-export.json", "-c", "out.json"},
        {"-v", "-v=F", "-j", "missing-export.json", "-c", "out.json"},
    };
    for (const auto& args : cases) {
        const RunResult r = runTovix(args, dir.string());
        // A program that had started the service instead would keep running until the helper's
        // time limit.
        EXPECT_FALSE(r.timedOut) << describe(args);
        // The conversion's own line for an export that cannot be read.
        EXPECT_EQ(r.out.rfind("Ошибка чтения missing-export.json: ", 0), 0u) << describe(args) << r.out;
        EXPECT_EQ(r.err, "") << describe(args);
        // Status 2 would mean that the command line had been refused before a mode was chosen.
        EXPECT_NE(r.status, 2) << describe(args);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
