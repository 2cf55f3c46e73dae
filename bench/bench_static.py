#!/usr/bin/python3
"""Static files: bench/static_server against nginx, side by side in one run.

Both servers serve the same root (612 B, 64 KiB and 1 MiB files), pinned to the same
CPUs with the same number of workers (CPU 0 for one worker, 0-3 for four); wrk runs
pinned to other CPUs (`wrk -t8 -c64 --latency`, CPUs 4-11). For each file: a discarded
warm-up per server, then ROUNDS rounds alternating nginx, corvane, nginx, ...; the table
gives the median rps and p99 of each server and the ratio corvane/nginx of every round
and its median. Medians, never the best run: a busy machine must not flatter either.

Then the idle keep-alive cost: 2,000 connections that each made one small GET and stay
open, as RSS growth per connection of bench/static_server and of nginx's worker.

  bench/bench_static.py --server BUILD/bench/static_server [--workers 1 4] [--rounds 5]
                        [--duration 8] [--warmup 2] [--idle 2000]
"""

import argparse
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HOST = "127.0.0.1"
FILES = [("612B", 612), ("64KiB", 64 * 1024), ("1MiB", 1024 * 1024)]
TIME_UNITS = {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}


def log(msg):
    print(f"bench-static: {msg}", file=sys.stderr, flush=True)


class Fail(Exception):
    pass


def cpu_list(workers):
    return "0" if workers == 1 else f"0-{workers - 1}"


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def wait_accepting(proc, port, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise Fail(f"server exited with {proc.returncode} before accepting")
        try:
            socket.create_connection((HOST, port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    raise Fail(f"nothing accepts on {HOST}:{port}")


def http_get(port, path):
    import http.client
    conn = http.client.HTTPConnection(HOST, port, timeout=10)
    try:
        conn.request("GET", path)
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


def nginx_conf(tmp, root, port, workers):
    mask = "1" * workers
    return f"""\
worker_processes {workers};
worker_cpu_affinity auto {mask};
daemon off;
master_process on;
pid {tmp}/nginx.pid;
lock_file {tmp}/nginx.lock;
error_log {tmp}/nginx-error.log warn;
worker_rlimit_nofile 20000;
events {{ worker_connections 8192; }}
http {{
    default_type application/octet-stream;
    access_log off;
    sendfile on;
    tcp_nopush on;
    tcp_nodelay on;
    keepalive_timeout 65;
    keepalive_requests 1000000;
    open_file_cache max=1024 inactive=60s;
    open_file_cache_valid 60s;
    open_file_cache_min_uses 1;
    open_file_cache_errors on;
    client_body_temp_path {tmp}/nginx-temp/client_body;
    server {{
        listen {HOST}:{port};
        server_name localhost;
        root {root};
        location / {{ }}
    }}
}}
"""


class Procs:
    def __init__(self):
        self.live = []

    def start(self, argv, out):
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                             start_new_session=True)
        self.live.append(p)
        return p

    def stop(self, p):
        for sig, wait in ((signal.SIGTERM, 10.0), (signal.SIGKILL, 5.0)):
            try:
                os.killpg(p.pid, sig)
            except (ProcessLookupError, PermissionError):
                pass
            try:
                p.wait(timeout=wait)
                break
            except subprocess.TimeoutExpired:
                continue
        if p in self.live:
            self.live.remove(p)

    def stop_all(self):
        for p in list(reversed(self.live)):
            self.stop(p)


PROCS = Procs()


def parse_wrk(out):
    rps = re.search(r"^Requests/sec:\s*([\d.]+)", out, re.M)
    p99 = re.search(r"^\s*99%\s+([\d.]+)(us|ms|s|m)\s*$", out, re.M)
    if not (rps and p99):
        raise Fail(f"could not read wrk output:\n{out}")
    problems = re.findall(r"(Socket errors:.*|Non-2xx or 3xx responses: \d+)", out)
    return float(rps.group(1)), float(p99.group(1)) * TIME_UNITS[p99.group(2)], problems


def run_wrk(args, url, seconds):
    argv = ["taskset", "-c", args.load_cpus, "wrk", f"-t{args.threads}", f"-c{args.connections}",
            f"-d{seconds}s", "--latency", url]
    r = subprocess.run(argv, capture_output=True, text=True, timeout=seconds + 60)
    if r.returncode != 0:
        raise Fail(f"wrk failed: {r.stdout}{r.stderr}")
    return parse_wrk(r.stdout)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        m = re.search(r"^VmRSS:\s+(\d+) kB", f.read(), re.M)
    return int(m.group(1)) if m else 0


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(x) for x in f.read().split()]
    except OSError:
        return []


def idle_cost(port, pids, count):
    """RSS growth per connection (bytes) of `pids` over `count` idle keep-alive connections."""
    request = f"GET /612B.bin HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode()
    warm = [socket.create_connection((HOST, port)) for _ in range(8)]
    for s in warm:
        s.sendall(request)
        read_response(s)
    time.sleep(0.2)  # settle: RSS is sampled, not a synchronisation point
    before = sum(rss_kib(p) for p in pids)
    held = []
    try:
        for _ in range(count):
            s = socket.create_connection((HOST, port))
            s.sendall(request)
            read_response(s)
            held.append(s)
        time.sleep(0.2)
        after = sum(rss_kib(p) for p in pids)
    finally:
        for s in held + warm:
            s.close()
    return (after - before) * 1024 / count


def read_response(s):
    s.settimeout(10)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            raise Fail("connection closed before a response")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    m = re.search(rb"(?i)\r\ncontent-length:\s*(\d+)", head)
    want = int(m.group(1)) if m else 0
    while len(body) < want:
        chunk = s.recv(65536)
        if not chunk:
            raise Fail("connection closed inside a body")
        body += chunk
    if not head.startswith(b"HTTP/1.1 200"):
        raise Fail(f"unexpected answer {head[:40]!r}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--server", required=True, help="the bench/static_server binary")
    ap.add_argument("--workers", nargs="+", type=int, default=[1, 4])
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--duration", type=int, default=8, help="seconds per wrk round")
    ap.add_argument("--warmup", type=int, default=2, help="seconds of discarded warm-up")
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--connections", type=int, default=64)
    ap.add_argument("--load-cpus", default="4-11")
    ap.add_argument("--idle", type=int, default=2000, help="idle connections (0: skip)")
    ap.add_argument("--files", nargs="+", default=[n for n, _ in FILES])
    args = ap.parse_args()

    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    for tool in ("wrk", "taskset"):
        if not shutil.which(tool):
            raise Fail(f"{tool} is missing")
    if not os.access(nginx, os.X_OK):
        raise Fail("nginx is missing (nginx-light)")
    if not os.access(args.server, os.X_OK):
        raise Fail(f"{args.server} not found (build first)")

    tmp = tempfile.mkdtemp(prefix="corvane-bench.")
    os.chmod(tmp, 0o755)  # nginx workers may run as another user
    try:
        root = os.path.join(tmp, "root")
        os.mkdir(root)
        os.chmod(root, 0o755)
        os.makedirs(os.path.join(tmp, "nginx-temp"))
        pattern = bytes(range(33, 127)) + b"\n"
        expected = {}
        for name, size in FILES:
            data = (pattern * (size // len(pattern) + 1))[:size]
            with open(os.path.join(root, f"{name}.bin"), "wb") as f:
                f.write(data)
            os.chmod(os.path.join(root, f"{name}.bin"), 0o644)
            expected[name] = data

        rows = []
        idle = {}
        for workers in args.workers:
            cpus = cpu_list(workers)
            nport, cport = free_port(), free_port()
            conf = os.path.join(tmp, "nginx.conf")
            with open(conf, "w") as f:
                f.write(nginx_conf(tmp, root, nport, workers))
            nlog = open(os.path.join(tmp, "nginx.out"), "ab")
            clog = open(os.path.join(tmp, "corvane.out"), "ab")
            servers = [
                ("nginx", PROCS.start(["taskset", "-c", cpus, nginx, "-e",
                                       os.path.join(tmp, "nginx-error.log"), "-p", tmp, "-c", conf],
                                      nlog), nport),
                ("corvane", PROCS.start(["taskset", "-c", cpus, args.server, "--root", root,
                                         "--port", str(cport), "--workers", str(workers),
                                         "--max-file-streams", "1024"], clog), cport),
            ]
            for name, proc, port in servers:
                wait_accepting(proc, port)
                for fname in args.files:
                    status, body = http_get(port, f"/{fname}.bin")
                    if status != 200 or body != expected[fname]:
                        raise Fail(f"{name}: GET /{fname}.bin gave {status}, {len(body)} bytes")
            log(f"{workers} worker(s) on CPUs {cpus}: both servers up")

            for fname in (args.files if args.rounds else []):  # --rounds 0: memory only
                res = {name: [] for name, _, _ in servers}
                if args.warmup:
                    for name, _, port in servers:
                        run_wrk(args, f"http://{HOST}:{port}/{fname}.bin", args.warmup)
                for rnd in range(args.rounds):
                    for name, proc, port in servers:
                        rps, p99, problems = run_wrk(args, f"http://{HOST}:{port}/{fname}.bin",
                                                     args.duration)
                        if proc.poll() is not None:
                            raise Fail(f"{name} exited during the run")
                        if problems:
                            log(f"{name} {fname}: {'; '.join(problems)}")
                        res[name].append((rps, p99))
                        log(f"{workers}w {fname} round {rnd + 1} {name}: {rps:.0f} rps, p99 {p99:.2f} ms")
                ratios = [c[0] / n[0] for n, c in zip(res["nginx"], res["corvane"])]
                med = {k: (statistics.median(r for r, _ in v), statistics.median(p for _, p in v))
                       for k, v in res.items()}
                rows.append((workers, fname, med["corvane"], med["nginx"], ratios))

            if args.idle and workers == args.workers[0]:
                for name, proc, port in servers:
                    # taskset execs the server, so proc.pid is corvane or nginx's master
                    pids = children(proc.pid) if name == "nginx" else [proc.pid]
                    idle[name] = idle_cost(port, pids, args.idle)
                    log(f"idle: {name} {idle[name]:.0f} bytes per connection")
            for _, proc, _ in servers:
                PROCS.stop(proc)
            nlog.close()
            clog.close()

        print(f"## bench-static: wrk -t{args.threads} -c{args.connections} -d{args.duration}s on CPUs "
              f"{args.load_cpus}; median of {args.rounds} alternating rounds (warm-up {args.warmup}s)")
        print()
        print("| workers | file | corvane rps | p99 | nginx rps | p99 | ratio (median) | p99 ratio | ratio per round |")
        print("|--:|---|--:|--:|--:|--:|--:|--:|---|")
        for workers, fname, c, n, ratios in rows:
            print(f"| {workers} | {fname} | {c[0]:,.0f} | {c[1]:.2f} ms | {n[0]:,.0f} | {n[1]:.2f} ms | "
                  f"**{statistics.median(ratios):.2f}** | {c[1] / n[1]:.2f}x | "
                  f"{', '.join(f'{r:.2f}' for r in ratios)} |")
        if idle:
            print()
            print(f"idle keep-alive connections ({args.idle}, one GET each), RSS growth per connection: "
                  f"corvane {idle.get('corvane', 0) / 1024:.2f} KiB, nginx worker {idle.get('nginx', 0) / 1024:.2f} KiB")
        return 0
    finally:
        PROCS.stop_all()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, lambda n, f: sys.exit(128 + n))
    try:
        sys.exit(main())
    except Fail as e:
        log(f"error: {e}")
        sys.exit(1)
