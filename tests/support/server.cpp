#include "support/server.hpp"
#include "support/run.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

void ignoreSIGPIPE() {
    static const bool done = [] {
        signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)done;
}

int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tovix-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, std::string_view bytes) const {
    const std::string path = file(name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path);
    return path;
}

int freeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        socklen_t size = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

std::optional<std::string> Answer::field(std::string_view name) const {
    for (const auto& [n, v] : fields) {
        if (equalsIgnoreCase(n, name)) return v;
    }
    return std::nullopt;
}

std::vector<std::string> Answer::names() const {
    std::vector<std::string> out;
    for (const auto& entry : fields) out.push_back(lower(entry.first));
    return out;
}

std::optional<Answer> parseAnswer(std::string_view bytes, bool head, bool ended, size_t& used) {
    const size_t end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    Answer answer;
    std::string_view headText = bytes.substr(0, end + 2);
    size_t lineEnd = headText.find("\r\n");
    answer.statusLine = std::string(headText.substr(0, lineEnd));
    headText.remove_prefix(lineEnd + 2);
    while (!headText.empty()) {
        lineEnd = headText.find("\r\n");
        const std::string_view line = headText.substr(0, lineEnd);
        headText.remove_prefix(lineEnd + 2);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            answer.fields.emplace_back(std::string(line), "");
        } else {
            answer.fields.emplace_back(std::string(line.substr(0, colon)),
                                       std::string(trim(line.substr(colon + 1))));
        }
    }
    size_t pos = end + 4;
    const std::string_view status = std::string_view(answer.statusLine).substr(9, 3);
    const bool noBody = head || status == "204" || status == "304" || status.substr(0, 1) == "1";
    if (noBody) {
        used = pos;
        return answer;
    }
    const auto encoding = answer.field("Transfer-Encoding");
    const auto length = answer.field("Content-Length");
    if (encoding && lower(*encoding) == "chunked") {
        answer.chunked = true;
        for (;;) {
            const size_t sizeEnd = bytes.find("\r\n", pos);
            if (sizeEnd == std::string_view::npos) return std::nullopt;
            const size_t size =
                std::strtoul(std::string(bytes.substr(pos, sizeEnd - pos)).c_str(), nullptr, 16);
            pos = sizeEnd + 2;
            if (size == 0) {
                // No trailer fields from this server: the empty line follows.
                if (bytes.size() < pos + 2) return std::nullopt;
                pos += 2;
                break;
            }
            if (bytes.size() < pos + size + 2) return std::nullopt;
            answer.body.append(bytes.substr(pos, size));
            pos += size + 2;
        }
        used = pos;
        return answer;
    }
    if (length) {
        const size_t size = std::strtoul(length->c_str(), nullptr, 10);
        if (bytes.size() < pos + size) return std::nullopt;
        answer.body = std::string(bytes.substr(pos, size));
        used = pos + size;
        return answer;
    }
    if (!ended) return std::nullopt;
    answer.closeDelimited = true;
    answer.body = std::string(bytes.substr(pos));
    used = bytes.size();
    return answer;
}

Connection::Connection(int port) {
    ignoreSIGPIPE();
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd_);
        fd_ = -1;
        return;
    }
    const int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

Connection::~Connection() {
    if (fd_ >= 0) close(fd_);
}

bool Connection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

void Connection::finishSending() { shutdown(fd_, SHUT_WR); }

bool Connection::readSome(std::chrono::steady_clock::time_point deadline) {
    if (ended_ || fd_ < 0) return false;
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        const int ready = poll(&p, 1, millisecondsUntil(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char chunk[65536];
        const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ended_ = true;
            return false;
        }
        buffer_.append(chunk, static_cast<size_t>(n));
        return true;
    }
}

std::optional<Answer> Connection::readAnswer(bool head, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        size_t used = 0;
        if (auto answer = parseAnswer(buffer_, head, ended_, used)) {
            buffer_.erase(0, used);
            return answer;
        }
        if (!readSome(deadline)) {
            if (ended_) {
                if (auto answer = parseAnswer(buffer_, head, true, used)) {
                    buffer_.erase(0, used);
                    return answer;
                }
            }
            return std::nullopt;
        }
    }
}

std::string Connection::readToEnd(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (readSome(deadline)) {}
    std::string out;
    out.swap(buffer_);
    return out;
}

bool Connection::endsWithoutData(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (readSome(deadline)) {}
    return ended_ && buffer_.empty();
}

std::string exchange(int port, std::string_view request, std::chrono::milliseconds limit) {
    Connection connection(port);
    if (!connection.connected()) return {};
    connection.send(request);
    return connection.readToEnd(limit);
}

size_t countOf(std::string_view text, std::string_view what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size()))
        ++count;
    return count;
}

TovixServer::TovixServer(std::string_view content, std::string_view htmlTemplate,
                         std::vector<std::string> extraArgs, std::vector<std::string> launcher) {
    ignoreSIGPIPE();
    dir_.write("content.json", content);
    dir_.write("template.html", htmlTemplate);
    // A port that was free may be taken before the server binds it: then try another.
    for (int attempt = 0; attempt < 5 && !started_; ++attempt) {
        if (startOnce(extraArgs, launcher)) started_ = true;
    }
}

TovixServer::~TovixServer() { stop(); }

void TovixServer::collect(int fd, std::string* sink) {
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard<std::mutex> lock(mutex_);
        sink->append(chunk, static_cast<size_t>(n));
    }
    close(fd);
}

bool TovixServer::startOnce(const std::vector<std::string>& extraArgs,
                            const std::vector<std::string>& launcher) {
    port_ = freeLoopbackPort();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        out_.clear();
        err_.clear();
    }
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        failure_ = "pipe failed";
        return false;
    }
    std::vector<std::string> args = {TOVIX_BINARY,  "-p", std::to_string(port_), "-c",
                                     contentPath(), "-h", templatePath()};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    args.insert(args.begin(), launcher.begin(), launcher.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    posix_spawnattr_t attributes;
    initChildAttributes(attributes);
    const int spawned = posix_spawn(&pid_, args[0].c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(outPipe[1]);
    close(errPipe[1]);
    if (spawned != 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        pid_ = -1;
        failure_ = std::string("spawn: ") + std::strerror(spawned);
        return false;
    }
    outReader_ = std::thread(&TovixServer::collect, this, outPipe[0], &out_);
    errReader_ = std::thread(&TovixServer::collect, this, errPipe[0], &err_);

    const std::string announcement = "Сервис запущен на порту :" + std::to_string(port_) + "\n";
    const auto deadline = std::chrono::steady_clock::now() + scaled(10s);
    bool announced = false;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
        if (!announced) announced = output().find(announcement) != std::string::npos;
        if (announced) {
            Connection probe(port_);
            if (probe.connected()) return true;
        }
        usleep(2000);
    }
    failure_ = "the server did not start; stdout: " + output() + " stderr: " + errors();
    stop();
    return false;
}

void TovixServer::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + scaled(2s);
        while (std::chrono::steady_clock::now() < deadline) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            usleep(1000);
        }
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
}

bool TovixServer::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
    pid_ = -1;
    return false;
}

std::string TovixServer::output() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
}

std::string TovixServer::errors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return err_;
}

bool TovixServer::waitForOutput(std::string_view text, size_t times, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (countOf(output(), text) >= times) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        usleep(2000);
    }
}

bool TovixServer::waitForErrors(std::string_view text, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (errors().find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        usleep(2000);
    }
}
