// The service start against the real binary: the failure lines of each step, their order
// against the announcement, and the exit status.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "support/launcher.hpp"
#include "support/run.hpp"
#include "support/server.hpp"

namespace {

// Runs the real binary once per scenario on small files in a temporary directory and compares its
// output, exit status or ending signal with fixed expectations. Content and template failures must
// appear without any announcement, while listening failures must follow it. Scenarios go through
// one helper that bounds the run time, except the closed-output one, which needs an extra option.
// Each test's directory object has to outlive its runs, because the arguments carry paths into it.
const std::string goodContent = R"({"name":"s","id":1,"messages":[{"id":1,"text":"one"}]})";

// The limit matters in two ways: a start that should fail must end by itself within it, so those
// tests expect timedOut to be false, while the port 0 test passes a short limit and expects it to
// be reached.
RunResult runFor(std::vector<std::string> args, std::chrono::milliseconds limit = 5000ms) {
    RunOptions options;
    options.timeLimit = limit;
    return runTovix(std::move(args), options);
}

TEST(ServiceStart, FailuresOfTheContentAndTemplateSteps) {
    TempDir dir;
    const std::string contentPath = dir.write("content.json", goodContent);
    const std::string templatePath = dir.write("template.html", "t");
    const std::string missing = dir.file("missing.json");
    // An unclosed object: the file opens and reads normally, so the failure comes from decoding
    // and not from the open step.
    const std::string broken = dir.write("broken.json", "{");
    // Fill either out or outStart. An empty outStart selects the exact comparison with out, so a
    // case that leaves both empty would demand empty output.
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string out;       // exact standard output
        std::string outStart;  // or only its start, when the text belongs to another piece
    };
    // The exact texts also show that no announcement was printed before the failure. In the last
    // case both files are missing, yet only the content error may appear, which fixes the order of
    // the two steps.
    const std::vector<Case> cases = {
        {"empty content path",
         {"-c=", "-h", templatePath},
         "Ошибка чтения JSON: open : no such file or directory\n",
         ""},
        {"missing content file",
         {"-c", missing, "-h", templatePath},
         "Ошибка чтения JSON: open " + missing + ": no such file or directory\n",
         ""},
        {"undecodable content file", {"-c", broken, "-h", templatePath}, "", "Ошибка чтения JSON: "},
        {"template is a directory",
         {"-c", contentPath, "-h", dir.path()},
         "Ошибка чтения HTML: read " + dir.path() + ": is a directory\n",
         ""},
        {"template is missing",
         {"-c", contentPath, "-h", dir.file("none.html")},
         "Ошибка чтения HTML: open " + dir.file("none.html") + ": no such file or directory\n",
         ""},
        {"content is tried before the template",
         {"-c", missing, "-h", dir.file("none.html")},
         "Ошибка чтения JSON: open " + missing + ": no such file or directory\n",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult result = runFor(c.args);
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "");
        if (c.outStart.empty()) {
            EXPECT_EQ(result.out, c.out);
        } else {
            // rfind with position 0 can match only at the very start, so this is a prefix test;
            // the newline count then makes sure the failure stays on a single line.
            EXPECT_EQ(result.out.rfind(c.outStart, 0), 0u) << result.out;
            EXPECT_EQ(countOf(result.out, "\n"), 1u) << result.out;
            EXPECT_EQ(result.out.find("Сервис запущен"), std::string::npos);
        }
    }
}

TEST(ServiceStart, ListeningFailuresAreReportedAfterTheAnnouncement) {
    TempDir dir;
    const std::string contentPath = dir.write("content.json", goodContent);
    const std::string templatePath = dir.write("template.html", "t");

    // A port that another socket holds.
    const HeldSocket holder;
    // The holder lives until the end of the test, so the port stays occupied while the cases run.
    const std::string taken = std::to_string(holder.port());

    struct Case {
        std::string port, out;
    };
    // 65536 is one above the highest TCP port, 65535. The hexadecimal case is 2^63 - 1: the option
    // accepts the 0x form, and both lines print it in decimal. Out-of-range values are still
    // announced first and rejected only when listening.
    const std::vector<Case> cases = {
        {taken, "Сервис запущен на порту :" + taken + "\nОшибка запуска сервиса: listen tcp :" + taken +
                    ": bind: address already in use\n"},
        {"-1", "Сервис запущен на порту :-1\nОшибка запуска сервиса: listen tcp: address -1: invalid port\n"},
        {"65536",
         "Сервис запущен на порту :65536\nОшибка запуска сервиса: listen tcp: address 65536: invalid port\n"},
        {"0x7fffffffffffffff",
         "Сервис запущен на порту :9223372036854775807\nОшибка запуска сервиса: listen tcp: "
         "address 9223372036854775807: invalid port\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        const RunResult result = runFor({"-p", c.port, "-c", contentPath, "-h", templatePath});
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, c.out);
    }

    // A second instance on the port of a running one: its listening sockets share the port among
    // themselves only, so the second start fails instead of splitting the connections.
    TovixServer first(goodContent, "t");
    ASSERT_TRUE(first.started()) << first.failure();
    // Read only after the start is confirmed; the first server stays in scope, so it still holds
    // this port during the second run.
    const std::string port = std::to_string(first.port());
    const RunResult second = runFor({"-p", port, "-c", contentPath, "-h", templatePath});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "Сервис запущен на порту :" + port + "\nОшибка запуска сервиса: listen tcp :" +
                              port + ": bind: address already in use\n");
}

TEST(ServiceStart, PortZeroAnnouncesZeroAndServes) {
    TempDir dir;
    const std::string contentPath = dir.write("content.json", goodContent);
    const std::string templatePath = dir.write("template.html", "t");
    // The service keeps running until the time limit ends it: listening succeeded.
    const RunResult result = runFor({"-p", "0", "-c", contentPath, "-h", templatePath}, 700ms);
    // Reaching the limit is the success here: a failed start would have ended earlier with status
    // 1. The announcement repeats the option's 0, not the port the system picked.
    EXPECT_TRUE(result.timedOut);
    EXPECT_EQ(result.out, "Сервис запущен на порту :0\n");
    EXPECT_EQ(result.err, "");
}

TEST(ServiceStart, ClosedStandardOutputEndsTheProcess) {
    // The announcement's write already meets the broken pipe: the process ends by SIGPIPE.
    TempDir dir;
    const std::string contentPath = dir.write("content.json", goodContent);
    const std::string templatePath = dir.write("template.html", "t");
    RunOptions options;
    options.timeLimit = 3000ms;
    // runFor cannot set this, so the options are built here. The ending is then checked by signal,
    // not by exit status.
    options.closeStdout = true;
    const RunResult result = runTovix({"-p", "0", "-c", contentPath, "-h", templatePath}, options);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.signal, SIGPIPE);
}

}  // namespace
