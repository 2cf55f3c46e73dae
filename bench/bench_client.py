"""Client: new-connection GETs of a 612-byte file over loopback, corvane's HttpClient
against http.client and urllib.request, all three in this one process pinned to one
CPU, the server (nginx, one worker) pinned to another. Rounds alternate between the
clients; the table shows the median requests per second of each and the median of
the per-round ratios.

    PYTHONPATH=build/python .venv/bin/python bench/bench_client.py \
        [--rounds 7] [--requests 2000] [--cpu N] [--server-cpu M]
"""

import argparse
import http.client
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

FILE_SIZE = 612


def pick_cpus(cpu, server_cpu):
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) < 2:
        sys.exit("bench_client: needs two CPUs")
    # The last CPUs are the least likely to carry the build or other benches.
    return (cpu if cpu is not None else allowed[-1],
            server_cpu if server_cpu is not None else allowed[-2])


def start_nginx(work, root, server_cpu):
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    if not os.access(nginx, os.X_OK):
        sys.exit("bench_client: nginx not found (Debian package nginx-light)")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write(
            f"worker_processes 1; daemon off; pid {work}/nginx.pid;\n"
            f"error_log {work}/error.log warn;\n"
            "events { worker_connections 1024; }\n"
            f"http {{ access_log off; open_file_cache max=100;\n"
            f"  client_body_temp_path {work}; proxy_temp_path {work};\n"
            f"  fastcgi_temp_path {work}; uwsgi_temp_path {work}; scgi_temp_path {work};\n"
            f"  server {{ listen 127.0.0.1:{port}; root {root}; }} }}\n")
    proc = subprocess.Popen(["taskset", "-c", str(server_cpu), nginx, "-p", work, "-c", conf],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    deadline = time.monotonic() + 10
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return proc, port
        except OSError:
            if proc.poll() is not None or time.monotonic() > deadline:
                sys.exit("bench_client: nginx did not start")
            time.sleep(0.05)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--requests", type=int, default=2000)
    ap.add_argument("--cpu", type=int)
    ap.add_argument("--server-cpu", type=int)
    a = ap.parse_args()
    if a.rounds < 5:
        sys.exit("bench_client: at least 5 rounds")
    cpu, server_cpu = pick_cpus(a.cpu, a.server_cpu)
    os.sched_setaffinity(0, {cpu})

    from corvane import ClientConfig, HttpClient

    work = tempfile.mkdtemp(prefix="corvane_bench_client_")
    root = os.path.join(work, "www")
    os.mkdir(root)
    # nginx workers may run as another user.
    os.chmod(work, 0o755)
    os.chmod(root, 0o755)
    payload = (bytes(range(33, 127)) * 7)[:FILE_SIZE]
    with open(os.path.join(root, "f.bin"), "wb") as f:
        f.write(payload)
    os.chmod(os.path.join(root, "f.bin"), 0o644)

    proc, port = start_nginx(work, root, server_cpu)
    try:
        url = f"http://127.0.0.1:{port}/f.bin"
        client = HttpClient(ClientConfig())

        def corvane_get():
            r = client.get(url)
            assert r.status == 200 and r.body == payload

        def stdlib_get():
            c = http.client.HTTPConnection("127.0.0.1", port)
            c.request("GET", "/f.bin")
            r = c.getresponse()
            body = r.read()
            c.close()
            assert r.status == 200 and body == payload

        def urllib_get():
            with urllib.request.urlopen(url) as r:
                assert r.read() == payload

        clients = [("corvane", corvane_get), ("http.client", stdlib_get), ("urllib", urllib_get)]
        for _, get in clients:
            for _ in range(200):
                get()
        rps = {name: [] for name, _ in clients}
        for i in range(a.rounds):
            # Rotate the order so no client always runs right after another.
            order = clients[i % len(clients):] + clients[:i % len(clients)]
            for name, get in order:
                t = time.perf_counter()
                for _ in range(a.requests):
                    get()
                rps[name].append(a.requests / (time.perf_counter() - t))

        print(f"new-connection GET of {FILE_SIZE} B over loopback, client CPU {cpu}, "
              f"nginx CPU {server_cpu}, {a.rounds} rounds x {a.requests} requests")
        print("| client | req/s (median) | per round |")
        print("|---|--:|---|")
        for name, v in rps.items():
            print(f"| {name} | {statistics.median(v):,.0f} | {', '.join(f'{x:,.0f}' for x in v)} |")
        for peer in ("http.client", "urllib"):
            ratios = [c / p for c, p in zip(rps["corvane"], rps[peer])]
            print(f"corvane/{peer}: median {statistics.median(ratios):.2f} "
                  f"(rounds {', '.join(f'{r:.2f}' for r in ratios)})")
    finally:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
