// The web service: the request handler, the plain-text and HTML answers, and the service start.
#include "service.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "collection.hpp"
#include "options.hpp"
#include "platform/files.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"
#include "platform/http/server.hpp"
#include "platform/text.hpp"

namespace {

// The pseudo-random numbers: one generator per worker thread (xoshiro256**), so draws take no
// lock. Every generator is seeded from the one clock reading of the service start, mixed with
// the generator's serial number, so no two threads share a sequence.
std::atomic<uint64_t> randomSeed{0};
std::atomic<uint64_t> generatorSerial{0};

uint64_t splitMix64(uint64_t& state) {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

uint64_t rotateLeft(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

struct Generator {
    uint64_t s[4];

    Generator() {
        uint64_t serial = generatorSerial.fetch_add(1, std::memory_order_relaxed);
        uint64_t mix = randomSeed.load(std::memory_order_relaxed) ^ splitMix64(serial);
        for (auto& word : s) word = splitMix64(mix);
    }

    uint64_t next() {
        const uint64_t result = rotateLeft(s[1] * 5, 7) * 9;
        const uint64_t t = s[1] << 17;
        s[2] ^= s[0];
        s[3] ^= s[1];
        s[1] ^= s[2];
        s[0] ^= s[3];
        s[2] ^= t;
        s[3] = rotateLeft(s[3], 45);
        return result;
    }
};

// A number drawn uniformly from 1..upper (upper >= 1), without modulo bias: draws below the
// threshold would make the low remainders more likely and are drawn again.
int64_t drawUniform(int64_t upper) {
    thread_local Generator generator;
    const uint64_t range = static_cast<uint64_t>(upper);
    const uint64_t threshold = (0 - range) % range;
    uint64_t r;
    do {
        r = generator.next();
    } while (r < threshold);
    return static_cast<int64_t>(r % range) + 1;
}

// The invalid-text line, in one write so that lines of concurrent requests never mix.
void reportInvalidText() {
    static constexpr std::string_view line = "Ошибка: неверный Анек\n";
    const ssize_t ignored = ::write(STDOUT_FILENO, line.data(), line.size());
    (void)ignored;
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
constexpr size_t keptBufferBytes = size_t{1} << 20;

void trimKeptBuffer(std::string& buffer) {
    if (buffer.capacity() > keptBufferBytes) std::string().swap(buffer);
}

// The digits of a number of at least 1, in `digits`.
std::string_view decimalDigits(int64_t value, char (&digits)[24]) {
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return std::string_view(digits, static_cast<size_t>(end - digits));
}

// The four passes of the page, the last one handed to `emit` piece by piece (so the page can go
// straight into an answer's body). The first three work in two buffers that each thread keeps.
template <typename Emit>
void fillPage(std::string_view htmlTemplate, int64_t id, std::string_view text, int64_t prevID,
              int64_t nextID, Emit&& emit) {
    thread_local std::string first;
    thread_local std::string second;
    char digits[24];
    std::string_view page = replacePass(htmlTemplate, "CURRENT_ANEK", decimalDigits(id, digits), first);
    page = replacePass(page, "TEMPLATE_TEXT", text, page.data() == first.data() ? second : first);
    page = replacePass(page, "PREV_ANEK", decimalDigits(prevID, digits),
                       page.data() == first.data() ? second : first);

    static constexpr std::string_view next = "NEXT_ANEK";
    const std::string_view nextDigits = decimalDigits(nextID, digits);
    size_t start = 0;
    for (size_t hit = page.find(next); hit != std::string_view::npos; hit = page.find(next, start)) {
        emit(page.substr(start, hit - start));
        emit(nextDigits);
        start = hit + next.size();
    }
    emit(page.substr(start));
    trimKeptBuffer(first);
    trimKeptBuffer(second);
}

// The HTML branch of the handler: neighbours, the template read afresh, the page.
void answerWithPage(http::ResponseWriter& w, int64_t id, const Message* message) {
    const PrevNext neighbours = getPrevNextIDs(id);
    // Read into a buffer each thread keeps, so the read allocates nothing once warm. A failed
    // read is not reported: the page is built from whatever bytes were read.
    thread_local std::string htmlTemplate;
    (void)readWholeFileInto(html, htmlTemplate);
    const std::string* text = message ? message->Text.string() : nullptr;
    if (!text) {
        reportInvalidText();
    } else {
        // What writeHTMLResponse does, with the last pass written straight into the body.
        w.setHeader("Content-Type", "text/html; charset=utf-8");
        fillPage(htmlTemplate, id, *text, neighbours.prevID, neighbours.nextID,
                 [&w](std::string_view piece) { w.write(piece); });
    }
    trimKeptBuffer(htmlTemplate);
}

// Lets the process use as many descriptors (connections) as the hard limit allows.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    const rlim_t soft = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) == 0 || limit.rlim_max != RLIM_INFINITY) return;
    // An unlimited hard limit still stops at the kernel's per-process maximum.
    if (FILE* file = std::fopen("/proc/sys/fs/nr_open", "r")) {
        unsigned long long most = 0;
        if (std::fscanf(file, "%llu", &most) == 1 && most > soft) {
            limit.rlim_cur = static_cast<rlim_t>(most);
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        std::fclose(file);
    }
}

}  // namespace

void seedRandom(int64_t seed) { randomSeed.store(static_cast<uint64_t>(seed), std::memory_order_relaxed); }

void handleRequest(http::ResponseWriter& w, const http::Request& r) {
    const std::string_view idStr = r.path.empty() ? std::string_view() : std::string_view(r.path).substr(1);
    if (maxID < 1) {
        // No number is valid and there is nothing to draw from.
        reportInvalidText();
        return;
    }
    int64_t id = 0;
    if (!parseDecimal(idStr, id) || id < 1 || id > maxID) id = drawUniform(maxID);
    const Message* message = findMessageByID(id);

    const std::string_view userAgent = r.field("User-Agent");
    const bool plain = userAgent.substr(0, 4) == "curl" || idStr == "plain";
    if (!plain) {
        answerWithPage(w, id, message);
        return;
    }
    const std::string* text = message ? message->Text.string() : nullptr;
    if (!text) {
        reportInvalidText();
        return;
    }
    writePlainTextResponse(w, *text, id);
}

void writePlainTextResponse(http::ResponseWriter& w, const std::string& text, int64_t id) {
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
}

PrevNext getPrevNextIDs(int64_t id) {
    PrevNext out;
    out.prevID = id > 1 ? id - 1 : maxID;
    out.nextID = id < maxID ? id + 1 : 1;
    return out;
}

std::string generateHTMLContent(const std::string& htmlTemplate, int64_t id, const std::string& text,
                                int64_t prevID, int64_t nextID) {
    std::string page;
    fillPage(htmlTemplate, id, text, prevID, nextID, [&page](std::string_view piece) { page.append(piece); });
    return page;
}

void writeHTMLResponse(http::ResponseWriter& w, const std::string& htmlContent) {
    w.setHeader("Content-Type", "text/html; charset=utf-8");
    w.write(htmlContent);
}

int startService() {
    raiseDescriptorLimit();
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    seedRandom(static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec);

    if (MaybeError error = loadMessages(content)) {
        printLine("Ошибка чтения JSON: " + error->text + "\n");
        return 1;
    }
    if (Result<std::string> probe = readWholeFile(html); !probe.ok()) {
        printLine("Ошибка чтения HTML: " + probe.error->text + "\n");
        return 1;
    }
    std::string announcement = "Сервис запущен на порту :";
    appendDecimal(announcement, port);
    announcement.push_back('\n');
    printLine(announcement);

    const Error failure = http::serve(port, handleRequest);
    printLine("Ошибка запуска сервиса: " + failure.text + "\n");
    return 1;
}
