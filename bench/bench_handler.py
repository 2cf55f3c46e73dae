#!/usr/bin/env python3
"""Python handler throughput: corvane's Server against uvicorn (uvloop + httptools,
1 worker), both answering GET / with 200 "Hello, world!".

Both servers run pinned to the same CPUs (taskset), wrk pinned to others. For each
CPU set: a discarded warm-up per server, then ROUNDS rounds alternating uvicorn,
corvane, uvicorn, ...; the table gives each round's rps, p99 and the ratio
corvane/uvicorn, and the medians. Every process started here is killed by its
process group on exit.

    bench_handler.py [--server-cpus 0 0-3] [--load-cpus 4-11] [--rounds 5] [--duration 8]

CORVANE_BUILD_DIR names the build directory (default ./build; `make bench-handler` uses
the release build, build-release, as bench-static does).
"""

import argparse
import os
import re
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
BODY = b"Hello, world!"

HELLO_APP = f'''\
BODY = {BODY!r}
HEADERS = [(b"content-type", b"text/plain"), (b"content-length", str(len(BODY)).encode())]


async def app(scope, receive, send):
    if scope["type"] == "lifespan":
        while True:
            message = await receive()
            if message["type"] == "lifespan.startup":
                await send({{"type": "lifespan.startup.complete"}})
            elif message["type"] == "lifespan.shutdown":
                await send({{"type": "lifespan.shutdown.complete"}})
                return
    await send({{"type": "http.response.start", "status": 200, "headers": HEADERS}})
    await send({{"type": "http.response.body", "body": BODY}})
'''

TIME_UNITS = {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"server exited with {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5) as s:
                s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                data = b""
                while chunk := s.recv(4096):
                    data += chunk
                if data.startswith(b"HTTP/1.1 200") and data.endswith(BODY):
                    return
        except OSError:
            pass
        time.sleep(0.05)
    raise RuntimeError("server did not answer in time")


def start(argv, env=None):
    return subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env=env, start_new_session=True)


def stop(proc):
    if proc.poll() is None:
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


def wrk(args, port, duration):
    out = subprocess.run(
        ["taskset", "-c", args.load_cpus, "wrk", "-t", str(args.threads), "-c",
         str(args.connections), "-d", f"{duration}s", "--latency", f"http://127.0.0.1:{port}/"],
        capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"^Requests/sec:\s*([\d.]+)", out, re.M).group(1))
    m = re.search(r"^\s*99%\s+([\d.]+)(us|ms|s|m)\s*$", out, re.M)
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if bad:
        raise RuntimeError(f"{bad.group(1)} answers were not 200")
    return rps, float(m.group(1)) * TIME_UNITS[m.group(2)]


def measure(args, cpus, procs):
    build = os.environ.get("CORVANE_BUILD_DIR", os.path.join(REPO, "build"))
    py = os.path.join(REPO, ".venv", "bin", "python")
    if not os.path.exists(py):
        py = sys.executable
    tmp = tempfile.mkdtemp(prefix="corvane_bench_handler_")
    with open(os.path.join(tmp, "hello_app.py"), "w") as f:
        f.write(HELLO_APP)
    peer_env = {k: v for k, v in os.environ.items()
                if k not in ("PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV")}
    ours_env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
    servers = {}
    p = free_port()
    servers["uvicorn"] = (p, start(
        ["taskset", "-c", cpus, "/usr/bin/python3", "-m", "uvicorn", "hello_app:app",
         "--app-dir", tmp, "--host", "127.0.0.1", "--port", str(p), "--loop", "uvloop",
         "--http", "httptools", "--workers", "1", "--log-level", "warning", "--no-access-log"],
        env=peer_env))
    p = free_port()
    servers["corvane"] = (p, start(
        ["taskset", "-c", cpus, py, os.path.join(HERE, "handler_server.py"), str(p),
         str(args.callbacks)], env=ours_env))
    procs.extend(proc for _, proc in servers.values())
    for port, proc in servers.values():
        wait_listening(port, proc)
    if args.warmup:
        for port, _ in servers.values():
            wrk(args, port, args.warmup)
    rows = []
    for r in range(args.rounds):
        row = {}
        for name in ("uvicorn", "corvane"):
            port, proc = servers[name]
            row[name] = wrk(args, port, args.duration)
            if proc.poll() is not None:
                raise RuntimeError(f"{name} exited during the run")
        rows.append(row)
        print(f"  cpus {cpus} round {r + 1}: uvicorn {row['uvicorn'][0]:.0f} rps, "
              f"corvane {row['corvane'][0]:.0f} rps", file=sys.stderr, flush=True)
    for _, proc in servers.values():
        stop(proc)
    return rows


def table(cpus, rows):
    print(f"\nserver CPUs {cpus} (wrk -t{ARGS.threads} -c{ARGS.connections} "
          f"-d{ARGS.duration}s on CPUs {ARGS.load_cpus})")
    print(f"{'round':>6} {'uvicorn rps':>12} {'p99 ms':>8} {'corvane rps':>12} {'p99 ms':>8}"
          f" {'ratio':>6} {'p99 ratio':>9}")
    ratios, p99r = [], []
    for i, row in enumerate(rows, 1):
        (ur, up), (cr, cp) = row["uvicorn"], row["corvane"]
        ratios.append(cr / ur)
        p99r.append(cp / up)
        print(f"{i:>6} {ur:>12.0f} {up:>8.2f} {cr:>12.0f} {cp:>8.2f} {cr / ur:>6.2f} {cp / up:>9.2f}")
    med = lambda k, j: statistics.median(r[k][j] for r in rows)
    print(f"{'median':>6} {med('uvicorn', 0):>12.0f} {med('uvicorn', 1):>8.2f} "
          f"{med('corvane', 0):>12.0f} {med('corvane', 1):>8.2f} "
          f"{statistics.median(ratios):>6.2f} {statistics.median(p99r):>9.2f}")
    return statistics.median(ratios), med('corvane', 1) / med('uvicorn', 1)


def main():
    global ARGS
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--server-cpus", nargs="+", default=["0", "0-3"])
    ap.add_argument("--load-cpus", default="4-11")
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--connections", type=int, default=64)
    ap.add_argument("--duration", type=int, default=8)
    ap.add_argument("--warmup", type=int, default=2)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--callbacks", type=int, default=8, help="max_python_callbacks")
    ARGS = args = ap.parse_args()
    procs = []
    summary = []
    try:
        for cpus in args.server_cpus:
            rows = measure(args, cpus, procs)
            ratio, p99 = table(cpus, rows)
            summary.append(f"CPUs {cpus}: {ratio:.2f}x uvicorn, p99 {p99:.2f}x")
    finally:
        for proc in procs:
            stop(proc)
    print("\n" + "; ".join(summary))


if __name__ == "__main__":
    main()
