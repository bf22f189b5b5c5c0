/* The zero-work server: the most any server can answer on these CPUs over loopback.
 *
 * Usage: limit [--edge] THREADS PORT ANSWER [PORT ANSWER ...]
 *
 * Each ANSWER file holds a whole HTTP answer (head and body), read once at start. Each of the
 * THREADS threads has an epoll of its own with its own listening socket on every PORT
 * (SO_REUSEPORT, so the kernel spreads the connections over the threads); when a listener is
 * readable it accepts until it would block, and when a connection is readable it reads once and
 * writes the fixed answer (one gathered write) once for every request head ("\r\n\r\n") that
 * ended in what it read, closing the connection after a "Connection: close".
 * No parsing, no time-outs, no Date: what is left is the system calls and the loopback's own
 * cost, which every server pays too. Runs until killed.
 *
 * Connections are blocking and level-triggered by default: epoll reports a connection for as
 * long as it has bytes. With --edge they are registered the way tovix registers its own, once,
 * non-blocking and edge-triggered for input, room to write and the peer's end
 * (EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET), and a read that finds nothing is let be: the same
 * loop, with tovix's way of being told. The two ways order the ready connections differently
 * (level-triggered ones are reported again in the order they were served, edge-triggered ones in
 * the order their requests came), which moves how often the clients' threads are found asleep
 * when an answer reaches them, and with it the kernel's time per answer. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#define MOST_PORTS 8

struct Answer {
    char* bytes;
    size_t size;
};

static int portCount;
static int edge;
static int ports[MOST_PORTS];
static struct Answer answers[MOST_PORTS];

static void die(const char* what) {
    perror(what);
    exit(1);
}

static struct Answer readAnswer(const char* path) {
    struct Answer a = {0, 0};
    const int fd = open(path, O_RDONLY);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0) die(path);
    a.size = (size_t)info.st_size;
    a.bytes = malloc(a.size + 1);
    if (!a.bytes || read(fd, a.bytes, a.size) != (ssize_t)a.size) die(path);
    close(fd);
    return a;
}

static int listenOn(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    struct sockaddr_in at;
    memset(&at, 0, sizeof at);
    at.sin_family = AF_INET;
    at.sin_port = htons((unsigned short)port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0 ||
        bind(fd, (struct sockaddr*)&at, sizeof at) != 0 || listen(fd, 4096) != 0) {
        die("listen");
    }
    return fd;
}

/* The epoll data of a socket: its descriptor, which answer it gets, and whether it listens. */
static uint64_t tag(int fd, int answer, int listening) {
    return (uint64_t)(unsigned)fd | ((uint64_t)answer << 32) | ((uint64_t)listening << 40);
}

static void* serve(void* unused) {
    (void)unused;
    const int poll = epoll_create1(EPOLL_CLOEXEC);
    if (poll < 0) die("epoll_create1");
    for (int i = 0; i < portCount; ++i) {
        const int fd = listenOn(ports[i]);
        struct epoll_event event = {.events = EPOLLIN, .data.u64 = tag(fd, i, 1)};
        if (epoll_ctl(poll, EPOLL_CTL_ADD, fd, &event) != 0) die("epoll_ctl");
    }
    static __thread char input[65536];
    struct iovec pieces[64];
    struct epoll_event events[256];
    for (;;) {
        const int ready = epoll_wait(poll, events, 256, -1);
        for (int e = 0; e < ready; ++e) {
            const int fd = (int)(events[e].data.u64 & 0xFFFFFFFFu);
            const int answer = (int)((events[e].data.u64 >> 32) & 0xFF);
            if (events[e].data.u64 >> 40) {
                for (;;) {
                    // Blocking unless --edge: it is read only when readable, and an answer is
                    // written whole.
                    const int client = accept4(fd, NULL, NULL, SOCK_CLOEXEC | (edge ? SOCK_NONBLOCK : 0));
                    if (client < 0) break;
                    const int one = 1;
                    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    const uint32_t events = edge ? EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET : EPOLLIN;
                    struct epoll_event event = {.events = events, .data.u64 = tag(client, answer, 0)};
                    epoll_ctl(poll, EPOLL_CTL_ADD, client, &event);
                }
                continue;
            }
            const ssize_t n = read(fd, input, sizeof input);
            if (n < 0 && errno == EAGAIN) continue;  // edge-triggered: room to write, no request
            if (n <= 0) {
                close(fd);
                continue;
            }
            int heads = 0;
            for (const char* p = input; (p = memmem(p, (size_t)(input + n - p), "\r\n\r\n", 4)) != NULL;
                 p += 4) {
                ++heads;
            }
            while (heads > 0) {
                const int batch = heads < 64 ? heads : 64;
                for (int k = 0; k < batch; ++k) {
                    pieces[k].iov_base = answers[answer].bytes;
                    pieces[k].iov_len = answers[answer].size;
                }
                if (writev(fd, pieces, batch) < 0) break;
                heads -= batch;
            }
            // A client that asks to close (the bench's checks do) waits for the end.
            if (memmem(input, (size_t)n, "\r\nConnection: close\r\n", 21) != NULL) close(fd);
        }
    }
    return NULL;
}

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "--edge") == 0) {
        edge = 1;
        --argc;
        ++argv;
    }
    if (argc < 4 || argc % 2 != 0) {
        fprintf(stderr, "usage: %s [--edge] THREADS PORT ANSWER [PORT ANSWER ...]\n", argv[0]);
        return 2;
    }
    const int threads = atoi(argv[1]);
    for (int i = 2; i + 1 < argc && portCount < MOST_PORTS; i += 2, ++portCount) {
        ports[portCount] = atoi(argv[i]);
        answers[portCount] = readAnswer(argv[i + 1]);
    }
    pthread_t helpers[256];
    const int count = threads < 1 ? 1 : threads > 256 ? 256 : threads;
    for (int t = 1; t < count; ++t) {
        if (pthread_create(&helpers[t], NULL, serve, NULL) != 0) die("pthread_create");
    }
    serve(NULL);
    return 0;
}
