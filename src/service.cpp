// The web service: the request handler, the plain-text and HTML answers, and the service start.
#include "service.hpp"

#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <optional>
#include <string_view>

#include "collection.hpp"
#include "options.hpp"
#include "platform/descriptor_limit.hpp"
#include "platform/files.hpp"
#include "platform/http/activation.hpp"
#include "platform/http/limits.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"
#include "platform/http/server.hpp"
#include "platform/metrics/counters.hpp"
#include "platform/metrics/exposition.hpp"
#include "platform/output_queue.hpp"
#include "platform/random.hpp"
#include "platform/signals.hpp"
#include "platform/text.hpp"
#include "platform/threads.hpp"
#include "version.hpp"

namespace {

// The invalid-text line, queued whole so that lines of concurrent requests never mix and a
// stalled standard output never holds up a worker.
void reportInvalidText() {
    static constexpr std::string_view line = "Ошибка: неверный Анек\n";
    standardOutput().write(line);
    metrics::noteInvalidText();
}

// Nothing in the collection can be served: a short plain answer of the server's own kind, so
// that readiness probes fail and proxies turn to another instance; never kept by a cache.
void answerUnavailable(http::ResponseWriter& w) {
    w.setStatus(503);
    w.setHeader("Content-Type", "text/plain; charset=utf-8");
    w.setHeader("Cache-Control", "no-store");
    w.write("503 Service Unavailable");
}

void printLine(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// One replace-all pass: `text` with every `from` replaced by `to`, left to right, no overlaps,
// the inserted bytes not scanned again. Without a match the pass is `text` itself, uncopied;
// otherwise it is built in `spare`, which is cleared first and keeps its capacity.
std::string_view replacePass(std::string_view text, std::string_view from, std::string_view to,
                             std::string& spare) {
    if (text.find(from) == std::string_view::npos) return text;
    spare.clear();
    appendReplaced(spare, text, from, to);
    return spare;
}

// The buffers that each worker keeps for its pages hold on to at most this much between pages,
// so that a template that was once very large does not stay in the memory of every worker.
constexpr size_t keptBufferBytes = 64 * 1024;

// No more of a template is read (far beyond any real page): a longer one is a read that broke
// off there, and the page is built from what was read.
constexpr size_t mostTemplateBytes = size_t{64} << 20;

// The template as read for the current page, and the buffers the passes alternate between.
thread_local FileBytes templateBuffer;
thread_local std::string firstPass;
thread_local std::string secondPass;
thread_local std::string wholePage;

void trimPageBuffers() {
    templateBuffer.trim(keptBufferBytes);
    for (std::string* buffer : {&firstPass, &secondPass, &wholePage}) {
        if (buffer->capacity() > keptBufferBytes) std::string().swap(*buffer);
    }
}

// The digits of a number of at least 1, in `digits`.
std::string_view decimalDigits(int64_t value, char (&digits)[24]) {
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return std::string_view(digits, static_cast<size_t>(end - digits));
}

// Appends the page to `out`: the first three passes alternate between the thread's two
// buffers (a pass without a match copies nothing), the last one writes into `out`.
void appendHTMLContent(std::string& out, std::string_view htmlTemplate, int64_t id, std::string_view text,
                       int64_t prevID, int64_t nextID) {
    auto other = [](std::string_view page) -> std::string& {
        return page.data() == firstPass.data() ? secondPass : firstPass;
    };
    char digits[24];
    std::string_view page = replacePass(htmlTemplate, "CURRENT_ANEK", decimalDigits(id, digits), firstPass);
    page = replacePass(page, "TEMPLATE_TEXT", text, other(page));
    page = replacePass(page, "PREV_ANEK", decimalDigits(prevID, digits), other(page));
    appendReplaced(out, page, "NEXT_ANEK", decimalDigits(nextID, digits));
}

// The HTML branch of the handler: neighbours, the template read afresh, the page built straight
// into the answer's body.
void answerWithPage(http::ResponseWriter& w, int64_t id, const Message* message) {
    const PrevNext neighbours = getPrevNextIDs(id);
    // Read into a buffer each thread keeps, so the read allocates nothing once warm. A failed
    // read is not reported to the client: the page is built from whatever bytes were read.
    if (readRegularFile(html, templateBuffer, mostTemplateBytes)) metrics::noteTemplateReadFailure();
    const std::optional<std::string_view> text = message ? message->Text.string() : std::nullopt;
    if (!text) {
        reportInvalidText();
    } else {
        w.setHeader("Content-Type", "text/html; charset=utf-8");
        appendHTMLContent(w.bodyBuffer(), templateBuffer.view(), id, *text, neighbours.prevID,
                          neighbours.nextID);
    }
    trimPageBuffers();
}

// loadMessages, with running out of memory reported as its failure: whatever the load held has
// gone with the unwinding.
MaybeError loadContent() {
    try {
        return loadMessages(content);
    } catch (const std::bad_alloc&) {
        return Error{"out of memory"};
    }
}

// A stop signal lets the answers in flight finish, for this long at most, after accepting and
// answering for stopDelay more.
std::chrono::milliseconds stopTimeout = http::defaultStopTimeout;
std::chrono::milliseconds stopDelay{0};
std::atomic<int> stopSignal{0};

void stopOnSignal(int signal) {
    stopSignal.store(signal);
    http::stopServing(stopTimeout, stopDelay);
}

// Serves on the sockets handed over by a service manager, or else on `port`. After a stop asked
// for by SIGTERM or SIGINT the process ends by that signal; returns only with the reason why
// serving could not start or go on.
MaybeError serveUntilStopped() {
    std::vector<std::string> complaints;
    stopTimeout = http::readStopTimeout(http::environmentValue, complaints);
    stopDelay = http::readStopDelay(http::environmentValue, complaints);
    for (const std::string& complaint : complaints) {
        const std::string line = complaint + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    const Result<std::vector<int>> handed = http::takeActivatedSockets();
    if (!handed.ok()) return handed.error;
    // A reserve descriptor for each worker, so that no page is blank for want of one; opened
    // once the handed sockets are taken, so that none of theirs is taken.
    setAsideDescriptors(workerCount());
    // Past the delay and the time-out, a moment for the stop to end by itself, then the process
    // ends anyway.
    watchStopSignals({SIGTERM, SIGINT}, stopOnSignal, stopDelay + stopTimeout + std::chrono::seconds(1));
    MaybeError failure = http::serve(http::Listening{port, handed.value}, handleRequest, servableCount() > 0);
    if (!failure) {
        standardOutput().flush();
        endBySignal(stopSignal.load());
    }
    return failure;
}

// Numbers for random answers are drawn a few answers ahead, by each thread for itself, and what
// the answer will read of each (the index's slot, the message's record, its text: a chain of
// lookups, each a likely cache miss in a large collection) is brought into the cache one link
// per answer meanwhile. The numbers are the same uniform draws, used in the order drawn.
struct DrawsAhead {
    uint64_t generation = 0;
    int64_t numbers[3] = {};  // numbers[0] is used next: all its links have been asked for
    int count = 0;
};

int64_t drawServableNumber() {
    thread_local DrawsAhead ahead;
    const int64_t count = servableCount();
    if (ahead.generation != collectionGeneration()) ahead = DrawsAhead{collectionGeneration(), {}, 0};
    while (ahead.count < 3) ahead.numbers[ahead.count++] = servableNumber(drawUniform(count));
    const int64_t id = ahead.numbers[0];
    ahead.numbers[0] = ahead.numbers[1];
    ahead.numbers[1] = ahead.numbers[2];
    ahead.numbers[2] = servableNumber(drawUniform(count));
    prefetchMessage(ahead.numbers[0], 2);
    prefetchMessage(ahead.numbers[1], 1);
    prefetchMessage(ahead.numbers[2], 0);
    return id;
}

}  // namespace

void handleRequest(http::ResponseWriter& w, const http::Request& r) {
    const std::string_view idStr = r.path.empty() ? std::string_view() : std::string_view(r.path).substr(1);
    if (servableCount() == 0) {
        // No number is valid, or none has a text to show: there is nothing to draw from.
        metrics::noteHandlerAnswer(metrics::AnswerKind::unavailable);
        answerUnavailable(w);
        return;
    }
    // A number that no message has is treated like one out of range: a number is drawn
    // uniformly from those whose message can be served.
    int64_t id = 0;
    const Message* message = nullptr;
    if (parseDecimal(idStr, id) && id >= 1 && id <= maxID) message = findMessageByID(id);
    if (message == nullptr) {
        id = drawServableNumber();
        message = findMessageByID(id);
    }

    const std::string_view userAgent = r.field("User-Agent");
    const bool plain = userAgent.substr(0, 4) == "curl" || idStr == "plain";
    metrics::noteHandlerAnswer(plain ? metrics::AnswerKind::plain : metrics::AnswerKind::page);
    if (!plain) {
        answerWithPage(w, id, message);
        return;
    }
    const std::optional<std::string_view> text = message ? message->Text.string() : std::nullopt;
    if (!text) {
        reportInvalidText();
        return;
    }
    writePlainTextResponse(w, *text, id);
}

void writePlainTextResponse(http::ResponseWriter& w, std::string_view text, int64_t id) {
    static constexpr std::string_view label = "Анек №";
    w.setHeader("Content-Type", "text/plain; charset=utf-8");
    // Built in a buffer that each thread keeps, so the answer costs no allocation.
    thread_local std::string body;
    body.clear();
    body.append(label);
    appendDecimal(body, id);
    body.append("\n\n");
    body.append(text);
    body.push_back('\n');
    w.write(body);
    if (body.capacity() > keptBufferBytes) std::string().swap(body);
}

PrevNext getPrevNextIDs(int64_t id) {
    PrevNext out;
    out.prevID = id > 1 ? id - 1 : maxID;
    out.nextID = id < maxID ? id + 1 : 1;
    return out;
}

const std::string& generateHTMLContent(std::string_view htmlTemplate, int64_t id, std::string_view text,
                                       int64_t prevID, int64_t nextID) {
    wholePage.clear();
    appendHTMLContent(wholePage, htmlTemplate, id, text, prevID, nextID);
    return wholePage;
}

void writeHTMLResponse(http::ResponseWriter& w, std::string_view htmlContent) {
    w.setHeader("Content-Type", "text/html; charset=utf-8");
    w.write(htmlContent);
}

int startService() {
    raiseDescriptorLimit();
    metrics::setBuildVersion(tovixVersion);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    seedRandom(static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec);

    if (MaybeError error = loadContent()) {
        printLine("Ошибка чтения JSON: " + error->text + "\n");
        return 1;
    }
    if (servableCount() == 0) {
        const std::string line = "Внимание: в файле " + content +
                                 " нет ни одного сообщения, которое можно показать; на все запросы будет "
                                 "ответ 503\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    FileBytes probe;
    if (MaybeError error = readRegularFile(html, probe, mostTemplateBytes, Reserve::none)) {
        printLine("Ошибка чтения HTML: " + error->text + "\n");
        return 1;
    }
    probe.trim(0);  // the same read as a page's, its bytes let go at once
    std::string announcement = "Сервис запущен на порту :";
    appendDecimal(announcement, http::announcedPort(port));  // a handed socket's own port
    announcement.push_back('\n');
    printLine(announcement);

    const MaybeError failure = serveUntilStopped();
    standardOutput().flush();  // the lines of the requests served come first
    printLine("Ошибка запуска сервиса: " + failure->text + "\n");
    return 1;
}
