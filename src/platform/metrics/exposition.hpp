#pragma once
// The Prometheus text exposition format (version 0.0.4): the writer of families and samples,
// and the service's whole page of metrics.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "platform/metrics/counters.hpp"
#include "platform/metrics/process.hpp"

namespace metrics {

// The Content-Type of a page in this format.
inline constexpr std::string_view expositionContentType = "text/plain; version=0.0.4; charset=utf-8";

struct Label {
    std::string_view name;
    std::string_view value;
};

// "# HELP name help" and "# TYPE name type" (counter, gauge, untyped...), the help text escaped.
void appendFamily(std::string& out, std::string_view name, std::string_view type, std::string_view help);
// One sample line: the name, the labels in braces (values escaped) when there are any, the value.
void appendSample(std::string& out, std::string_view name, std::initializer_list<Label> labels,
                  uint64_t value);
void appendSample(std::string& out, std::string_view name, std::initializer_list<Label> labels, double value);

// A label value with \, " and line feeds escaped as the format asks.
void appendLabelValue(std::string& out, std::string_view value);

// Everything a scrape shows, gathered at the moment of the scrape.
struct Snapshot {
    Totals totals;
    uint64_t budgetUsed = 0;
    uint64_t budgetLimit = 0;
    uint64_t workers = 0;
    std::string_view version;
    std::optional<ProcessFigures> process;  // none where /proc cannot be read
    bool accessLog = false;                 // the access log is on
    uint64_t accessLogDropped = 0;          // lines the access log dropped
};

// The program's version for tovix_build_info: set once at start-up, before the workers start.
void setBuildVersion(std::string_view version);
std::string_view buildVersion();

// The page for `snapshot`. Every family is always there (at zero when nothing was counted), and
// the statuses that have been answered with; the known ones from the start.
std::string renderMetrics(const Snapshot& snapshot);

}  // namespace metrics
