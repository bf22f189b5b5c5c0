/*
 * Builds the page of metrics as text by appending to one string. renderMetrics() goes through a
 * Snapshot in a fixed order and writes each family as its HELP and TYPE lines followed by its
 * samples; appendSingle() and appendByStatus() join the two steps for the common shapes. Names and
 * types go out as given, while help texts and label values are escaped, each by its own rule.
 * Apart from the build version, which setBuildVersion() stores for the whole process, nothing is
 * kept between calls.
 */
#include "platform/metrics/exposition.hpp"

#include <charconv>

namespace metrics {
namespace {

// Shared by all threads without a lock, so it must not be set while another thread may read it.
std::string version;

// Help text escapes only backslashes and line feeds; a double quote stays as it is, unlike in a
// label value. A raw line feed would end the comment line and turn the rest into a broken sample.
void appendHelpText(std::string& out, std::string_view text) {
    for (const char c : text) {
        if (c == '\\') {
            out.append("\\\\");
        } else if (c == '\n') {
            out.append("\\n");
        } else {
            out.push_back(c);
        }
    }
}

void appendLabels(std::string& out, std::initializer_list<Label> labels) {
    // Without labels the braces are left out as well: "tovix_workers 4".
    if (labels.size() == 0) return;
    out.push_back('{');
    bool first = true;
    for (const Label& label : labels) {
        if (!first) out.push_back(',');
        first = false;
        out.append(label.name);
        out.append("=\"");
        appendLabelValue(out, label.value);
        out.push_back('"');
    }
    out.push_back('}');
}

void appendUnsigned(std::string& out, uint64_t value) {
    // The largest 64-bit value has 20 digits, so to_chars cannot run out of room and its error
    // code needs no check. It writes no terminating zero, hence the append up to `end`.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

void appendDouble(std::string& out, double value) {
    // to_chars without a precision writes the shortest text that reads back as the same double, 24
    // characters at most: 0.1 gives "0.1" and 2.0 gives "2". It also ignores the locale, which
    // could otherwise put a comma in the number.
    char digits[32];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

// One family with a sample per status: the statuses in `always` even at zero, any other that
// has a count.
void appendByStatus(std::string& out, std::string_view name, std::string_view help,
                    const std::array<uint64_t, statusCount>& counts, std::initializer_list<int> always) {
    // Written even when no sample follows, so the family is always announced.
    appendFamily(out, name, "counter", help);
    for (int status = lowestStatus; status <= highestStatus; ++status) {
        const uint64_t count = counts[static_cast<size_t>(status - lowestStatus)];
        bool listed = false;
        for (const int known : always) listed = listed || known == status;
        // With 200 in `always` and 302 not, a count of zero gives a line for 200 and none for 302;
        // once 302 has been counted, it gets its line too.
        if (count == 0 && !listed) continue;
        // Enough for three digits, which is all that 100 to 599 can need.
        char digits[4];
        const auto end = std::to_chars(digits, digits + sizeof digits, status).ptr;
        // The label only points into `digits`; that is enough because appendSample() copies the
        // text into `out` before the next round reuses the array.
        appendSample(out, name, {{"status", std::string_view(digits, static_cast<size_t>(end - digits))}},
                     count);
    }
}

// A family of one sample without labels.
void appendSingle(std::string& out, std::string_view name, std::string_view type, std::string_view help,
                  uint64_t value) {
    appendFamily(out, name, type, help);
    appendSample(out, name, {}, value);
}

// The type of the value picks the overload, and with it the way the number is written.
void appendSingle(std::string& out, std::string_view name, std::string_view type, std::string_view help,
                  double value) {
    appendFamily(out, name, type, help);
    appendSample(out, name, {}, value);
}

}  // namespace

void setBuildVersion(std::string_view text) { version.assign(text); }
// The view points into the stored string and is good only until the next setBuildVersion().
std::string_view buildVersion() { return version; }

// The value stands between double quotes, so a quote has to be escaped here as well: a"b\c becomes
// a\"b\\c. Other bytes, control characters included, pass unchanged.
void appendLabelValue(std::string& out, std::string_view value) {
    for (const char c : value) {
        if (c == '\\') {
            out.append("\\\\");
        } else if (c == '"') {
            out.append("\\\"");
        } else if (c == '\n') {
            out.append("\\n");
        } else {
            out.push_back(c);
        }
    }
}

// Must come before the family's samples and only once per name, since the format wants HELP and
// TYPE ahead of the first sample.
void appendFamily(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
    out.append("# HELP ");
    out.append(name);
    out.push_back(' ');
    appendHelpText(out, help);
    out.append("\n# TYPE ");
    out.append(name);
    out.push_back(' ');
    out.append(type);
    out.push_back('\n');
}

void appendSample(std::string& out, std::string_view name, std::initializer_list<Label> labels,
                  uint64_t value) {
    out.append(name);
    appendLabels(out, labels);
    out.push_back(' ');
    appendUnsigned(out, value);
    // No timestamp is written, so the scraper uses the time of its scrape. The line feed is
    // required after the last sample too.
    out.push_back('\n');
}

void appendSample(std::string& out, std::string_view name, std::initializer_list<Label> labels,
                  double value) {
    out.append(name);
    appendLabels(out, labels);
    out.push_back(' ');
    appendDouble(out, value);
    out.push_back('\n');
}

std::string renderMetrics(const Snapshot& s) {
    std::string out;
    // Room to begin with, to save regrowing; a longer page simply grows the string.
    out.reserve(8192);
    const Totals& t = s.totals;

    appendFamily(out, "tovix_build_info", "gauge", "The version of tovix that is running (always 1).");
    // The type is spelled out because a plain 1 is an int, which converts equally well to uint64_t
    // and double and would make the call ambiguous.
    appendSample(out, "tovix_build_info", {{"version", s.version}}, uint64_t{1});
    appendSingle(out, "tovix_workers", "gauge", "Worker threads serving requests.", s.workers);

    appendFamily(
        out, "tovix_http_requests_total", "counter",
        "Requests answered, by kind of answer: plain text, HTML page, unavailable (nothing to serve), the "
        "router's redirect, other answers of the router, the server's own rejections.");
    // Casting the index back to the enum needs enumerators that count up from zero without gaps
    // and answerKindCount in step with them. The loops over phases and reasons below rely on the
    // same.
    for (size_t i = 0; i < answerKindCount; ++i) {
        appendSample(out, "tovix_http_requests_total", {{"kind", answerKindName(static_cast<AnswerKind>(i))}},
                     t.requests[i]);
    }
    appendByStatus(out, "tovix_http_answers_total", "Answers sent, by status.", t.answers,
                   {200, 301, 400, 404, 431, 501, 503, 505});
    // These requests are in the answers family above as well, because noteRejection() counts both;
    // adding the two families would count them twice.
    appendByStatus(out, "tovix_http_rejections_total",
                   "Requests the server could not read, answered by itself, by status.", t.rejections,
                   {400, 431, 501, 505});
    appendSingle(out, "tovix_http_answer_bytes_total", "counter",
                 "Bytes of the answers, status line, header fields and body, as framed.", t.answerBytes);
    appendSingle(out, "tovix_invalid_text_answers_total", "counter",
                 "Empty answers given because the message's text is not a string (or there is no message).",
                 t.invalidTextAnswers);
    appendSingle(out, "tovix_template_read_failures_total", "counter",
                 "Pages built without their template because reading it failed.", t.templateReadFailures);

    appendFamily(out, "tovix_http_connections", "gauge", "Connections open now, by phase.");
    for (size_t i = 0; i < connectionPhaseCount; ++i) {
        appendSample(out, "tovix_http_connections",
                     {{"phase", connectionPhaseName(static_cast<ConnectionPhase>(i))}}, t.open[i]);
    }
    appendSingle(out, "tovix_http_connections_accepted_total", "counter", "Connections accepted.",
                 t.accepted);
    appendFamily(out, "tovix_http_connections_closed_total", "counter",
                 "Connections closed, by reason: the client, the last answer, the head or send time-out, "
                 "the descriptor reserve, the memory budget, a stop.");
    for (size_t i = 0; i < closeReasonCount; ++i) {
        appendSample(out, "tovix_http_connections_closed_total",
                     {{"reason", closeReasonName(static_cast<CloseReason>(i))}}, t.closed[i]);
    }

    appendSingle(out, "tovix_memory_budget_used_bytes", "gauge",
                 "Bytes that unfinished heads and unsent answers hold now.", s.budgetUsed);
    appendSingle(out, "tovix_memory_budget_limit_bytes", "gauge",
                 "Bytes that unfinished heads and unsent answers may hold together.", s.budgetLimit);
    // With the log off the family is left out, so that a zero is not taken for a log that drops
    // nothing.
    if (s.accessLog) {
        appendSingle(out, "tovix_access_log_dropped_lines_total", "counter",
                     "Access log lines dropped because the log was written too slowly.", s.accessLogDropped);
    }

    // Without process figures the whole group is missing rather than zero.
    if (s.process) {
        const ProcessFigures& p = *s.process;
        appendSingle(out, "process_cpu_seconds_total", "counter",
                     "Total user and system CPU time spent in seconds.", p.cpuSeconds);
        appendSingle(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
                     p.residentBytes);
        appendSingle(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
                     p.virtualBytes);
        appendSingle(out, "process_open_fds", "gauge", "Number of open file descriptors.", p.openDescriptors);
        // Zero stands for no figure here: a limit of 0 would make any ratio of open to allowed
        // descriptors meaningless.
        if (p.maxDescriptors > 0) {
            appendSingle(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.",
                         p.maxDescriptors);
        }
        // Likewise, a start time of 0 would read as a process running since 1970.
        if (p.startTimeSeconds > 0) {
            appendSingle(out, "process_start_time_seconds", "gauge",
                         "Start time of the process since unix epoch in seconds.", p.startTimeSeconds);
        }
    }
    return out;
}

}  // namespace metrics
