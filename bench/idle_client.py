"""Opens COUNT keep-alive connections to 127.0.0.1:PORT, sends one request on each, reads each
answer whole, then keeps every connection open and idle.

Prints one line "ready answered=N failed=M" once all connections are settled (or the time
limit passed), then waits for a line on standard input, checks which connections the server
has closed meanwhile, prints "closed=K" and exits, closing them all.

Usage: idle_client.py PORT COUNT [PATH] [USER_AGENT]
"""
import errno
import resource
import selectors
import socket
import sys
import time

SETTLE_SECONDS = 60
BATCH = 500


def raiseFileLimit(need):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft >= need:
        return
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(need, soft), max(need, hard)))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


class Conn:
    __slots__ = ("sock", "state", "buf", "need")

    def __init__(self, sock):
        self.sock = sock
        self.state = "connecting"
        self.buf = b""
        self.need = -1  # total bytes of the answer once its head is known


def answerLength(buf):
    """Total answer length once the head is complete, or -1 when not yet known."""
    end = buf.find(b"\r\n\r\n")
    if end < 0:
        return -1
    head = buf[:end].decode("latin-1").lower()
    length = 0
    for line in head.split("\r\n")[1:]:
        name, _, value = line.partition(":")
        if name.strip() == "content-length":
            length = int(value.strip())
        elif name.strip() == "transfer-encoding":
            raise ValueError("chunked answer")
    return end + 4 + length


def main():
    port, count = int(sys.argv[1]), int(sys.argv[2])
    path = sys.argv[3] if len(sys.argv) > 3 else "/7"
    agent = sys.argv[4] if len(sys.argv) > 4 else "curl/8.5.0"
    request = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUser-Agent: %s\r\nAccept: */*\r\n\r\n"
               % (path, port, agent)).encode()
    raiseFileLimit(count + 256)

    sel = selectors.DefaultSelector()
    conns = []
    answered = failed = 0
    pending = 0
    deadline = time.monotonic() + SETTLE_SECONDS

    def finish(c, ok):
        nonlocal answered, failed, pending
        sel.unregister(c.sock)
        pending -= 1
        if ok:
            c.state = "idle"
            answered += 1
        else:
            c.state = "failed"
            failed += 1

    opened = 0
    while (opened < count or pending) and time.monotonic() < deadline:
        # Open the next batch once the previous one has mostly settled, so the listen
        # backlog never overflows.
        while opened < count and pending < BATCH:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            err = s.connect_ex(("127.0.0.1", port))
            c = Conn(s)
            conns.append(c)
            opened += 1
            pending += 1
            if err not in (0, errno.EINPROGRESS):
                sel.register(s, selectors.EVENT_READ, c)
                finish(c, False)
                continue
            sel.register(s, selectors.EVENT_WRITE, c)
        for key, _ in sel.select(timeout=0.5):
            c = key.data
            try:
                if c.state == "connecting":
                    err = c.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                    if err:
                        finish(c, False)
                        continue
                    c.sock.sendall(request)
                    c.state = "reading"
                    sel.modify(c.sock, selectors.EVENT_READ, c)
                else:
                    data = c.sock.recv(65536)
                    if not data:
                        finish(c, False)
                        continue
                    c.buf += data
                    if c.need < 0:
                        c.need = answerLength(c.buf)
                    if c.need >= 0 and len(c.buf) >= c.need:
                        ok = c.buf.startswith(b"HTTP/1.1 200") and len(c.buf) == c.need
                        c.buf = b""
                        finish(c, ok)
            except (OSError, ValueError):
                finish(c, False)
    failed += count - answered - failed
    print("ready answered=%d failed=%d" % (answered, failed), flush=True)

    sys.stdin.readline()
    closed = 0
    for c in conns:
        if c.state != "idle":
            continue
        try:
            c.sock.setblocking(False)
            if c.sock.recv(1) == b"":
                closed += 1
        except BlockingIOError:
            pass
        except OSError:
            closed += 1
    print("closed=%d" % closed, flush=True)
    for c in conns:
        c.sock.close()


if __name__ == "__main__":
    main()
