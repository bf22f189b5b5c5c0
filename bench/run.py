#!/usr/bin/env python3
"""The benchmark suite: HTTP throughput and latency against nginx and h2o, memory per idle
connection, loading and conversion against python3 and jq (and the conversion's floor), start-up
and run-time libraries, and the micro-benchmarks; then each target with its figure.

Usage: run.py [--quick] [--build DIR] [--skip-build]
              [--parts http,memory,load,convert,startup,micro]

Every server is started here on a free loopback port, pinned to its own CPU set, and stopped by
its process id. The summary ends with one machine-readable line that starts with "bench:".
"""
import argparse
import json
import os
import pwd
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import fixtures  # noqa: E402

PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
CURL_AGENT = "curl/8.5.0"
BROWSER_AGENT = ("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
                 "Chrome/120.0.0.0 Safari/537.36")
CLK_TCK = os.sysconf("SC_CLK_TCK")
ANNOUNCE = "Сервис запущен на порту :"

started = []  # every process this run started and has not yet reaped
priority = 0  # nice value for every process this run starts (--nice); 0 leaves it alone


def log(*args):
    print(*args, file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------------------------
# Processes

def spawn(cmd, cpus=None, nofile=None, **kw):
    """Starts `cmd` pinned to `cpus` with RLIMIT_NOFILE raised to `nofile`."""
    def prepare():
        if priority:
            os.setpriority(os.PRIO_PROCESS, 0, priority)
        if cpus:
            os.sched_setaffinity(0, cpus)
        if nofile:
            soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
            try:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, max(nofile, hard)))
            except (ValueError, OSError):
                resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    p = subprocess.Popen(cmd, preexec_fn=prepare, **kw)
    started.append(p)
    return p


def stop(p, sig=signal.SIGTERM):
    """Ends one process this run started, by its id, and reaps it."""
    if p.poll() is None:
        try:
            os.kill(p.pid, sig)
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.kill(p.pid, signal.SIGKILL)
            p.wait()
        except ProcessLookupError:
            pass
    if p in started:
        started.remove(p)


def stopAll():
    for p in list(started):
        stop(p)


def timed(cmd, cpus=None, stdout=subprocess.DEVNULL):
    """Runs `cmd` to its end: (wall seconds, peak resident KiB, exit status, standard output)."""
    t0 = time.monotonic()
    p = spawn(cmd, cpus=cpus, stdout=stdout)
    _, status, usage = os.wait4(p.pid, 0)
    elapsed = time.monotonic() - t0
    p.returncode = os.waitstatus_to_exitcode(status)
    started.remove(p)
    return elapsed, usage.ru_maxrss, p.returncode


def procTree(pid):
    """`pid` and its children (an nginx master and its workers)."""
    pids = [pid]
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                pids += [int(x) for x in f.read().split()]
    except OSError:
        pass
    return pids


def cpuTicks(pids):
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except OSError:
            pass
    return total


def threadTicks(pid):
    """CPU ticks of each thread of `pid`, by thread id."""
    ticks = {}
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return ticks
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            ticks[tid] = int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return ticks


def statusKiB(pids, field):
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith(field + ":"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def freePort():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpuSets():
    """A quarter of the usable CPUs (at least one) for the server, the rest for the load. The
    server takes the last ones: work pinned by hand tends to sit on the first."""
    cpus = sorted(os.sched_getaffinity(0))
    k = max(1, len(cpus) // 4)
    return cpus[-k:], (cpus[:-k] or cpus)


def cpuBusy(cpus):
    """Busy ticks (all but idle and iowait) summed over `cpus`, from /proc/stat."""
    want = {"cpu%d" % c for c in cpus}
    busy = 0
    with open("/proc/stat") as f:
        for line in f:
            parts = line.split()
            if parts and parts[0] in want:
                ticks = [int(x) for x in parts[1:]]
                busy += sum(ticks[:8]) - ticks[3] - ticks[4]
    return busy


# ---------------------------------------------------------------------------------------------
# Raw HTTP

def httpGet(port, path, agent, timeout=5.0):
    """One GET over a fresh connection: (status, [(name, value)], body, head bytes)."""
    req = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUser-Agent: %s\r\nAccept: */*\r\n"
           "Connection: close\r\n\r\n" % (path, port, agent)).encode()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(req)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    end = data.find(b"\r\n\r\n")
    if end < 0:
        raise OSError("no answer head")
    head, rest = data[:end], data[end + 4:]
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    fields = [tuple(x.strip() for x in line.split(":", 1)) for line in lines[1:]]
    names = {n.lower(): v for n, v in fields}
    if names.get("transfer-encoding", "").lower() == "chunked":
        body = b""
        while True:
            line, _, rest = rest.partition(b"\r\n")
            size = int(line.split(b";")[0], 16)
            if size == 0:
                break
            body, rest = body + rest[:size], rest[size + 2:]
    elif "content-length" in names:
        body = rest[:int(names["content-length"])]
    else:
        body = rest
    return status, fields, body, end + 4


def waitAnswer(port, proc, timeout, path="/1", poll=0.002):
    """Polls until the server answers a request; the moment of the first answer."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("server exited with status %s" % proc.returncode)
        try:
            httpGet(port, path, CURL_AGENT, timeout=max(1.0, timeout))
            return time.monotonic()
        except OSError:
            time.sleep(poll)
    raise RuntimeError("no answer within %.0f s" % timeout)


# ---------------------------------------------------------------------------------------------
# Servers

NGINX_CONF = """worker_processes {workers};
daemon off;
master_process on;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log warn;
worker_rlimit_nofile {nofile};
events {{
    worker_connections {connections};
}}
http {{
    access_log off;
    server_tokens off;
    sendfile on;
    tcp_nopush on;
    tcp_nodelay on;
{fileCache}    keepalive_requests 100000000;
    keepalive_timeout 600s;
    types {{ }}
    server {{
        listen 127.0.0.1:{plainPort} backlog=4096;
        root {work}/www-plain;
        default_type "text/plain; charset=utf-8";
        location = / {{ try_files /7 =404; }}
    }}
    server {{
        listen 127.0.0.1:{htmlPort} backlog=4096;
        root {work}/www-html;
        default_type "text/html; charset=utf-8";
    }}
}}
"""


class Server:
    """A running server under test: its process, ports, and the processes whose CPU counts."""

    def __init__(self, name, proc, plainPort, htmlPort):
        self.name, self.proc, self.plainPort, self.htmlPort = name, proc, plainPort, htmlPort

    def pids(self):
        return procTree(self.proc.pid)


def startTovix(binary, work, content, template, cpus, nofile=4096, tag="tovix"):
    port = freePort()
    out = open(os.path.join(work, tag + ".log"), "wb")
    p = spawn([binary, "-p", str(port), "-c", content, "-h", template], cpus=cpus, nofile=nofile,
              stdout=out, stderr=subprocess.STDOUT)
    return Server("tovix", p, port, port)


# nginx's cache of open files, or nothing: without it nginx opens, reads (sendfile) and closes
# the file for every request, the same file work as tovix's page.
NGINX_FILE_CACHE = """    open_file_cache max=1000 inactive=300s;
    open_file_cache_valid 300s;
"""


def startNginx(work, plainBody, htmlPage, cpus, nofile=4096, tag="nginx", cache=True, name="nginx"):
    root = os.path.join(work, tag)
    for sub, data in (("www-plain", plainBody), ("www-html", htmlPage)):
        os.makedirs(os.path.join(root, sub), exist_ok=True)
        with open(os.path.join(root, sub, "7"), "wb") as f:
            f.write(data)
    plainPort, htmlPort = freePort(), freePort()
    conf = os.path.join(root, "nginx.conf")
    with open(conf, "w") as f:
        f.write(NGINX_CONF.format(workers=len(cpus), work=root, nofile=nofile + 1024,
                                  connections=nofile, plainPort=plainPort, htmlPort=htmlPort,
                                  fileCache=NGINX_FILE_CACHE if cache else ""))
    out = open(os.path.join(root, "nginx.log"), "wb")
    p = spawn(["nginx", "-p", root, "-c", conf, "-e", os.path.join(root, "nginx-error.log")],
              cpus=cpus, nofile=nofile + 1024, stdout=out, stderr=subprocess.STDOUT)
    return Server(name, p, plainPort, htmlPort)


# h2o serves the same two roots; "/" gets file 7 as its index. No access log (none is
# configured), no Server field, keep-alive for as long as a run may hold a connection idle.
H2O_CONF = """num-threads: {workers}
max-connections: {connections}
http1-request-timeout: 600
send-server-name: OFF
error-log: {work}/h2o-error.log
{user}hosts:
  "127.0.0.1:{plainPort}":
    listen:
      host: 127.0.0.1
      port: {plainPort}
    paths:
      "/":
        file.dir: {work}/www-plain
        file.index: ["7"]
        file.mime.setdefaulttype: "text/plain; charset=utf-8"
  "127.0.0.1:{htmlPort}":
    listen:
      host: 127.0.0.1
      port: {htmlPort}
    paths:
      "/":
        file.dir: {work}/www-html
        file.mime.setdefaulttype: "text/html; charset=utf-8"
"""


def startH2o(work, plainBody, htmlPage, cpus, nofile=4096, tag="h2o"):
    root = os.path.join(work, tag)
    for sub, data in (("www-plain", plainBody), ("www-html", htmlPage)):
        os.makedirs(os.path.join(root, sub), exist_ok=True)
        with open(os.path.join(root, sub, "7"), "wb") as f:
            f.write(data)
    plainPort, htmlPort = freePort(), freePort()
    # Started as root, h2o would switch to nobody, who may not read the work folder.
    user = "user: %s\n" % pwd.getpwuid(os.geteuid()).pw_name if os.geteuid() == 0 else ""
    conf = os.path.join(root, "h2o.conf")
    with open(conf, "w") as f:
        f.write(H2O_CONF.format(workers=len(cpus), work=root, connections=nofile, user=user,
                                plainPort=plainPort, htmlPort=htmlPort))
    out = open(os.path.join(root, "h2o.log"), "wb")
    p = spawn(["h2o", "-c", conf], cpus=cpus, nofile=nofile + 1024, stdout=out,
              stderr=subprocess.STDOUT)
    return Server("h2o", p, plainPort, htmlPort)


# bench/limit.c, built by main: the zero-work loop.
LIMIT_BINARY = None


def fixedAnswer(body, ctype):
    return (b"HTTP/1.1 200 OK\r\nContent-Type: " + ctype.encode() + b"\r\nContent-Length: " +
            str(len(body)).encode() + b"\r\n\r\n" + body)


def startLimit(work, plainBody, htmlPage, cpus, nofile=4096, tag="limit", edge=False, name="limit"):
    """The zero-work loop on the server's CPUs, one thread per CPU, answering every request on
    one port with the plain answer and on the other with the page, fixed bytes read at start;
    with `edge`, its connections registered edge-triggered, as tovix's are."""
    if not LIMIT_BINARY:
        raise RuntimeError("bench/limit.c did not build")
    root = os.path.join(work, tag)
    os.makedirs(root, exist_ok=True)
    files = []
    for kind, body, ctype in (("plain", plainBody, "text/plain; charset=utf-8"),
                              ("html", htmlPage, "text/html; charset=utf-8")):
        path = os.path.join(root, kind + ".http")
        with open(path, "wb") as f:
            f.write(fixedAnswer(body, ctype))
        files.append(path)
    plainPort, htmlPort = freePort(), freePort()
    out = open(os.path.join(root, "limit.log"), "wb")
    p = spawn([LIMIT_BINARY] + (["--edge"] if edge else []) +
              [str(len(cpus)), str(plainPort), files[0], str(htmlPort), files[1]],
              cpus=cpus, nofile=nofile + 1024, stdout=out, stderr=subprocess.STDOUT)
    return Server(name, p, plainPort, htmlPort)


def buildLimit(build_dir, res):
    global LIMIT_BINARY
    target = os.path.join(build_dir, "limit")
    p = subprocess.run(["cc", "-O2", "-pthread", "-o", target, os.path.join(HERE, "limit.c")],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if p.returncode == 0:
        LIMIT_BINARY = target
    else:
        res["notes"].append("bench/limit.c does not build: %s" % p.stdout.decode(errors="replace")[-300:])


# ---------------------------------------------------------------------------------------------
# HTTP throughput

def parseWrk(text):
    r = {}
    m = re.search(r"Requests/sec:\s+([\d.]+)", text)
    r["rps"] = float(m.group(1)) if m else 0.0
    units = {"us": 1e-3, "ms": 1.0, "s": 1000.0}
    for pct in ("50", "99"):
        m = re.search(r"^\s+%s%%\s+([\d.]+)(us|ms|s)\s*$" % pct, text, re.M)
        r["p" + pct] = float(m.group(1)) * units[m.group(2)] if m else float("nan")
    # The thread statistics' line: average, deviation, maximum.
    m = re.search(r"^\s+Latency\s+[\d.]+(?:us|ms|s)\s+[\d.]+(?:us|ms|s)\s+([\d.]+)(us|ms|s)", text, re.M)
    r["max"] = float(m.group(1)) * units[m.group(2)] if m else float("nan")
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    r["bad"] = int(m.group(1)) if m else 0
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    r["errors"] = sum(int(x) for x in m.groups()) if m else 0
    return r


def runWrk(server, port, path, agent, conns, seconds, wrkCpus, serverCpus):
    threads = min(len(wrkCpus), conns)
    cmd = ["wrk", "-t", str(threads), "-c", str(conns), "-d", "%gs" % seconds, "--timeout", "5s",
           "--latency", "-H", "User-Agent: " + agent, "http://127.0.0.1:%d%s" % (port, path)]
    pids = server.pids()
    perThread0 = threadTicks(server.proc.pid)
    t0, c0, b0 = time.monotonic(), cpuTicks(pids), cpuBusy(serverCpus)
    p = spawn(cmd, cpus=wrkCpus, nofile=conns + 256, stdout=subprocess.PIPE,
              stderr=subprocess.STDOUT)
    out, _ = p.communicate(timeout=seconds + 60)
    started.remove(p)
    elapsed, c1, b1 = time.monotonic() - t0, cpuTicks(pids), cpuBusy(serverCpus)
    perThread1 = threadTicks(server.proc.pid)
    r = parseWrk(out.decode(errors="replace"))
    # Each thread's share of one CPU: an uneven split shows connections piling up on one worker.
    r["threads"] = sorted((100.0 * (perThread1[t] - perThread0.get(t, 0)) / CLK_TCK / elapsed
                           for t in perThread1), reverse=True)[:len(serverCpus) + 1]
    r["cpu"] = 100.0 * (c1 - c0) / CLK_TCK / elapsed / len(serverCpus)
    # What else kept the server's CPUs busy meanwhile (other processes, interrupts).
    r["other"] = max(0.0, 100.0 * ((b1 - b0) - (c1 - c0)) / CLK_TCK / elapsed / len(serverCpus))
    if r["rps"] == 0.0:
        r["raw"] = out.decode(errors="replace")[-400:]
    return r


def checkAnswers(server, fx):
    """What each server answers for the three requests, compared with the expected bodies."""
    notes = []
    heads = {}
    for what, port, path, agent, want, ctype in (
            ("plain", server.plainPort, "/7", CURL_AGENT, fx["plainBody"], "text/plain"),
            ("html", server.htmlPort, "/7", BROWSER_AGENT, fx["htmlPage"], "text/html"),
            ("random", server.plainPort, "/", CURL_AGENT, None, "text/plain")):
        status, fields, body, headBytes = httpGet(port, path, agent)
        names = [n for n, _ in fields]
        heads[what] = (headBytes, names)
        got = dict((n.lower(), v) for n, v in fields).get("content-type", "")
        if status != 200 or not got.startswith(ctype):
            notes.append("%s %s: status %d, Content-Type %r" % (server.name, what, status, got))
        if want is not None and body != want:
            notes.append("%s %s: body differs from the expected %d bytes (got %d)"
                         % (server.name, what, len(want), len(body)))
        if what == "random" and not body.startswith("Анек №".encode()):
            notes.append("%s random: unexpected body %r" % (server.name, body[:40]))
    return heads, notes


# The servers tovix is measured against: nginx and h2o as they are usually set up, nginx with its
# file cache off (the file opened and read for every request, as tovix's page is), and the
# zero-work loop. h2o 2.2 has no setting for its file cache, which keeps a file open only within
# one turn of its event loop. The command each needs.
PEERS = ("nginx", "h2o", "nginx-nocache", "limit", "limit-edge")
PEER_TOOLS = {"nginx": "nginx", "h2o": "h2o", "nginx-nocache": "nginx", "limit": "cc", "limit-edge": "cc"}
# Idle memory is measured for the servers as they are usually set up.
MEMORY_PEERS = ("nginx", "h2o")


def startPeer(name, work, fx, cpus, nofile=4096, tag=None):
    args = (work, fx["plainBody"], fx["htmlPage"], cpus)
    if name == "nginx-nocache":
        return startNginx(*args, nofile=nofile, tag=tag or name, cache=False, name=name)
    if name == "limit-edge":
        return startLimit(*args, nofile=nofile, tag=tag or name, edge=True, name=name)
    start = {"nginx": startNginx, "h2o": startH2o, "limit": startLimit}[name]
    return start(*args, nofile=nofile, tag=tag or name)


def pairRatios(ours, theirs):
    """Ratios of the runs of one round, tovix over the peer: neighbours in time share the
    machine's state, so the median of these is steadier than the ratio of the two medians."""
    pairs = list(zip(ours, theirs))
    return {
        "ratio": statistics.median(t["rps"] / n["rps"] for t, n in pairs if n["rps"]),
        "p99ratio": statistics.median(t["p99"] / n["p99"] for t, n in pairs if n["p99"]),
        "maxRatio": statistics.median(t["max"] / n["max"] for t, n in pairs if n["max"]),
        "cpuRatio": statistics.median((t["rps"] / t["cpu"]) / (n["rps"] / n["cpu"]) for t, n in pairs
                                      if t["cpu"] and n["cpu"] and n["rps"]),
    }


def httpPhase(cfg, fx, binary, work, serverCpus, wrkCpus, res):
    servers = []
    if binary:
        tovix = startTovix(binary, work, fx["content"], fx["template"], serverCpus)
        try:
            waitAnswer(tovix.plainPort, tovix.proc, 20)
            servers.append(tovix)
        except RuntimeError as e:
            res["notes"].append("tovix did not serve: %s" % e)
            stop(tovix.proc)
    for name in PEERS:
        if not shutil.which(PEER_TOOLS[name]):
            res["notes"].append("%s is missing: no figures against %s" % (PEER_TOOLS[name], name))
            continue
        try:
            peer = startPeer(name, work, fx, serverCpus)
        except RuntimeError as e:
            res["notes"].append("%s did not start: %s" % (name, e))
            continue
        try:
            waitAnswer(peer.plainPort, peer.proc, 10)
            servers.append(peer)
        except RuntimeError as e:
            res["notes"].append("%s did not serve: %s" % (name, e))
            stop(peer.proc)
    for s in servers:
        res["threads"][s.name] = sum(len(os.listdir("/proc/%d/task" % pid)) for pid in s.pids())
        heads, notes = checkAnswers(s, fx)
        res["heads"][s.name] = heads
        res["notes"] += notes

    scenarios = [("plain", "/7", CURL_AGENT, "plainPort"), ("html", "/7", BROWSER_AGENT, "htmlPort"),
                 ("random", "/", CURL_AGENT, "plainPort")]
    for s in servers:  # warm-up: first connections, page cache, CPU frequency
        runWrk(s, s.plainPort, "/7", CURL_AGENT, 64, cfg["warmup"], wrkCpus, serverCpus)
    for name, path, agent, portAttr in scenarios:
        for conns in (64, 512):
            key = "%s%d" % (name, conns)
            runs = {s.name: [] for s in servers}
            # Rounds interleave the servers (tovix, nginx, h2o, tovix, ...), so a change in the
            # machine's load falls on all of them rather than on one.
            for rnd in range(cfg["rounds"]):
                for s in servers:
                    r = runWrk(s, getattr(s, portAttr), path, agent, conns, cfg["seconds"], wrkCpus,
                               serverCpus)
                    runs[s.name].append(r)
                    log("  %-9s %-13s round %d: %9.0f req/s  p99 %7.2f ms  max %7.2f ms  cpu %5.1f%%  other %4.1f%%%s" % (
                        key, s.name, rnd + 1, r["rps"], r["p99"], r["max"], r["cpu"], r["other"],
                        "  BAD %d ERR %d" % (r["bad"], r["errors"]) if r["bad"] or r["errors"]
                        else ""))
                    if "raw" in r:
                        log(r["raw"])
            res["http"][key] = {n: summarise(v) for n, v in runs.items()}
            if "tovix" in runs:
                res["http"][key]["vs"] = {peer: pairRatios(runs["tovix"], runs[peer])
                                          for peer in PEERS if peer in runs}
    tovix = next((s for s in servers if s.name == "tovix"), None)
    if tovix:
        observedScenario(cfg, fx, binary, work, serverCpus, wrkCpus, res, tovix)
    for s in servers:
        stop(s.proc)


def observedPhase(cfg, fx, binary, work, serverCpus, wrkCpus, res):
    """The scenario with the access log and the metrics on alone (--parts observed)."""
    if not binary:
        return
    off = startTovix(binary, work, fx["content"], fx["template"], serverCpus)
    try:
        waitAnswer(off.plainPort, off.proc, 20)
        observedScenario(cfg, fx, binary, work, serverCpus, wrkCpus, res, off)
    except RuntimeError as e:
        res["notes"].append("tovix did not serve: %s" % e)
    finally:
        stop(off.proc)


def observedScenario(cfg, fx, binary, work, serverCpus, wrkCpus, res, off):
    """Plain answers with the access log and the metrics both on, in rounds interleaved with the
    same answers from `off`, the tovix with both off: the ratio is what watching it costs."""
    port, metricsPort = freePort(), freePort()
    accessLog = os.path.join(work, "tovix-access.log")
    env = dict(os.environ, TOVIX_METRICS_LISTEN=str(metricsPort), TOVIX_ACCESS_LOG=accessLog)
    out = open(os.path.join(work, "tovix-observed.log"), "wb")
    p = spawn([binary, "-p", str(port), "-c", fx["content"], "-h", fx["template"]], cpus=serverCpus,
              nofile=4096, stdout=out, stderr=subprocess.STDOUT, env=env)
    on = Server("tovix", p, port, port)
    try:
        waitAnswer(port, p, 20)
        runWrk(on, port, "/7", CURL_AGENT, 64, cfg["warmup"], wrkCpus, serverCpus)
        runs = {"off": [], "on": []}
        for rnd in range(cfg["rounds"]):
            for name, s in (("off", off), ("on", on)):
                r = runWrk(s, s.plainPort, "/7", CURL_AGENT, 64, cfg["seconds"], wrkCpus, serverCpus)
                runs[name].append(r)
                log("  plain64   both %-3s round %d: %9.0f req/s  p99 %7.2f ms  cpu %5.1f%%" % (
                    name, rnd + 1, r["rps"], r["p99"], r["cpu"]))
        page = urllib.request.urlopen("http://127.0.0.1:%d/metrics" % metricsPort, timeout=5).read().decode()
        dropped = re.search(r"^tovix_access_log_dropped_lines_total (\d+)$", page, re.M)
        res["observed"] = dict(pairRatios(runs["on"], runs["off"]), off=summarise(runs["off"]),
                               on=summarise(runs["on"]), droppedLines=int(dropped.group(1)) if dropped else None)
    except (RuntimeError, OSError) as e:
        res["notes"].append("tovix with the access log and metrics on: %s" % e)
    finally:
        stop(p)
        if os.path.exists(accessLog):
            os.unlink(accessLog)


def summarise(runs):
    return {
        "rps": statistics.median(r["rps"] for r in runs),
        "p50": statistics.median(r["p50"] for r in runs),
        "p99": statistics.median(r["p99"] for r in runs),
        "max": statistics.median(r["max"] for r in runs),
        "cpu": statistics.median(r["cpu"] for r in runs),
        "minCpu": min(r["cpu"] for r in runs),
        "maxOther": max(r["other"] for r in runs),
        "bad": sum(r["bad"] for r in runs),
        "errors": sum(r["errors"] for r in runs),
        "runs": [round(r["rps"]) for r in runs],
        "threads": [round(x) for x in runs[-1]["threads"]],
    }


# ---------------------------------------------------------------------------------------------
# Memory

def memoryPhase(cfg, fx, binary, work, serverCpus, wrkCpus, res):
    count = cfg["connections"]
    nofile = count + 1024
    makers = []
    if binary:
        makers.append(("tovix", lambda: startTovix(binary, work, fx["content"], fx["template"],
                                                   serverCpus, nofile=nofile, tag="tovix-mem")))
    for peer in MEMORY_PEERS:
        if shutil.which(peer):
            makers.append((peer, lambda peer=peer: startPeer(peer, work, fx, serverCpus, nofile=nofile,
                                                             tag=peer + "-mem")))
    for name, make in makers:
        s = make()
        try:
            waitAnswer(s.plainPort, s.proc, 20, path="/7")
            time.sleep(0.3)
            before = statusKiB(s.pids(), "VmRSS")
            client = spawn([PYTHON, os.path.join(HERE, "idle_client.py"), str(s.plainPort),
                            str(count)], cpus=wrkCpus, nofile=nofile, stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, text=True)
            ready = client.stdout.readline().strip()
            time.sleep(0.5)
            after = statusKiB(s.pids(), "VmRSS")
            client.stdin.write("\n")
            client.stdin.flush()
            closed = client.stdout.readline().strip()
            client.wait(timeout=60)
            started.remove(client)
            m = re.match(r"ready answered=(\d+) failed=(\d+)", ready)
            answered = int(m.group(1)) if m else 0
            res["memory"][name] = {
                "startKiB": before, "afterKiB": after, "answered": answered,
                "failed": count - answered, "closed": closed,
                "kibPerConn": (after - before) / count,
            }
            if answered != count:
                res["notes"].append("%s memory: only %d of %d connections got their answer"
                                    % (name, answered, count))
            if closed != "closed=0":
                res["notes"].append("%s memory: server closed idle connections (%s)"
                                    % (name, closed))
        except RuntimeError as e:
            res["notes"].append("%s memory: %s" % (name, e))
        finally:
            stop(s.proc)


# ---------------------------------------------------------------------------------------------
# Loading and conversion

def warmFile(path):
    with open(path, "rb") as f:
        while f.read(1 << 24):
            pass


def loadPhase(cfg, fx, binary, work, serverCpus, res):
    path = fx["load"]
    warmFile(path)
    size = os.path.getsize(path)
    out = {"fileBytes": size}
    if binary:
        times, peaks = [], []
        for _ in range(cfg["loadRuns"]):
            s = None
            try:
                t0 = time.monotonic()
                s = startTovix(binary, work, path, fx["template"], serverCpus, tag="tovix-load")
                t1 = waitAnswer(s.plainPort, s.proc, 120, path="/1", poll=0.001)
                times.append(t1 - t0)
                peaks.append(statusKiB([s.proc.pid], "VmHWM"))
            except RuntimeError as e:
                res["notes"].append("tovix load: %s" % e)
                break
            finally:
                if s:
                    stop(s.proc)
        if times:
            out["tovix"] = {"seconds": statistics.median(times), "peakKiB": max(peaks)}
    code = "import json, sys\nwith open(sys.argv[1], encoding='utf-8') as f:\n    json.load(f)\n"
    times, peaks = [], []
    for _ in range(cfg["pyRuns"]):
        t, peak, status = timed([PYTHON, "-c", code, path], cpus=serverCpus)
        times.append(t)
        peaks.append(peak)
    out["python"] = {"seconds": statistics.median(times), "peakKiB": max(peaks)}
    res["load"] = out


# The libraries the program has always been linked with; anything else is a new dependency.
KNOWN_LIBRARIES = {"libutf8proc.so.2", "libstdc++.so.6", "libm.so.6", "libgcc_s.so.1", "libc.so.6"}


def debianPackageOf(path):
    """The Debian package that installed the library at `path` (under either name that the
    merged /usr gives it), or None."""
    real = os.path.realpath(path)
    candidates = []
    for p in (path, real):
        candidates += [p, p[4:] if p.startswith("/usr/") else "/usr" + p]
    for c in candidates:
        q = subprocess.run(["dpkg", "-S", c], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                           text=True)
        if q.returncode == 0 and q.stdout:
            return q.stdout.split(":")[0].strip()
    return None


def runtimeLibraries(binary):
    """What the binary needs at run time: its direct libraries (readelf), each library the loader
    finds for it (ldd) with the Debian package that holds it."""
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]",
                        subprocess.run(["readelf", "-d", binary], stdout=subprocess.PIPE,
                                       text=True).stdout)
    found = {}
    for line in subprocess.run(["ldd", binary], stdout=subprocess.PIPE, text=True).stdout.splitlines():
        m = re.match(r"\s*(\S+) => (\S+) \(", line) or re.match(r"\s*(/\S+) \(", line)
        if not m:
            continue
        name, where = (m.group(1), m.group(2)) if m.lastindex == 2 else (os.path.basename(m.group(1)),
                                                                          m.group(1))
        found[name] = {"path": where, "package": debianPackageOf(where) if where != "not" else None}
    return {
        "needed": needed,
        "libraries": found,
        "notDebian": sorted(n for n, v in found.items() if not v["package"]),
        "new": sorted(n for n in needed if n not in KNOWN_LIBRARIES),
    }


def startupPhase(cfg, binary, work, serverCpus, res):
    """Start-up with the bundled example until the first answer, and the binary's libraries."""
    if not binary:
        return
    content = os.path.join(ROOT, "examples", "content.json")
    template = os.path.join(ROOT, "examples", "template.html")
    times = []
    for _ in range(cfg["startRuns"]):
        t0 = time.monotonic()
        s = startTovix(binary, work, content, template, serverCpus, tag="tovix-start")
        try:
            times.append(waitAnswer(s.plainPort, s.proc, 10, path="/1", poll=0.001) - t0)
        except RuntimeError as e:
            res["notes"].append("tovix start-up: %s" % e)
            return
        finally:
            stop(s.proc)
    res["startup"] = {"seconds": statistics.median(times), "runs": times,
                      "binaryBytes": os.path.getsize(binary)}
    res["runtime"] = runtimeLibraries(binary)


def convertPhase(cfg, fx, binary, work, serverCpus, res):
    out = {}
    conv = os.path.join(work, "convert")
    os.makedirs(conv, exist_ok=True)
    jqProgram = os.path.join(HERE, "convert.jq")

    # Equivalence on a small export with every text form: tovix, python3 and jq give the same data.
    small = {}
    if binary:
        small["tovix"] = os.path.join(conv, "check-tovix.json")
        subprocess.run([binary, "-j", fx["checkExport"], "-c", small["tovix"]], check=False,
                       stdout=subprocess.DEVNULL)
    small["python"] = os.path.join(conv, "check-python.json")
    subprocess.run([PYTHON, os.path.join(HERE, "py_convert.py"), fx["checkExport"], small["python"]],
                   check=True)
    small["jq"] = os.path.join(conv, "check-jq.json")
    with open(small["jq"], "wb") as f:
        subprocess.run(["jq", "--indent", "2", "-f", jqProgram, fx["checkExport"]], stdout=f,
                       check=True)
    data = {}
    for k, p in small.items():
        try:
            with open(p, encoding="utf-8") as f:
                data[k] = json.load(f)
        except (OSError, ValueError) as e:
            res["notes"].append("conversion check: %s output unreadable: %s" % (k, e))
    if data.get("python") != data.get("jq"):
        res["notes"].append("conversion check: the jq program and python3 disagree")
    if "tovix" in small:
        if data.get("tovix") != data.get("python"):
            res["notes"].append("conversion check: tovix's output differs from python3's and jq's")
        out["checkSame"] = data.get("tovix") == data.get("python") == data.get("jq")

    path = fx["export"]
    warmFile(path)
    out["fileBytes"] = os.path.getsize(path)
    outputs = {}
    if binary:
        times, peaks = [], []
        outputs["tovix"] = os.path.join(conv, "tovix.json")
        said = os.path.join(conv, "tovix-stdout.txt")
        # One run first that is not counted: after a pause the host supplies the memory of the
        # first large run afresh, which takes it two to three times as long, while the floor's
        # runs, which follow these, always find it warm.
        timed([binary, "-j", path, "-c", outputs["tovix"]], cpus=serverCpus)
        for _ in range(cfg["loadRuns"]):
            with open(said, "wb") as f:
                t, peak, status = timed([binary, "-j", path, "-c", outputs["tovix"]],
                                        cpus=serverCpus, stdout=f)
            times.append(t)
            peaks.append(peak)
        with open(said, encoding="utf-8", errors="replace") as f:
            line = f.read().strip()
        if not line.startswith("JSON файл успешно записан по пути"):
            res["notes"].append("tovix conversion failed: %s" % line[:200])
        out["tovix"] = {"seconds": statistics.median(times), "peakKiB": max(peaks), "runs": times}
    outputs["python"] = os.path.join(conv, "python.json")
    floorPhase(cfg, path, outputs, conv, serverCpus, out, res)
    t, peak, _ = timed([PYTHON, os.path.join(HERE, "py_convert.py"), path, outputs["python"]],
                       cpus=serverCpus)
    out["python"] = {"seconds": t, "peakKiB": peak}
    outputs["jq"] = os.path.join(conv, "jq.json")
    with open(outputs["jq"], "wb") as f:
        t, peak, _ = timed(["jq", "--indent", "2", "-f", jqProgram, path], cpus=serverCpus,
                           stdout=f)
    out["jq"] = {"seconds": t, "peakKiB": peak}
    if "tovix" in outputs:
        out["sameBytesAsPython"] = sameFile(outputs["tovix"], outputs["python"])
    res["convert"] = out


def floorPhase(cfg, path, outputs, conv, cpus, out, res):
    """The time to read the export into memory and to write, flush and rename a file of the
    output's size (tovix's output, else the export's size), on the conversion's CPUs: read by one
    thread, and by as many as the conversion's reader uses there (up to 4), each into plain fresh
    memory and into huge pages, each written with and without the writeback started as it goes.
    The quickest run of each; the floor is the quickest of them."""
    try:
        size = os.path.getsize(outputs["tovix"])
    except (KeyError, OSError):
        size = out["fileBytes"]
    ways = [(readers, huge, writeback) for readers in sorted({1, min(len(cpus), 4)})
            for huge in (False, True) for writeback in (False, True)]
    found = {}
    for _ in range(cfg["loadRuns"]):
        for way in ways:
            readers, huge, writeback = way
            p = spawn([PYTHON, os.path.join(HERE, "floor.py"), path, str(size),
                       os.path.join(conv, "floor.json"), str(readers)] + (["huge"] if huge else []) +
                      (["writeback"] if writeback else []),
                      cpus=cpus, stdout=subprocess.PIPE, text=True)
            said, _ = p.communicate(timeout=300)
            started.remove(p)
            m = re.match(r"read=([\d.]+) write=([\d.]+) flush=([\d.]+)", said)
            if not m:
                res["notes"].append("conversion floor: no figures (status %d)" % p.returncode)
                return
            run = [float(x) for x in m.groups()]
            if way not in found or sum(run) < sum(found[way]):
                found[way] = run
    out["floorWays"] = [{"readers": r, "hugePages": h, "writeback": b, "read": v[0], "write": v[1],
                         "flush": v[2], "seconds": sum(v)} for (r, h, b), v in sorted(found.items())]
    best = min(out["floorWays"], key=lambda w: w["seconds"])
    out["floor"] = dict(best, outputBytes=size)


def sameFile(a, b):
    try:
        if os.path.getsize(a) != os.path.getsize(b):
            return False
        with open(a, "rb") as fa, open(b, "rb") as fb:
            while True:
                x, y = fa.read(1 << 24), fb.read(1 << 24)
                if x != y:
                    return False
                if not x:
                    return True
    except OSError:
        return False


# ---------------------------------------------------------------------------------------------
# Micro-benchmarks

def microPhase(cfg, build, cpus, res):
    folder = os.path.join(build, "bench")
    found = sorted(f for f in os.listdir(folder) if f.startswith("micro_")) if os.path.isdir(folder) else []
    for name in found:
        exe = os.path.join(folder, name)
        if not os.access(exe, os.X_OK) or os.path.isdir(exe):
            continue
        p = spawn([exe, "--benchmark_min_time=%g" % cfg["microTime"], "--benchmark_format=json"],
                  cpus=cpus, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        out, _ = p.communicate(timeout=300)
        started.remove(p)
        try:
            for b in json.loads(out)["benchmarks"]:
                unit = {"ns": 1, "us": 1e3, "ms": 1e6}[b.get("time_unit", "ns")]
                res["micro"].append({"name": b["name"], "ns": b["real_time"] * unit,
                                     "bytesPerSecond": b.get("bytes_per_second"),
                                     "itemsPerSecond": b.get("items_per_second")})
        except (ValueError, KeyError):
            res["notes"].append("%s gave no results (status %d)" % (name, p.returncode))


# ---------------------------------------------------------------------------------------------
# Build

def exportHead(folder):
    """The last commit's tree in `folder`/source, so half-saved edits in the work tree stay out."""
    source = os.path.join(folder, "source")
    shutil.rmtree(source, ignore_errors=True)
    os.makedirs(source)
    archive = subprocess.Popen(["git", "-C", ROOT, "archive", "HEAD"], stdout=subprocess.PIPE)
    subprocess.run(["tar", "-x", "-C", source], stdin=archive.stdout, check=True)
    if archive.wait() != 0:
        raise RuntimeError("git archive failed")
    return source


# Parallel compile jobs: the machine is often shared, so a build takes at most six cores.
BUILD_JOBS = os.environ.get("BENCH_JOBS", str(min(6, os.cpu_count() or 1)))


def build(folder, res, source=ROOT):
    """Configures and builds tovix in Release mode, then each micro-benchmark that compiles."""
    subprocess.run(["cmake", "-S", source, "-B", folder, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DTOVIX_BENCH=ON", "-DTOVIX_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
    p = subprocess.run(["ninja", "-C", folder, "-j", BUILD_JOBS, "tovix"], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT)
    binary = os.path.join(folder, "tovix")
    if p.returncode != 0:
        res["notes"].append("tovix does not build yet; nginx and the baselines only")
        log(p.stdout.decode(errors="replace")[-2000:])
        binary = None
    targets = subprocess.run(["ninja", "-C", folder, "-t", "targets", "all"], stdout=subprocess.PIPE,
                             text=True).stdout
    micro = sorted({line.split(":")[0].rsplit("/", 1)[-1] for line in targets.splitlines()
                    if re.match(r"^(bench/)?micro_\w+:", line)})
    for t in micro:
        q = subprocess.run(["ninja", "-C", folder, "-j", BUILD_JOBS, t], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT)
        if q.returncode != 0:
            res["notes"].append("%s does not build yet" % t)
    return binary


# ---------------------------------------------------------------------------------------------
# Report

def ratio(a, b):
    return a / b if a and b else None


def fmt(x, form="%.2f"):
    return "n/a" if x is None else form % x


def httpReport(res, serverCpus, add):
    """The throughput table: one row per server, the peers' rows with tovix's ratios to them."""
    add("")
    add("HTTP (wrk, keep-alive)  server              req/s  cpu%   p50 ms   p99 ms   max ms |  ratio  p99 r.  max r.  per-cpu r.")
    for key, v in res["http"].items():
        m = re.match(r"([a-z]+)(\d+)", key)
        label = "%s c=%s" % m.groups()
        for name in ("tovix",) + PEERS:
            s = v.get(name)
            if not s:
                continue
            vs = v.get("vs", {}).get(name, {})
            flag = ""
            if s["bad"] or s["errors"]:
                flag += " [%d non-2xx, %d socket errors]" % (s["bad"], s["errors"])
            if s["minCpu"] < 85:
                flag += " [%.0f%% cpu]" % s["minCpu"]
            if s["maxOther"] >= 10:
                flag += " [other work %.0f%%]" % s["maxOther"]
            ratios = "%6s  %6s  %6s  %10s" % (fmt(vs.get("ratio")), fmt(vs.get("p99ratio")),
                                               fmt(vs.get("maxRatio")), fmt(vs.get("cpuRatio"))) \
                if vs else "%6s  %6s  %6s  %10s" % ("", "", "", "")
            add("  %-21s %-13s %10s %5s %8s %8s %8s | %s%s" % (
                label, name, fmt(s["rps"], "%.0f"), fmt(s["cpu"], "%.0f"), fmt(s["p50"]),
                fmt(s["p99"]), fmt(s.get("max")), ratios, flag))
            label = ""
    add("  ratio: median over the rounds of tovix's req/s over that server's in the same round; p99"
        " r. and max r.: tovix's p99 and maximum latency over that server's (lower is better);"
        " max ms: the median over the rounds of each run's slowest answer; nginx-nocache: nginx"
        " with open_file_cache off; limit: bench/limit.c, a loop that answers fixed bytes and does"
        " nothing else, on the same CPUs, its connections level-triggered; limit-edge: the same"
        " loop with its connections registered edge-triggered, as tovix's are; per-cpu r.: req/s per server CPU,"
        " tovix over that server; cpu%%: the server's use of its %d cores, median; [N%% cpu]: a run"
        " where the server was not saturated; [other work N%%]: the most CPU that other processes"
        " took from the server's cores in a run" % len(serverCpus))
    heads = res["heads"]
    if "tovix" in heads:
        th = heads["tovix"]["plain"]
        ours = {x.lower() for x in th[1]}
        parts = ["tovix %d bytes (%s)" % (th[0], ", ".join(th[1]))]
        for peer in PEERS:
            if peer in heads:
                ph = heads[peer]["plain"]
                extra = [n for n in ph[1] if n.lower() not in ours]
                parts.append("%s %d bytes, with %s besides" % (peer, ph[0], ", ".join(extra) or "nothing"))
        add("  answer heads: " + "; ".join(parts))
    split = ["%s %s" % (k, "/".join(map(str, v["tovix"]["threads"])))
             for k, v in res["http"].items() if "tovix" in v]
    if split:
        add("  tovix CPU % per thread (last run of each): " + ", ".join(split))
    if res["threads"]:
        add("  threads: " + ", ".join("%s %d" % kv for kv in res["threads"].items())
            + " (nginx: master and workers; h2o: its process, with its crash-handler helper)")


def figures(res):
    """Every figure of the run by its key in the last line; None where it was not measured."""
    http = res["http"]

    def worst(prefix, peer, field, pick):
        vals = [v["vs"][peer][field] for k, v in http.items()
                if k.startswith(prefix) and peer in v.get("vs", {}) and v["vs"][peer][field]]
        return pick(vals) if vals else None

    def vsPeer(peer):
        suffix = "_vs_" + peer
        return [
            ("plain" + suffix, worst("plain", peer, "ratio", min)),
            ("html" + suffix, worst("html", peer, "ratio", min)),
            ("random" + suffix, worst("random", peer, "ratio", min)),
            ("p99" + suffix, max([v for v in (worst("plain", peer, "p99ratio", max),
                                              worst("random", peer, "p99ratio", max)) if v],
                                 default=None)),
        ]

    def perPoint(peer, keys):
        return [("%s_vs_%s" % (key, peer), http[key]["vs"][peer]["ratio"]) for key in keys
                if peer in http.get(key, {}).get("vs", {})]

    # The keys of earlier versions first, in their order; then the newer ones.
    points = ("plain64", "plain512", "random64", "random512")
    fields = vsPeer("nginx")
    mem = res["memory"]
    fields.append(("kib_per_conn", mem.get("tovix", {}).get("kibPerConn")))
    L, C = res["load"], res["convert"]
    fields.append(("load_vs_python", ratio(L.get("python", {}).get("seconds"),
                                           L.get("tovix", {}).get("seconds"))))
    fields.append(("convert_vs_python", ratio(C.get("python", {}).get("seconds"),
                                              C.get("tovix", {}).get("seconds"))))
    fields.append(("convert_vs_jq", ratio(C.get("jq", {}).get("seconds"),
                                          C.get("tovix", {}).get("seconds"))))
    fields += perPoint("nginx", points)
    if L.get("tovix"):
        fields.append(("load_peak_x_file", L["tovix"]["peakKiB"] * 1024 / L["fileBytes"]))
    if C.get("tovix"):
        fields.append(("convert_peak_x_file", C["tovix"]["peakKiB"] * 1024 / C["fileBytes"]))
    fields += perPoint("nginx", ("html64", "html512"))
    fields += vsPeer("h2o") + perPoint("h2o", points + ("html64", "html512"))
    # Newer still: the maximum latency, nginx without its file cache, the zero-work loop.
    fields.append(("maxlat_vs_h2o", max([v for v in (worst("plain", "h2o", "maxRatio", max),
                                                     worst("random", "h2o", "maxRatio", max)) if v],
                                        default=None)))
    fields.append(("html_vs_nginx_nocache", worst("html", "nginx-nocache", "ratio", min)))
    fields += [(key.replace("-", "_"), value) for key, value in vsPeer("limit")[:3]]
    for peer in MEMORY_PEERS:
        fields.append(("%s_kib_per_conn" % peer, mem.get(peer, {}).get("kibPerConn")))
    floor = C.get("floor", {}).get("seconds")
    fields.append(("convert_floor_s", floor))
    fields.append(("convert_x_floor", ratio(C.get("tovix", {}).get("seconds"), floor)))
    fields.append(("startup_s", res["startup"].get("seconds")))
    rt = res["runtime"]
    fields.append(("nondebian_libs", len(rt["notDebian"]) if rt else None))
    fields.append(("new_libs", len(rt["new"]) if rt else None))
    # Newest: the zero-work loop told of its connections the way tovix is.
    fields += [(key.replace("-", "_"), value) for key, value in vsPeer("limit-edge")[:3]]
    return fields


def targetList(values):
    """Each target: what it asks, its figure, the comparison, the bound, and where it helps the
    reader, the figure it stands beside."""
    v = values.get
    return [
        ("plain >= 1.6x nginx at 64 and 512 connections", v("plain_vs_nginx"), ">=", 1.6),
        ("plain >= 1.25x h2o at 64 connections", v("plain64_vs_h2o"), ">=", 1.25),
        ("plain >= 1.2x h2o at 512 connections", v("plain512_vs_h2o"), ">=", 1.2),
        ("random >= 1.6x nginx at 64 and 512 connections", v("random_vs_nginx"), ">=", 1.6),
        ("random >= 1.25x h2o at 64 connections", v("random64_vs_h2o"), ">=", 1.25),
        ("random >= 1.2x h2o at 512 connections", v("random512_vs_h2o"), ">=", 1.2),
        ("p99 of plain and random no worse than nginx's", v("p99_vs_nginx"), "<=", 1.0),
        ("p99 of plain and random no worse than h2o's", v("p99_vs_h2o"), "<=", 1.0),
        ("HTML >= 1.0x nginx serving the page as a file", v("html_vs_nginx"), ">=", 1.0,
         "%s x h2o" % fmt(v("html_vs_h2o"))),
        ("HTML >= 1.1x nginx with its file cache off", v("html_vs_nginx_nocache"), ">=", 1.1),
        ("HTML >= 0.75x h2o serving the page as a file", v("html_vs_h2o"), ">=", 0.75),
        ("plain >= 0.95x the zero-work loop", v("plain_vs_limit"), ">=", 0.95,
         "%s x it edge-triggered" % fmt(v("plain_vs_limit_edge"))),
        ("random >= 0.95x the zero-work loop", v("random_vs_limit"), ">=", 0.95,
         "%s x it edge-triggered" % fmt(v("random_vs_limit_edge"))),
        ("maximum latency of plain and random no worse than h2o's", v("maxlat_vs_h2o"), "<=", 1.0),
        ("<= 0.6 KiB per idle connection, 10,000 held", v("kib_per_conn"), "<=", 0.6,
         "nginx %s, h2o %s" % (fmt(v("nginx_kib_per_conn")), fmt(v("h2o_kib_per_conn")))),
        ("load peak memory <= 1.25x the file", v("load_peak_x_file"), "<=", 1.25),
        ("load >= 8x faster than python3 json.load", v("load_vs_python"), ">=", 8.0),
        ("conversion >= 20x faster than jq", v("convert_vs_jq"), ">=", 20.0),
        ("conversion >= 12x faster than python3", v("convert_vs_python"), ">=", 12.0),
        ("conversion peak memory <= 1.5x the export", v("convert_peak_x_file"), "<=", 1.5),
        ("conversion within 1.5x of its floor (read + write)", v("convert_x_floor"), "<=", 1.5,
         "floor %s s" % fmt(v("convert_floor_s"), "%.3f")),
        ("start-up <= 0.1 s with the bundled example", v("startup_s"), "<=", 0.1),
        ("no run-time library from outside Debian", v("nondebian_libs"), "<=", 0),
    ]


def report(cfg, res, serverCpus, wrkCpus):
    lines = []
    add = lines.append
    add("")
    add("tovix benchmark (%s): server on CPUs %s, wrk on %d CPUs; %d x %g s per point, medians"
        % ("quick" if cfg["quick"] else "full", ",".join(map(str, serverCpus)), len(wrkCpus),
           cfg["rounds"], cfg["seconds"]))
    add("load average %.1f at the start, %.1f at the end (%d CPUs)%s%s" % (
        res["loadStart"], os.getloadavg()[0], os.cpu_count(),
        ": other work was running, figures are noisy" if res["loadStart"] > 1.5 else "",
        "; everything measured ran at nice %d" % cfg["nice"] if cfg["nice"] else ""))
    if res["http"]:
        httpReport(res, serverCpus, add)
    if res.get("observed"):
        O = res["observed"]
        add("  plain c=64, access log and metrics both on: %.0f req/s against %.0f with both off, ratio %.3f,"
            " per CPU %.3f (medians of round pairs; %s lines dropped)" % (
                O["on"]["rps"], O["off"]["rps"], O["ratio"], O["cpuRatio"], O["droppedLines"]))
    mem = res["memory"]
    if mem:
        add("")
        add("Memory                   start RSS KiB  RSS with %d idle KiB  KiB per idle connection"
            % cfg["connections"])
        for name, m in mem.items():
            add("  %-22s %13d  %20d  %8.2f   (%d answered, %s)" % (
                name, m["startKiB"], m["afterKiB"], m["kibPerConn"], m["answered"], m["closed"]))
    if res["load"]:
        L = res["load"]
        add("")
        add("Load %.0f MB content file (%d messages): start-up until the first answer"
            % (L["fileBytes"] / 1e6, cfg["loadCount"]))
        for name in ("tovix", "python"):
            if name in L:
                add("  %-22s %8.3f s  peak %7.0f MiB  (%.2fx the file)" % (
                    name if name == "tovix" else "python3 json.load", L[name]["seconds"],
                    L[name]["peakKiB"] / 1024, L[name]["peakKiB"] * 1024 / L["fileBytes"]))
    if res["convert"]:
        C = res["convert"]
        add("")
        add("Convert %.0f MB export" % (C["fileBytes"] / 1e6))
        for name, label in (("tovix", "tovix -j"), ("python", "python3 load+dump"), ("jq", "jq")):
            if name in C:
                add("  %-22s %8.3f s  peak %7.0f MiB  (%.2fx the file)" % (
                    label, C[name]["seconds"], C[name]["peakKiB"] / 1024,
                    C[name]["peakKiB"] * 1024 / C["fileBytes"]))
        if "floor" in C:
            F = C["floor"]
            for w in C["floorWays"]:
                add("  %-22s %8.3f s  read %.3f s + write %.3f s + flush and rename %.3f s of %.0f MB" % (
                    "floor, %d reader%s%s%s" % (w["readers"], "" if w["readers"] == 1 else "s",
                                                ", huge" if w.get("hugePages") else "",
                                                ", wb" if w.get("writeback") else ""),
                    w["seconds"], w["read"], w["write"], w["flush"], F["outputBytes"] / 1e6))
            if "tovix" in C and F["seconds"]:
                add("  tovix takes %.2fx the floor (%.3f s)" % (C["tovix"]["seconds"] / F["seconds"],
                                                             F["seconds"]))
        if "checkSame" in C:
            add("  small export: tovix, python3 and jq give %s data" % (
                "the same" if C["checkSame"] else "DIFFERENT"))
        if "sameBytesAsPython" in C:
            add("  large export: tovix's file is %s python3's" % (
                "byte for byte" if C["sameBytesAsPython"] else "NOT byte for byte"))
    if res["startup"]:
        S, R = res["startup"], res["runtime"]
        add("")
        add("Start-up with examples/: %.3f s to the first answer (median of %d; %s s)" % (
            S["seconds"], len(S["runs"]), ", ".join("%.3f" % t for t in S["runs"])))
        add("  binary: one file of %.1f MiB; libraries it needs: %s" % (
            S["binaryBytes"] / 1048576, ", ".join(R["needed"])))
        add("  loaded: %s" % ", ".join("%s (%s)" % (n, v["package"] or "NOT FROM DEBIAN")
                                       for n, v in R["libraries"].items()))
        add("  new since the known set (%s): %s" % (", ".join(sorted(KNOWN_LIBRARIES)),
                                                    ", ".join(R["new"]) or "none"))
    if res["micro"]:
        add("")
        add("Micro-benchmarks (Google Benchmark)        ns/op      throughput")
        for b in res["micro"]:
            tp = ""
            if b["bytesPerSecond"]:
                tp = "%8.0f MB/s" % (b["bytesPerSecond"] / 1e6)
            elif b["itemsPerSecond"]:
                tp = "%8.2f M/s" % (b["itemsPerSecond"] / 1e6)
            add("  %-40s %10.1f  %s" % (b["name"], b["ns"], tp))
    if res["notes"]:
        add("")
        add("Notes:")
        for n in res["notes"]:
            add("  - " + n)

    fields = figures(res)
    values = dict(fields)
    add("")
    add("Targets")
    met = missed = 0
    for text, value, op, bound, *reference in targetList(values):
        if value is None:
            verdict = "not measured"
        elif value >= bound if op == ">=" else value <= bound:
            verdict, met = "met", met + 1
        else:
            verdict, missed = "NOT MET", missed + 1
        add("  %-50s %8s  %-12s %s" % (text, fmt(value, "%.2f"), verdict,
                                       "(%s)" % reference[0] if reference else ""))
    fields += [("targets_met", met), ("targets_not_met", missed)]
    add("")
    add("bench: " + " ".join("%s=%s" % (k, fmt(v, "%.3g")) for k, v in fields))
    print("\n".join(line.rstrip() for line in lines), flush=True)


# ---------------------------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--build", default=os.path.join(ROOT, "build-bench"))
    ap.add_argument("--skip-build", action="store_true")
    ap.add_argument("--from-head", action="store_true",
                    help="build the last commit (exported into BUILD/source), not the work tree")
    ap.add_argument("--nice", type=int, default=0,
                    help="run servers, load generators and baselines at this nice value (e.g. -10 "
                         "on a machine shared with other work)")
    ap.add_argument("--parts", default="http,memory,load,convert,startup,micro")
    args = ap.parse_args()
    build_dir = os.path.abspath(args.build)
    quick = args.quick
    cfg = dict(
        quick=quick,
        seconds=1.0 if quick else 5.0,
        rounds=1 if quick else 5,
        warmup=0.5 if quick else 2.0,
        connections=10000,
        loadRuns=1 if quick else 3,
        startRuns=3 if quick else 9,
        pyRuns=1 if quick else 2,
        microTime=0.01 if quick else 0.2,
        nice=args.nice,
        loadCount=100000 if quick else 1000000,
    )
    parts = set(args.parts.split(","))
    global priority
    priority = args.nice
    res = {"http": {}, "heads": {}, "threads": {}, "memory": {}, "load": {}, "convert": {}, "micro": [], "notes": [],
           "startup": {}, "runtime": {},
           "loadStart": os.getloadavg()[0]}
    for tool in ("wrk", "nginx", "h2o", "jq", "cmake", "ninja"):
        if not shutil.which(tool):
            sys.exit("bench: %s is missing (make bench installs it)" % tool)

    work = os.path.join(build_dir, "bench-run")
    os.makedirs(work, exist_ok=True)
    t0 = time.monotonic()
    # The last commit gets a CMake folder of its own: one folder serves one source tree.
    cmakeDir = os.path.join(build_dir, "head") if args.from_head else build_dir
    if args.skip_build:
        binary = os.path.join(cmakeDir, "tovix")
        binary = binary if os.access(binary, os.X_OK) else None
    else:
        source = exportHead(build_dir) if args.from_head else ROOT
        log("bench: building tovix (Release) from %s in %s" % (source, cmakeDir))
        binary = build(cmakeDir, res, source)
    if "http" in parts:
        buildLimit(build_dir, res)
    log("bench: fixtures")
    fx = fixtures.ensure(os.path.join(build_dir, "bench-fixtures"), quick)
    serverCpus, wrkCpus = cpuSets()
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(1))
    try:
        phases = [
            ("http", lambda: httpPhase(cfg, fx, binary, work, serverCpus, wrkCpus, res)),
            ("observed", lambda: observedPhase(cfg, fx, binary, work, serverCpus, wrkCpus, res)),
            ("memory", lambda: memoryPhase(cfg, fx, binary, work, serverCpus, wrkCpus, res)),
            ("load", lambda: loadPhase(cfg, fx, binary, work, serverCpus, res)),
            ("convert", lambda: convertPhase(cfg, fx, binary, work, serverCpus, res)),
            ("startup", lambda: startupPhase(cfg, binary, work, serverCpus, res)),
            ("micro", lambda: microPhase(cfg, cmakeDir, serverCpus[:1], res)),
        ]
        for name, run in phases:
            if name not in parts:
                continue
            log("bench: %s (%.0f s so far)" % (name, time.monotonic() - t0))
            try:
                run()
            except Exception as e:  # one broken phase must not hide the others' figures
                res["notes"].append("%s phase failed: %s: %s" % (name, type(e).__name__, e))
            finally:
                stopAll()
    finally:
        stopAll()
    with open(os.path.join(build_dir, "bench-results.json"), "w") as f:
        json.dump({"config": cfg, "results": res}, f, indent=1, ensure_ascii=False)
    log("bench: done in %.0f s" % (time.monotonic() - t0))
    report(cfg, res, serverCpus, wrkCpus)


if __name__ == "__main__":
    main()
