// Socket activation: which variables hand sockets to the process, which descriptors pass as
// listening sockets, and what taking them does to the environment and the descriptors.
#include "platform/http/activation.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

// The process id comes in as an argument, so the cases need no change to the real environment. A
// missing variable or another process's id means zero sockets and no error, while a value that
// cannot be read is an error quoting that value.
TEST(Activation, CountFromTheVariables) {
    const pid_t self = 4242;
    struct Case {
        const char* pid;
        const char* fds;
        std::optional<int> count;  // nullopt: an error
        std::string error;
    };
    // The long count is all digits but does not fit an int (the largest is 2147483647), so it must
    // be refused, not wrapped to some other number.
    const std::vector<Case> cases = {
        {nullptr, nullptr, 0, ""},
        {nullptr, "2", 0, ""},
        {"4243", "2", 0, ""},  // meant for another process
        {"4242", nullptr, 0, ""},
        {"4242", "0", 0, ""},
        {"4242", "1", 1, ""},
        {"4242", "3", 3, ""},
        {"4242", "", std::nullopt, "socket activation: LISTEN_FDS=\"\": invalid count"},
        {"4242", "-1", std::nullopt, "socket activation: LISTEN_FDS=\"-1\": invalid count"},
        {"4242", "2x", std::nullopt, "socket activation: LISTEN_FDS=\"2x\": invalid count"},
        {"4242", "99999999999", std::nullopt, "socket activation: LISTEN_FDS=\"99999999999\": invalid count"},
        {"x42", "1", std::nullopt, "socket activation: LISTEN_PID=\"x42\": invalid process id"},
        {"0", "1", std::nullopt, "socket activation: LISTEN_PID=\"0\": invalid process id"},
    };
    for (const Case& c : cases) {
        // A std::string must not be built from a null pointer, so an unset variable is shown as
        // "(none)".
        SCOPED_TRACE(std::string(c.pid ? c.pid : "(none)") + " / " + (c.fds ? c.fds : "(none)"));
        const Result<int> result = http::activatedCount(c.pid, c.fds, self);
        // This asks whether a count is present, not whether it is nonzero: an expected count of 0
        // takes this branch too.
        if (c.count) {
            ASSERT_TRUE(result.ok()) << result.error->text;
            EXPECT_EQ(result.value, *c.count);
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error->text, c.error);
        }
    }
}

// Returns a descriptor the caller must close, or -1 with nothing left open. Despite the name,
// `type` may be SOCK_DGRAM, which is how the UDP case is made.
int tcpSocket(int family, int type, bool listening) {
    const int fd = socket(family, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Zeroed, so the port stays 0 and the kernel picks a free one at bind. Sockets made side by
    // side therefore do not collide. The storage type is large enough for both families.
    sockaddr_storage address{};
    socklen_t size;
    if (family == AF_INET6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_loopback;
        size = sizeof *v6;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        size = sizeof *v4;
    }
    // listen runs only if it was asked for; otherwise the socket stays bound but not listening,
    // which is a case of its own below.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || (listening && listen(fd, 8) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

int unixListeningSocket() {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An abstract name: nothing in the file system to clean up.
    const std::string name = "tovix-activation-test-" + std::to_string(getpid());
    // The first byte of sun_path stays zero, which marks the name as abstract on Linux; the name
    // itself starts one byte later.
    std::copy(name.begin(), name.end(), address.sun_path + 1);
    // In an abstract name the length decides where the name ends, not a terminator. Passing the
    // whole structure's size would make the trailing zeros part of the name.
    const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The refused descriptors each differ from a good one in a single respect where possible: the Unix
// socket is a listening stream too, so its family must tell it apart, and the bound TCP socket
// lacks nothing but listen.
TEST(Activation, OnlyListeningTCPSocketsPass) {
    int pipeEnds[2];
    ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
    // A descriptor number that nothing uses (the sockets below must not take it).
    const int closed = fcntl(pipeEnds[0], F_DUPFD_CLOEXEC, 900);
    // The number is 900 or above, and new descriptors get the lowest free number, so it stays
    // unused while the cases are built.
    close(closed);
    struct Case {
        std::string name;
        int fd;
        std::string reason;  // empty: passes
    };
    std::vector<Case> cases = {
        {"listening IPv4", tcpSocket(AF_INET, SOCK_STREAM, true), ""},
        {"bound, not listening", tcpSocket(AF_INET, SOCK_STREAM, false), "not listening"},
        {"UDP", tcpSocket(AF_INET, SOCK_DGRAM, false), "not a TCP socket"},
        {"listening Unix socket", unixListeningSocket(), "not a TCP socket"},
        {"pipe", pipeEnds[0], "not a socket"},
        {"closed descriptor", closed, "bad file descriptor"},
    };
    // A machine without IPv6 loopback gives -1 here, and the case is dropped instead of failing
    // the test.
    if (const int v6 = tcpSocket(AF_INET6, SOCK_STREAM, true); v6 >= 0)
        cases.push_back({"listening IPv6", v6, ""});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Stops at a socket that could not be made, so a setup failure is not mistaken for a
        // verdict of the check.
        if (c.fd != closed) {
            ASSERT_GE(c.fd, 0);
        }
        const MaybeError error = http::checkListeningSocket(c.fd);
        if (c.reason.empty()) {
            EXPECT_FALSE(error) << error->text;
        } else {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->text, "socket activation: descriptor " + std::to_string(c.fd) + ": " + c.reason);
        }
    }
    for (const Case& c : cases) {
        // The read end of the pipe is among the cases and is closed here, which leaves just the
        // write end for afterwards. The closed number is skipped because the test no longer owns
        // it.
        if (c.fd >= 0 && c.fd != closed) close(c.fd);
    }
    close(pipeEnds[1]);
}

// Puts listening sockets at descriptors 3 and 4 for the test, and puts back what was there.
class HandedDescriptors {
public:
    HandedDescriptors() {
        for (int i = 0; i < 2; ++i) {
            // Gives -1 if nothing was open at that number, which the destructor reads as "nothing
            // to put back". The minimum of 10 keeps the copy clear of 3 and 4.
            saved_[i] = fcntl(3 + i, F_DUPFD_CLOEXEC, 10);
            // Made elsewhere first: the socket itself may get number 3 or 4.
            const int made = tcpSocket(AF_INET, SOCK_STREAM, true);
            // If the socket was made at 3, dup2 from 3 to 3 would do nothing: the close-on-exec
            // flag would stay, and the close after it would shut the handed socket. A copy at 20
            // or above cannot coincide with the target.
            const int fd = fcntl(made, F_DUPFD_CLOEXEC, 20);
            close(made);
            dup2(fd, 3 + i);  // without FD_CLOEXEC, as a service manager hands them
            close(fd);
        }
    }
    // Also runs when an ASSERT leaves the test early, so neither descriptors nor variables leak
    // into the next test. dup2 closes the handed socket as it puts the old one back.
    ~HandedDescriptors() {
        for (int i = 0; i < 2; ++i) {
            if (saved_[i] >= 0) {
                dup2(saved_[i], 3 + i);
                close(saved_[i]);
            } else {
                close(3 + i);
            }
        }
        unsetenv("LISTEN_PID");
        unsetenv("LISTEN_FDS");
        unsetenv("LISTEN_FDNAMES");
    }

private:
    int saved_[2] = {-1, -1};
};

TEST(Activation, TakingTheSocketsClearsTheVariables) {
    HandedDescriptors handed;
    setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
    setenv("LISTEN_FDS", "2", 1);
    setenv("LISTEN_FDNAMES", "web:web", 1);
    const Result<std::vector<int>> taken = http::takeActivatedSockets();
    ASSERT_TRUE(taken.ok()) << taken.error->text;
    // Handed descriptors are numbered upwards from 3, so a count of 2 means 3 and 4.
    EXPECT_EQ(taken.value, (std::vector<int>{3, 4}));
    EXPECT_EQ(getenv("LISTEN_PID"), nullptr);
    EXPECT_EQ(getenv("LISTEN_FDS"), nullptr);
    EXPECT_EQ(getenv("LISTEN_FDNAMES"), nullptr);
    // The fixture left the flag off, so finding it set shows that the taking did it. Without it a
    // program started later would inherit the sockets.
    for (const int fd : {3, 4}) EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
    // Taken once: a second call finds nothing.
    const Result<std::vector<int>> again = http::takeActivatedSockets();
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again.value.empty());
}

TEST(Activation, VariablesOfAnotherProcessAreLeftAlone) {
    HandedDescriptors handed;
    const std::string other = std::to_string(getpid() + 1);
    setenv("LISTEN_PID", other.c_str(), 1);
    setenv("LISTEN_FDS", "2", 1);
    const Result<std::vector<int>> taken = http::takeActivatedSockets();
    ASSERT_TRUE(taken.ok());
    EXPECT_TRUE(taken.value.empty());
    ASSERT_NE(getenv("LISTEN_PID"), nullptr);
    EXPECT_EQ(std::string(getenv("LISTEN_PID")), other);
    // The flag is still off: with a foreign process id the descriptors are not touched either.
    EXPECT_FALSE(fcntl(3, F_GETFD) & FD_CLOEXEC);
}

// Descriptor 3 is still a good listening socket, yet one bad descriptor fails the whole taking,
// and the error names that one.
TEST(Activation, AHandedDescriptorThatIsNoSocketIsAnError) {
    HandedDescriptors handed;
    const int file = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Replaces the socket at 4, which dup2 closes first. The fixture's destructor later closes or
    // replaces whatever stands there.
    dup2(file, 4);
    close(file);
    setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
    setenv("LISTEN_FDS", "2", 1);
    const Result<std::vector<int>> taken = http::takeActivatedSockets();
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error->text, "socket activation: descriptor 4: not a socket");
}

}  // namespace

TEST(Activation, TheAnnouncedPortIsTheFirstHandedSocketsOwn) {
    HandedDescriptors handed;
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    ASSERT_EQ(getsockname(3, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const int first = ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    EXPECT_EQ(http::announcedPort(9999), 9999);  // not activated
    setenv("LISTEN_PID", std::to_string(getpid() + 1).c_str(), 1);
    setenv("LISTEN_FDS", "2", 1);
    EXPECT_EQ(http::announcedPort(9999), 9999);  // meant for another process
    setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
    EXPECT_EQ(http::announcedPort(9999), first);
    EXPECT_NE(getenv("LISTEN_FDS"), nullptr);  // left for the start to take
    setenv("LISTEN_FDS", "3", 1);
    EXPECT_EQ(http::announcedPort(9999), 9999);  // descriptor 5 is no socket: the start fails
}
