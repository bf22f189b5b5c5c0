// Templates that are no regular file or are far too large, and pages asked for while every
// descriptor is taken, with the well-behaved client asking beside them throughout: no worker
// waits on the template, the memory a page takes stays bounded, and a page is never blank for
// want of a descriptor.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "hostile/hostile.hpp"

using namespace hostile;

namespace {

const std::string browserGet =
    "GET /1 HTTP/1.1\r\nHost: hostile\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\n\r\n";
// The page of message 1 from the Service's template.
const std::string pageOfOne = "<p>1: первый анек</p>";

// The peak resident memory of the process (VmHWM) in KiB; 0 when it is gone.
size_t peakResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
    }
    return 0;
}

class TemplateAttacks : public ::testing::Test {
protected:
    void start(std::vector<std::string> launcher = {}) {
        service = std::make_unique<Service>(std::move(launcher));
        ASSERT_TRUE(service->started()) << service->failure();
    }
    void TearDown() override { service.reset(); }

    std::string templatePath() const { return service->server().templatePath(); }

    // Puts something else where the template was.
    void replaceTemplate(const std::function<int(const char*)>& make) {
        std::filesystem::remove(templatePath());
        ASSERT_EQ(make(templatePath().c_str()), 0) << std::strerror(errno);
    }
    void restoreTemplate() {
        std::filesystem::remove(templatePath());
        service->server().dir().write("template.html", "<p>CURRENT_ANEK: TEMPLATE_TEXT</p>");
    }

    // Asks for a page on `connection` (a fresh one when not connected) and gives the answer.
    std::optional<Answer> page(Connection& connection, std::chrono::milliseconds limit = scaled(5s)) {
        if (!connection.connected()) connection = Connection(service->port());
        if (!connection.send(browserGet)) return std::nullopt;
        return connection.readAnswer(false, limit);
    }

    // The answer is the page of an unreadable template: 200, the page's type, nothing in it.
    static void expectEmptyPage(const std::optional<Answer>& answer) {
        ASSERT_TRUE(answer) << "no answer in time";
        EXPECT_EQ(answer->statusLine, "HTTP/1.1 200 OK");
        EXPECT_EQ(answer->field("Content-Type").value_or(""), "text/html; charset=utf-8");
        EXPECT_EQ(answer->body, "");
    }

    void report(const std::string& scenario) {
        std::cout << "[ " << scenario << " ] peak resident KiB " << peakResidentKiB(service->pid())
                  << " (start " << service->baselineKiB() << "), well-behaved slowest "
                  << service->client().slowest().count() << " ms\n";
    }

    std::unique_ptr<Service> service;
};

// A named pipe without a writer where the template was: opening it must not wait, on any of the
// connections, and the page is the empty one until the template is back.
TEST_F(TemplateAttacks, NamedPipeAtTheTemplatePath) {
    start();
    if (HasFatalFailure()) return;
    replaceTemplate([](const char* path) { return ::mkfifo(path, 0644); });
    std::vector<Connection> browsers(4);
    for (int round = 0; round < 3; ++round) {
        for (Connection& browser : browsers) expectEmptyPage(page(browser));
    }
    EXPECT_TRUE(service->client().awaitAnswers(10, scaled(10s))) << "with the pipe in place";
    restoreTemplate();
    const std::optional<Answer> restored = page(browsers[0]);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->body, pageOfOne);
    browsers.clear();
    service->expectRecovered("named pipe at the template path");
    report("named pipe at the template path");
}

// A template that is an endless device: refused, not read until memory runs out.
TEST_F(TemplateAttacks, EndlessDeviceAsTheTemplate) {
    start();
    if (HasFatalFailure()) return;
    replaceTemplate([](const char* path) { return ::symlink("/dev/zero", path); });
    Connection browser;
    for (int i = 0; i < 5; ++i) expectEmptyPage(page(browser));
    EXPECT_TRUE(service->client().awaitAnswers(10, scaled(10s))) << "with /dev/zero as the template";
    browser.close();
    service->expectRecovered("/dev/zero as the template");
    report("/dev/zero as the template");
}

// A sparse template of 8 GiB is read only as far as the bound: the page is the first 64 MiB
// filled in, and the memory the pages took is let go afterwards.
TEST_F(TemplateAttacks, HugeSparseTemplate) {
    start();
    if (HasFatalFailure()) return;
    const std::string head = "<p>CURRENT_ANEK: TEMPLATE_TEXT</p>";
    {
        const int fd = ::open(templatePath().c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t{8} << 30), 0);
        ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
        ::close(fd);
    }
    constexpr size_t bound = size_t{64} << 20;
    Connection browser;
    for (int i = 0; i < 2; ++i) {
        const std::optional<Answer> answer = page(browser, scaled(30s));
        ASSERT_TRUE(answer) << "no answer in time";
        EXPECT_EQ(answer->body.size(), bound - head.size() + pageOfOne.size());
        EXPECT_EQ(answer->body.substr(0, pageOfOne.size()), pageOfOne);
    }
    EXPECT_TRUE(service->client().awaitAnswers(5, scaled(10s))) << "beside the huge pages";
    // The template's bytes, the passes and the answer: a few times the bound, never the file.
    if (!sanitized()) {
        EXPECT_LT(peakResidentKiB(service->pid()), service->baselineKiB() + 6 * (bound >> 10));
    }
    restoreTemplate();
    browser.close();
    service->expectRecovered("sparse 8 GiB template");
    report("sparse 8 GiB template");
}

// The start-up check of a template larger than the bound reads it only as far as the bound and
// lets those bytes go before serving.
TEST(TemplateAtStart, HugeTemplateLeavesNothingResident) {
    TovixServer server(contentFile(), std::string(size_t{100} << 20, 'x'));
    ASSERT_TRUE(server.started()) << server.failure();
    const size_t kib = residentKiB(server.pid());
    std::cout << "[ 100 MiB template at start ] resident KiB " << kib << ", peak "
              << peakResidentKiB(server.pid()) << "\n";
    if (!sanitized()) {
        EXPECT_LT(kib, size_t{32} << 10);
        EXPECT_LT(peakResidentKiB(server.pid()), size_t{96} << 10);
    }
}

// 1,100 unfinished heads against 1,024 descriptors: the server is at its descriptor ceiling, and
// the page must still be the page, not an empty one. The browser's connection comes after the
// attack (the connections that have waited longest are the ones closed to make room), and each
// request it finishes carries the start of the next.
TEST_F(TemplateAttacks, PagesWhileSlowHeadsTakeEveryDescriptor) {
    constexpr size_t limit = 1024;
    start({"/usr/bin/prlimit", "--nofile=" + std::to_string(limit) + ":" + std::to_string(limit)});
    if (HasFatalFailure()) return;
    const std::string begun = "GET /1 HTTP/1.1\r\nHost: hostile\r\n";
    const std::string rest = "User-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\n\r\n";
    std::vector<int> heads = openIdleConnections(service->port(), 1100);
    for (const int fd : heads) (void)::send(fd, "GET / HTTP/1.1\r\nHost: slow", 26, MSG_NOSIGNAL);
    const size_t held = steadyDescriptors(service->pid());
    Connection browser(service->port());
    ASSERT_TRUE(browser.send(begun));
    std::cout << "[ slow heads ] server descriptors " << held << " of " << limit << "\n";
    constexpr int pages = 5;
    for (int i = 0; i < pages; ++i) {
        ASSERT_TRUE(browser.send(i + 1 < pages ? rest + begun : rest));
        const std::optional<Answer> answer = browser.readAnswer(false, scaled(10s));
        ASSERT_TRUE(answer) << "page " << i << " not answered";
        EXPECT_EQ(answer->body, pageOfOne) << "page " << i;
    }
    report("1,100 slow heads against 1,024 descriptors");
    closeConnections(heads);
    browser.close();
    service->expectRecovered("1,100 slow heads against 1,024 descriptors");
}

}  // namespace
