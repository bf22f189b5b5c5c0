#!/usr/bin/env python3
"""The floor under the conversion on this machine: the export read whole into fresh memory, and a
file of the output's size written from memory, flushed and renamed into place, as the conversion
writes its own. One thread, large reads and writes, no parsing or formatting at all.

Usage: floor.py EXPORT OUTPUT_BYTES OUTPUT_PATH
Prints one line "read=S write=S flush=S" (seconds) and removes the file it wrote.
"""
import os
import sys
import time

STEP = 8 << 20


def main():
    source, size, target = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    t0 = time.monotonic()
    with open(source, "rb", buffering=0) as f:
        length = os.fstat(f.fileno()).st_size
        data = bytearray(length + 1)  # one byte more, so the read that meets the end is short
        view = memoryview(data)
        got = 0
        while True:
            n = f.readinto(view[got:])
            if not n:
                break
            got += n
    t1 = time.monotonic()
    if got == 0:
        sys.exit("floor: %s is empty" % source)
    temporary = target + ".tmp"
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        written = 0
        while written < size:
            at = written % got
            written += os.write(fd, view[at:min(got, at + STEP, at + size - written)])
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
