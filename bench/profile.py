#!/usr/bin/env python3
"""Where tovix spends its time: perf profiles (software cpu-clock sampling, which works where the
hardware counters do not) of the server under wrk for each answer, of a 1M-message load and of
the conversion. Prints the hottest symbols of each, then the system calls that tovix, nginx and
h2o make per plain answer (strace -c, when strace is there).

Usage: profile.py [--quick] [--build DIR] [--skip-build] [--seconds N]
Needs the fixtures and build of run.py (it makes them when missing) and perf (linux-perf).
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fixtures  # noqa: E402
import run  # noqa: E402


def top(data, limit):
    """The hottest symbols of a perf data file, self time, one line each."""
    p = subprocess.run(["perf", "report", "-i", data, "--no-children", "--stdio", "--sort",
                        "dso,symbol", "-g", "none", "--percent-limit", "0.8"],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    rows = []
    for line in p.stdout.splitlines():
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        line = re.sub(r"\s+-\s+-\s*$", "", line.strip())
        rows.append(re.sub(r"\s{2,}", "  ", line))
    return rows[:limit]


def record(out, args, pid=None, seconds=None):
    cmd = ["perf", "record", "-q", "-e", "cpu-clock", "-F", "1999", "-g", "-o", out]
    if pid:
        cmd += ["-p", str(pid), "--", "sleep", str(seconds)]
    else:
        cmd += ["--"] + args
    return subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def syscallsPerAnswer(server, wrkCpus, workFolder, seconds=1.5):
    """The system calls a server makes per answer under wrk (64 connections, plain answers):
    strace -c over every thread of it for `seconds`, each count over the count of the calls that
    send the answers. Slows the server down, but not what it calls per answer."""
    out = os.path.join(workFolder, "syscalls-%s.txt" % server.name)
    load = run.spawn(["wrk", "-t", "4", "-c", "64", "-d", "%ds" % (int(seconds) + 2), "-H",
                      "User-Agent: " + run.CURL_AGENT, "http://127.0.0.1:%d/7" % server.plainPort],
                     cpus=wrkCpus, stdout=subprocess.DEVNULL)
    time.sleep(0.8)
    traced = []
    for pid in server.pids():
        traced += ["-p", str(pid)]
    tracer = run.spawn(["timeout", "-s", "INT", str(seconds), "strace", "-f", "-c", "-o", out] + traced,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    tracer.wait()
    run.started.remove(tracer)
    load.wait()
    run.started.remove(load)
    calls = {}
    try:
        with open(out) as f:
            for line in f:
                fields = line.split()
                if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] != "total":
                    calls[fields[-1]] = int(fields[3])
        os.unlink(out)
    except OSError:
        return "no figures"
    answers = max([calls.get(c, 0) for c in ("sendmsg", "writev", "write", "sendto", "sendfile")] + [1])
    return ", ".join("%s %.2f" % (name, n / answers)
                     for name, n in sorted(calls.items(), key=lambda kv: -kv[1]) if n / answers >= 0.01)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--build", default=os.path.join(run.ROOT, "build-bench"))
    ap.add_argument("--skip-build", action="store_true")
    ap.add_argument("--seconds", type=float, default=4.0)
    ap.add_argument("--limit", type=int, default=18)
    args = ap.parse_args()
    if not shutil.which("perf"):
        sys.exit("profile: perf is missing (Debian's linux-perf); or run the micro-benchmarks "
                 "under valgrind --tool=callgrind")
    build = os.path.abspath(args.build)
    res = {"notes": []}
    binary = os.path.join(build, "tovix") if args.skip_build else run.build(build, res)
    if not binary or not os.access(binary, os.X_OK):
        sys.exit("profile: tovix does not build")
    fx = fixtures.ensure(os.path.join(build, "bench-fixtures"), args.quick)
    work = os.path.join(build, "bench-profile")
    os.makedirs(work, exist_ok=True)
    serverCpus, wrkCpus = run.cpuSets()
    sections = []
    counts = []
    try:
        s = run.startTovix(binary, work, fx["content"], fx["template"], serverCpus)
        run.waitAnswer(s.plainPort, s.proc, 20)
        for name, path, agent in (("plain", "/7", run.CURL_AGENT),
                                  ("html", "/7", run.BROWSER_AGENT),
                                  ("random", "/", run.CURL_AGENT)):
            data = os.path.join(work, "server-%s.data" % name)
            rec = record(data, None, pid=s.proc.pid, seconds=args.seconds)
            r = run.runWrk(s, s.plainPort, path, agent, 512, args.seconds, wrkCpus, serverCpus)
            rec.wait()
            sections.append(("server, %s answers at 512 connections (%.0f req/s, cpu %.0f%%)"
                             % (name, r["rps"], r["cpu"]), data))
        run.stop(s.proc)

        if shutil.which("strace"):
            for name in ("tovix",) + run.PEERS:
                if name == "tovix":
                    server = run.startTovix(binary, work, fx["content"], fx["template"], serverCpus,
                                            tag="tovix-strace")
                elif shutil.which(name):
                    server = run.startPeer(name, work, fx, serverCpus)
                else:
                    continue
                run.waitAnswer(server.plainPort, server.proc, 20)
                counts.append((name, syscallsPerAnswer(server, wrkCpus, work)))
                run.stop(server.proc)

        data = os.path.join(work, "load.data")
        s = run.startTovix(binary, work, fx["load"], fx["template"], serverCpus, tag="tovix-load")
        rec = record(data, None, pid=s.proc.pid, seconds=30)
        t0 = time.monotonic()
        run.waitAnswer(s.plainPort, s.proc, 120, poll=0.005)
        took = time.monotonic() - t0
        rec.send_signal(2)
        rec.wait()
        run.stop(s.proc)
        sections.append(("load of %s (%.2f s to the first answer)" % (os.path.basename(fx["load"]), took),
                         data))

        data = os.path.join(work, "convert.data")
        t0 = time.monotonic()
        record(data, [binary, "-j", fx["export"], "-c", os.path.join(work, "converted.json")]).wait()
        sections.append(("conversion of %s (%.2f s under perf)" % (os.path.basename(fx["export"]),
                                                                  time.monotonic() - t0), data))
    finally:
        run.stopAll()
    for title, data in sections:
        print("\n== " + title)
        for line in top(data, args.limit):
            print("  " + line)
    if counts:
        print("\n== system calls per plain answer (strace -c, 64 connections)")
        for name, line in counts:
            print("  %-6s %s" % (name, line))


if __name__ == "__main__":
    main()
