#pragma once
// What the workers count, each in a record of its own, and the sums a scrape shows.
//
// Every count is written by one thread only, its worker, with a relaxed load and store (no
// read-modify-write, no lock, no cache line shared with another worker), and read by the scrape
// with relaxed loads: a sum may lag a moment behind the workers, never tear.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace metrics {

// A count with one writer. add() and subtract() must come from that writer alone.
class Counter {
public:
    void add(uint64_t n = 1) {
        value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }
    void subtract(uint64_t n = 1) {
        value_.store(value_.load(std::memory_order_relaxed) - n, std::memory_order_relaxed);
    }
    uint64_t get() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> value_{0};
};

// What a request was answered with.
enum class AnswerKind : uint8_t {
    plain,        // the plain-text answer
    page,         // the HTML page
    unavailable,  // nothing in the collection can be served (503)
    redirect,     // the router's redirect of an unclean path
    other,        // any other: the router's own ("*", a CONNECT without a path), a handler that said none
    rejected,     // a request the server could not read, answered by the server itself
};
inline constexpr size_t answerKindCount = 6;

// Why a connection was closed.
enum class CloseReason : uint8_t {
    client,             // the client ended it or it failed
    answer,             // its answer said it was the last one (Connection: close, HTTP/1.0, a rejection)
    headerTimeout,      // a head or a body being dropped took too long
    sendTimeout,        // an answer was not taken in time
    descriptorReserve,  // idle, closed to make room for new clients
    memoryBudget,       // it would have taken the memory budget over its limit
    stop,               // the service was stopping
};
inline constexpr size_t closeReasonCount = 7;

// The phases an open connection is in, as the scrape names them.
enum class ConnectionPhase : uint8_t { idle, readingHead, discardingBody, sending, closing };
inline constexpr size_t connectionPhaseCount = 5;

// Statuses 100 to 599 are counted one by one.
inline constexpr int lowestStatus = 100;
inline constexpr int highestStatus = 599;
inline constexpr size_t statusCount = highestStatus - lowestStatus + 1;

// The snake_case names the scrape gives to each kind, reason and phase.
std::string_view answerKindName(AnswerKind kind);
std::string_view closeReasonName(CloseReason reason);
std::string_view connectionPhaseName(ConnectionPhase phase);

// One worker's counts. Aligned so that no two workers' records share a cache line.
struct alignas(64) WorkerCounters {
    std::array<Counter, answerKindCount> requests;
    std::array<Counter, statusCount> answers;     // by status
    std::array<Counter, statusCount> rejections;  // the server's own answers to unreadable requests
    Counter answerBytes;                          // head and body of every answer, as framed
    Counter invalidTextAnswers;
    Counter templateReadFailures;
    Counter accepted;
    std::array<Counter, closeReasonCount> closed;
    std::array<Counter, connectionPhaseCount> open;  // connections in each phase now

    // Counts one answer: its kind, status and bytes (statuses outside 100..599 count as bytes only).
    void noteAnswer(AnswerKind kind, int status, uint64_t bytes);
    // Counts one rejection by the server: an answer of kind rejected with `status`.
    void noteRejection(int status, uint64_t bytes);
    // A connection moves from phase `from` to `to`.
    void move(ConnectionPhase from, ConnectionPhase to) {
        open[static_cast<size_t>(from)].subtract();
        open[static_cast<size_t>(to)].add();
    }
};

// The sums over all workers, as plain numbers.
struct Totals {
    std::array<uint64_t, answerKindCount> requests{};
    std::array<uint64_t, statusCount> answers{};
    std::array<uint64_t, statusCount> rejections{};
    uint64_t answerBytes = 0;
    uint64_t invalidTextAnswers = 0;
    uint64_t templateReadFailures = 0;
    uint64_t accepted = 0;
    std::array<uint64_t, closeReasonCount> closed{};
    std::array<uint64_t, connectionPhaseCount> open{};
};

// Adds up the records of every worker; safe while they keep counting.
Totals sumCounters(const std::vector<const WorkerCounters*>& workers);

// The records of a server's workers, one each, made before the workers start and kept until
// they have all ended.
class WorkerCounterSet {
public:
    explicit WorkerCounterSet(size_t workers);
    WorkerCounters& of(size_t worker) { return *records_[worker]; }
    size_t size() const { return records_.size(); }
    Totals sum() const;

private:
    std::vector<std::unique_ptr<WorkerCounters>> records_;
};

// The record of the worker running on the calling thread, or nullptr on a thread that is none.
// Set by each worker thread when it starts, for counts made in code that is handed no worker
// (the request handler's kind of answer, its template reads).
WorkerCounters* currentWorkerCounters();
void setCurrentWorkerCounters(WorkerCounters* counters);

// The request handler says which kind of answer it chose; the worker takes it once the handler
// has returned (other when it said none) and counts it with the answer's status and bytes.
void noteHandlerAnswer(AnswerKind kind);
AnswerKind takeHandlerAnswer();
// Counts an answer of invalid text, for the calling worker.
void noteInvalidText();
// Counts a failed template read, for the calling worker.
void noteTemplateReadFailure();

}  // namespace metrics
