/*
 * Records what a worker answers in that worker's own WorkerCounters, and adds the records up into
 * Totals on request. A thread-local pointer leads to the calling thread's record, so
 * setCurrentWorkerCounters() has to run on a thread before noteInvalidText() or
 * noteTemplateReadFailure() count anything there. A second thread-local carries the kind of answer
 * from noteHandlerAnswer() to takeHandlerAnswer(), both on the same thread.
 */
#include "platform/metrics/counters.hpp"

namespace metrics {
namespace {

thread_local WorkerCounters* currentCounters = nullptr;
thread_local AnswerKind handlerAnswer = AnswerKind::other;

// The slot of `status` in the by-status arrays, or statusCount when it has none.
size_t statusSlot(int status) {
    if (status < lowestStatus || status > highestStatus) return statusCount;
    // 404 gets slot 304; the last slot, 499, belongs to 599.
    return static_cast<size_t>(status - lowestStatus);
}

template <size_t N>
void addInto(std::array<uint64_t, N>& into, const std::array<Counter, N>& from) {
    for (size_t i = 0; i < N; ++i) into[i] += from[i].get();
}

}  // namespace

std::string_view answerKindName(AnswerKind kind) {
    // Indexed by the enumerator's value, so the names must stay in the enum's order. A missing
    // name would compile and leave an empty text at the end.
    static constexpr std::string_view names[answerKindCount] = {"plain",    "page",  "unavailable",
                                                                "redirect", "other", "rejected"};
    return names[static_cast<size_t>(kind)];
}

std::string_view closeReasonName(CloseReason reason) {
    static constexpr std::string_view names[closeReasonCount] = {
        "client", "answer", "header_timeout", "send_timeout", "descriptor_reserve", "memory_budget", "stop"};
    return names[static_cast<size_t>(reason)];
}

std::string_view connectionPhaseName(ConnectionPhase phase) {
    static constexpr std::string_view names[connectionPhaseCount] = {"idle", "reading_head",
                                                                     "discarding_body", "sending", "closing"};
    return names[static_cast<size_t>(phase)];
}

void WorkerCounters::noteAnswer(AnswerKind kind, int status, uint64_t bytes) {
    requests[static_cast<size_t>(kind)].add();
    if (const size_t slot = statusSlot(status); slot < statusCount) answers[slot].add();
    answerBytes.add(bytes);
}

void WorkerCounters::noteRejection(int status, uint64_t bytes) {
    // A rejection counts as an answer too: a 431 raises requests[rejected], answers[331] and
    // rejections[331].
    noteAnswer(AnswerKind::rejected, status, bytes);
    if (const size_t slot = statusSlot(status); slot < statusCount) rejections[slot].add();
}

Totals sumCounters(const std::vector<const WorkerCounters*>& workers) {
    Totals totals;
    for (const WorkerCounters* w : workers) {
        addInto(totals.requests, w->requests);
        addInto(totals.answers, w->answers);
        addInto(totals.rejections, w->rejections);
        totals.answerBytes += w->answerBytes.get();
        totals.invalidTextAnswers += w->invalidTextAnswers.get();
        totals.templateReadFailures += w->templateReadFailures.get();
        totals.accepted += w->accepted.get();
        addInto(totals.closed, w->closed);
        // A read that falls between the two halves of move() misses that connection for a moment.
        addInto(totals.open, w->open);
    }
    return totals;
}

WorkerCounterSet::WorkerCounterSet(size_t workers) {
    records_.reserve(workers);
    // Each record has its own allocation because atomics cannot be moved, as a growing vector of
    // records would require.
    for (size_t i = 0; i < workers; ++i) records_.push_back(std::make_unique<WorkerCounters>());
}

Totals WorkerCounterSet::sum() const {
    std::vector<const WorkerCounters*> all;
    all.reserve(records_.size());
    for (const auto& record : records_) all.push_back(record.get());
    return sumCounters(all);
}

WorkerCounters* currentWorkerCounters() { return currentCounters; }
void setCurrentWorkerCounters(WorkerCounters* counters) { currentCounters = counters; }

void noteHandlerAnswer(AnswerKind kind) { handlerAnswer = kind; }

AnswerKind takeHandlerAnswer() {
    const AnswerKind kind = handlerAnswer;
    // Reset, or a handler that says nothing would be counted under the kind of the request before
    // it.
    handlerAnswer = AnswerKind::other;
    return kind;
}

void noteInvalidText() {
    // A thread without a record counts nothing.
    if (WorkerCounters* counters = currentCounters) counters->invalidTextAnswers.add();
}

void noteTemplateReadFailure() {
    if (WorkerCounters* counters = currentCounters) counters->templateReadFailures.add();
}

}  // namespace metrics
