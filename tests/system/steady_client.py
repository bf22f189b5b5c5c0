#!/usr/bin/env python3
"""Sends GET requests to a loopback address, each on a new connection, one every INTERVAL seconds
for SECONDS seconds (at most 2,000), and prints one line: "sent N failed F" followed by each
distinct answer with its count ("200 instance a=312"), the text being the answer's third line.
A failure is a refused or cut connection, a time-out, any status but 200, or an answer whose text
does not name an instance ("instance ...").
Usage: steady_client.py PORT PATH SECONDS INTERVAL"""
import socket
import sys
import time
from collections import Counter


def unchunk(body):
    """The data of a chunked body (what of it came)."""
    data = b""
    while True:
        size_line, _, rest = body.partition(b"\r\n")
        try:
            size = int(size_line.split(b";")[0], 16)
        except ValueError:
            return data
        if size == 0:
            return data
        data += rest[:size]
        body = rest[size + 2:]


def ask(port, path):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: tovix\r\nUser-Agent: curl/8\r\nConnection: close\r\n\r\n".encode())
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
    except OSError as e:
        return "error " + type(e).__name__
    head, _, body = data.partition(b"\r\n\r\n")
    if b"\r\ntransfer-encoding: chunked" in head.lower():
        body = unchunk(body)
    status = head.split(b" ", 2)[1].decode() if head.startswith(b"HTTP/1.") else "none"
    lines = body.decode("utf-8", "replace").split("\n")
    return status + " " + (lines[2] if len(lines) > 2 else "")


def main():
    port, path, seconds, interval = int(sys.argv[1]), sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
    answers = Counter()
    end = time.monotonic() + seconds
    while time.monotonic() < end and sum(answers.values()) < 2000:
        answers[ask(port, path)] += 1
        time.sleep(interval)
    failed = sum(n for a, n in answers.items() if not a.startswith("200 instance "))
    print(f"sent {sum(answers.values())} failed {failed} " + " ".join(f"{a.replace(' ', '_')}={n}" for a, n in sorted(answers.items())))


main()
