// Per-worker counts: each worker counts alone, a scrape adds them up while they go on.
#include "platform/metrics/counters.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using metrics::AnswerKind;

TEST(WorkerCounters, AnswersByKindStatusAndBytes) {
    metrics::WorkerCounterSet set(2);
    set.of(0).noteAnswer(AnswerKind::plain, 200, 100);
    set.of(1).noteAnswer(AnswerKind::page, 200, 1000);
    set.of(1).noteAnswer(AnswerKind::redirect, 301, 50);
    set.of(0).noteRejection(431, 10);
    set.of(0).noteAnswer(AnswerKind::other, 99, 7);  // no status slot: bytes only
    const metrics::Totals t = set.sum();
    EXPECT_EQ(t.requests[static_cast<size_t>(AnswerKind::plain)], 1u);
    EXPECT_EQ(t.requests[static_cast<size_t>(AnswerKind::page)], 1u);
    EXPECT_EQ(t.requests[static_cast<size_t>(AnswerKind::redirect)], 1u);
    EXPECT_EQ(t.requests[static_cast<size_t>(AnswerKind::rejected)], 1u);
    EXPECT_EQ(t.requests[static_cast<size_t>(AnswerKind::other)], 1u);
    EXPECT_EQ(t.answers[200 - metrics::lowestStatus], 2u);
    EXPECT_EQ(t.answers[301 - metrics::lowestStatus], 1u);
    EXPECT_EQ(t.answers[431 - metrics::lowestStatus], 1u);
    EXPECT_EQ(t.rejections[431 - metrics::lowestStatus], 1u);
    EXPECT_EQ(t.rejections[200 - metrics::lowestStatus], 0u);
    EXPECT_EQ(t.answerBytes, 1167u);
}

TEST(WorkerCounters, PhasesAreGaugesThatMoveBothWays) {
    metrics::WorkerCounterSet set(1);
    metrics::WorkerCounters& w = set.of(0);
    w.open[static_cast<size_t>(metrics::ConnectionPhase::idle)].add(2);
    w.move(metrics::ConnectionPhase::idle, metrics::ConnectionPhase::readingHead);
    w.move(metrics::ConnectionPhase::readingHead, metrics::ConnectionPhase::sending);
    w.move(metrics::ConnectionPhase::idle, metrics::ConnectionPhase::closing);
    const metrics::Totals t = set.sum();
    EXPECT_EQ(t.open[static_cast<size_t>(metrics::ConnectionPhase::idle)], 0u);
    EXPECT_EQ(t.open[static_cast<size_t>(metrics::ConnectionPhase::readingHead)], 0u);
    EXPECT_EQ(t.open[static_cast<size_t>(metrics::ConnectionPhase::sending)], 1u);
    EXPECT_EQ(t.open[static_cast<size_t>(metrics::ConnectionPhase::closing)], 1u);
}

// Workers count on threads of their own while another thread sums: the sums only grow, and once
// the workers are done they are exact. (Under ThreadSanitizer this is also the proof that the
// counting is free of races.)
TEST(WorkerCounters, SumsWhileWorkersCount) {
    constexpr size_t workers = 4;
    constexpr uint64_t each = 20000;
    metrics::WorkerCounterSet set(workers);
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < workers; ++i) {
        threads.emplace_back([&set, i] {
            metrics::setCurrentWorkerCounters(&set.of(i));
            for (uint64_t n = 0; n < each; ++n) {
                set.of(i).noteAnswer(AnswerKind::plain, 200, 3);
                metrics::noteInvalidText();
            }
            metrics::setCurrentWorkerCounters(nullptr);
        });
    }
    uint64_t last = 0;
    std::thread scraper([&] {
        while (!done.load()) {
            const uint64_t now = set.sum().requests[0];
            EXPECT_GE(now, last);
            last = now;
        }
    });
    for (auto& t : threads) t.join();
    done = true;
    scraper.join();
    const metrics::Totals t = set.sum();
    EXPECT_EQ(t.requests[0], workers * each);
    EXPECT_EQ(t.answerBytes, 3 * workers * each);
    EXPECT_EQ(t.invalidTextAnswers, workers * each);
}

TEST(WorkerCounters, HandlerNotesGoToTheCallingWorkerOnly) {
    metrics::WorkerCounterSet set(2);
    metrics::noteTemplateReadFailure();  // no worker on this thread: counted nowhere
    metrics::setCurrentWorkerCounters(&set.of(1));
    metrics::noteTemplateReadFailure();
    metrics::noteInvalidText();
    metrics::setCurrentWorkerCounters(nullptr);
    EXPECT_EQ(set.of(0).templateReadFailures.get(), 0u);
    EXPECT_EQ(set.of(1).templateReadFailures.get(), 1u);
    EXPECT_EQ(set.of(1).invalidTextAnswers.get(), 1u);

    // The kind the handler chose is taken once; a handler that says nothing gives "other".
    metrics::noteHandlerAnswer(AnswerKind::page);
    EXPECT_EQ(metrics::takeHandlerAnswer(), AnswerKind::page);
    EXPECT_EQ(metrics::takeHandlerAnswer(), AnswerKind::other);
}

}  // namespace
