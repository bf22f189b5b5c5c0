// The text exposition format: families, samples, escapes, and the service's whole page, which
// Prometheus' own checker accepts.
#include "platform/metrics/exposition.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/run.hpp"

namespace {

// Comparing the whole text at once fixes the order of lines, the spaces and the line ends too.
// Help text has its newline turned into backslash-n and its backslash doubled; label values have
// their quote escaped as well, so q, quote, backslash, newline, z comes out as q\"\\\nz.
TEST(Exposition, FamilyAndSamples) {
    std::string out;
    metrics::appendFamily(out, "x_total", "counter", "Lines\nand a \\ back");
    // An empty label list must leave out the braces, giving "x_total 0".
    metrics::appendSample(out, "x_total", {}, uint64_t{0});
    // This is the largest 64-bit count. A way through double, with its 53 bits of precision, would
    // round it up to 18446744073709551616.
    metrics::appendSample(out, "x_total", {{"a", "1"}, {"b", "q\"\\\nz"}}, uint64_t{18446744073709551615u});
    metrics::appendSample(out, "y", {}, 0.25);
    // A time stamp in seconds has to keep its fraction; six significant digits, the usual stream
    // default, would give 1.76729e+09.
    metrics::appendSample(out, "y", {}, 1767290000.5);
    EXPECT_EQ(out,
              "# HELP x_total Lines\\nand a \\\\ back\n"
              "# TYPE x_total counter\n"
              "x_total 0\n"
              "x_total{a=\"1\",b=\"q\\\"\\\\\\nz\"} 18446744073709551615\n"
              "y 0.25\n"
              "y 1767290000.5\n");
}

// The figures are spread over two workers so that the page can be right only if they are added up:
// status 200 comes once from each worker and shows as 2, and the bytes are 120 + 5000 + 90 + 5 =
// 5215.
metrics::Snapshot sampleSnapshot() {
    metrics::WorkerCounterSet set(2);
    set.of(0).noteAnswer(metrics::AnswerKind::plain, 200, 120);
    set.of(1).noteAnswer(metrics::AnswerKind::page, 200, 5000);
    set.of(1).noteRejection(400, 90);
    set.of(0).noteAnswer(metrics::AnswerKind::other, 418, 5);
    set.of(0).accepted.add(3);
    set.of(1).closed[static_cast<size_t>(metrics::CloseReason::headerTimeout)].add();
    set.of(0).open[static_cast<size_t>(metrics::ConnectionPhase::idle)].add(2);
    metrics::Snapshot s;
    s.totals = set.sum();
    s.budgetUsed = 4096;
    s.budgetLimit = 64 << 20;
    s.workers = 2;
    s.version = "1.0.3";
    // These are the real figures of the test process and differ from run to run, so the page test
    // looks just for their TYPE lines.
    s.process = metrics::readProcessFigures();
    s.accessLog = true;
    s.accessLogDropped = 7;
    return s;
}

TEST(Exposition, ThePageShowsEveryFamily) {
    const std::string page = metrics::renderMetrics(sampleSnapshot());
    // The newline at the end of each text is part of the match: without it "tovix_workers 2" would
    // also be found in a line that says 20.
    for (const char* line : {
             "tovix_build_info{version=\"1.0.3\"} 1\n",
             "tovix_workers 2\n",
             "tovix_http_requests_total{kind=\"plain\"} 1\n",
             "tovix_http_requests_total{kind=\"page\"} 1\n",
             "tovix_http_requests_total{kind=\"redirect\"} 0\n",
             "tovix_http_requests_total{kind=\"rejected\"} 1\n",
             "tovix_http_requests_total{kind=\"other\"} 1\n",
             "tovix_http_answers_total{status=\"200\"} 2\n",
             "tovix_http_answers_total{status=\"301\"} 0\n",
             "tovix_http_answers_total{status=\"418\"} 1\n",
             "tovix_http_rejections_total{status=\"400\"} 1\n",
             "tovix_http_rejections_total{status=\"505\"} 0\n",
             "tovix_http_answer_bytes_total 5215\n",
             "tovix_http_connections{phase=\"idle\"} 2\n",
             "tovix_http_connections{phase=\"sending\"} 0\n",
             "tovix_http_connections_accepted_total 3\n",
             "tovix_http_connections_closed_total{reason=\"header_timeout\"} 1\n",
             "tovix_http_connections_closed_total{reason=\"memory_budget\"} 0\n",
             "tovix_memory_budget_used_bytes 4096\n",
             "tovix_memory_budget_limit_bytes 67108864\n",
             "tovix_access_log_dropped_lines_total 7\n",
             "# TYPE process_cpu_seconds_total counter\n",
             "# TYPE process_resident_memory_bytes gauge\n",
             "# TYPE process_open_fds gauge\n",
         }) {
        EXPECT_NE(page.find(line), std::string::npos) << line << "\nnot in\n" << page;
    }
    // Some statuses are listed even at zero, such as 301 and the rejection 505 above; 201 is not
    // one of them and would need a count to appear, as 418 has.
    EXPECT_EQ(page.find("status=\"201\""), std::string::npos) << "a status never answered is left out";
    EXPECT_EQ(page.back(), '\n');
}

TEST(Exposition, NoAccessLogLineWhenTheLogIsOff) {
    // The snapshot still holds 7 dropped lines, so the flag alone must hide them. The search is
    // for the bare name prefix, which also catches a HELP or TYPE line left behind without its
    // sample.
    metrics::Snapshot s = sampleSnapshot();
    s.accessLog = false;
    EXPECT_EQ(metrics::renderMetrics(s).find("tovix_access_log"), std::string::npos);
}

// Prometheus' own checker (Debian's prometheus package) reads the page as a scrape would and
// lints the names, types and help texts.
TEST(Exposition, PromtoolAcceptsThePage) {
    const std::string promtool = "/usr/bin/promtool";
    if (::access(promtool.c_str(), X_OK) != 0) GTEST_SKIP() << "promtool is not installed (prometheus)";
    RunOptions options;
    // The page goes to the checker on its standard input, which is where "check metrics" reads
    // from.
    options.input = metrics::renderMetrics(sampleSnapshot());
    const RunResult result = runProgram(promtool, {"check", "metrics"}, options);
    EXPECT_EQ(result.status, 0) << result.out << result.err << *options.input;
    // A lint remark is printed as text, so both streams must be empty as well as the status zero.
    EXPECT_EQ(result.out + result.err, "");
}

}  // namespace
