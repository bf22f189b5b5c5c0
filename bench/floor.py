#!/usr/bin/env python3
"""The floor under the conversion on this machine: the export read whole into fresh memory, and a
file of the output's size written from memory, flushed and renamed over an earlier file of that
size, as the conversion writes its own over the content file. Large reads and writes, no parsing
or formatting at all.

Usage: floor.py EXPORT OUTPUT_BYTES OUTPUT_PATH [READERS [huge] [writeback]]
READERS threads (default 1) read equal parts of the export at once, each into its own part of
the one buffer, as a reader of a large file may; with "huge" the buffer asks for transparent huge
pages (as tovix's reader does), which take far fewer page faults to fill; with "writeback" every
8 MiB written are handed to the disk at once (sync_file_range, as tovix's writer does), so that
the flush finds less to do. Prints one line "read=S write=S flush=S"
(seconds) and removes the file it wrote.
"""
import ctypes
import mmap
import os
import sys
import threading
import time

STEP = 8 << 20
SYNC_FILE_RANGE_WRITE = 2


def startWriteback(fd, offset, length):
    """Hands bytes offset..offset+length of the file to the disk without waiting for them."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.sync_file_range(fd, ctypes.c_int64(offset), ctypes.c_int64(length), SYNC_FILE_RANGE_WRITE)


def readPart(fd, view, start, end, got, k):
    """Reads bytes start..end of the file into the same place of `view`; got[k] is the count."""
    at = start
    while at < end:
        n = os.preadv(fd, [view[at:end]], at)
        if n <= 0:
            break
        at += n
    got[k] = at - start


def readWhole(source, readers, huge):
    """The file's bytes in a fresh buffer, read by `readers` threads, in huge pages where `huge`
    asks for them; (buffer, length)."""
    with open(source, "rb", buffering=0) as f:
        fd = f.fileno()
        length = os.fstat(fd).st_size
        # Fresh anonymous memory of the process's own, as a reader's heap is (mmap's default, a
        # shared mapping, is memory of the page cache, slower to fill and never in huge pages),
        # not cleared first (its pages are made as the reads fill them), one byte longer than the
        # file so that the read that meets the end is short.
        data = mmap.mmap(-1, length + 1, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
        if huge:
            data.madvise(mmap.MADV_HUGEPAGE)
        view = memoryview(data)
        if readers <= 1:
            got = 0
            while True:
                n = f.readinto(view[got:])
                if not n:
                    break
                got += n
            return view, got
        bounds = [length * k // readers for k in range(readers + 1)]
        got = [0] * readers
        threads = [threading.Thread(target=readPart, args=(fd, view, bounds[k], bounds[k + 1], got, k))
                   for k in range(readers)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return view, sum(got)


def writeOld(target, size):
    """An earlier file of `size` bytes at `target`, flushed: the rename replaces it, as the
    conversion's rename replaces the content file it wrote before, and the system frees its
    blocks and cached pages then."""
    fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        block = b"\n" * STEP
        written = 0
        while written < size:
            written += os.write(fd, block[:min(STEP, size - written)])
        os.fsync(fd)
    finally:
        os.close(fd)


def main():
    source, size, target = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    readers = int(sys.argv[4]) if len(sys.argv) > 4 else 1
    huge = "huge" in sys.argv[5:]
    writeback = "writeback" in sys.argv[5:]
    writeOld(target, size)
    t0 = time.monotonic()
    view, got = readWhole(source, readers, huge)
    t1 = time.monotonic()
    if got == 0:
        sys.exit("floor: %s is empty" % source)
    temporary = target + ".tmp"
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        written = 0
        while written < size:
            at = written % got
            n = os.write(fd, view[at:min(got, at + STEP, at + size - written)])
            if writeback:
                startWriteback(fd, written, n)
            written += n
        t2 = time.monotonic()
        os.fsync(fd)
    finally:
        os.close(fd)
    os.rename(temporary, target)
    t3 = time.monotonic()
    os.unlink(target)
    print("read=%.4f write=%.4f flush=%.4f" % (t1 - t0, t2 - t1, t3 - t2), flush=True)


if __name__ == "__main__":
    main()
