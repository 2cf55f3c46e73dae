"""examples/static_server.py as `make serve` runs it: listings, how it stops on SIGTERM,
and a second Ctrl+C forcing the stop of a download that would hold the drain."""

import os
import pathlib
import selectors
import signal
import socket
import subprocess
import sys
import time

import pytest

import corvane

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "static_server.py"
TIMEOUT = 20.0


def start(root):
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(corvane.__file__).parents[1]))
    proc = subprocess.Popen(
        [sys.executable, str(EXAMPLE), "--root", str(root), "--port", "0", "--listing"],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    line = read_line(proc)
    assert line.startswith("serving "), line
    assert "Ctrl+C to stop" in line
    host, port = line.split("http://", 1)[1].split("/", 1)[0].rsplit(":", 1)
    return proc, (host, int(port))


def read_line(proc, timeout=TIMEOUT):
    """The next line the process prints, waiting at most `timeout`."""
    buf = b""
    deadline = time.monotonic() + timeout
    with selectors.DefaultSelector() as sel:
        sel.register(proc.stdout, selectors.EVENT_READ)
        while not buf.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not sel.select(left):
                pytest.fail(f"no line from the example within {timeout} s (got {buf!r})")
            byte = os.read(proc.stdout.fileno(), 1)
            if not byte:
                break
            buf += byte
    return buf.decode()


def get(addr, path):
    with socket.create_connection(addr, timeout=TIMEOUT) as s:
        s.sendall(b"GET " + path + b" HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n")
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    return data


@pytest.fixture
def proc_cleanup():
    procs = []
    yield procs
    for p in procs:
        if p.poll() is None:
            p.kill()
        p.wait(TIMEOUT)
        p.stdout.close()


def test_lists_the_root_and_stops_gracefully_on_sigterm(tmp_path, proc_cleanup):
    (tmp_path / "hello.txt").write_bytes(b"hi\n")
    proc, addr = start(tmp_path)
    proc_cleanup.append(proc)
    listing = get(addr, b"/")
    assert listing.startswith(b"HTTP/1.1 200 "), listing[:100]
    assert b"hello.txt" in listing
    proc.send_signal(signal.SIGTERM)
    assert read_line(proc).startswith("stopping: ")
    assert read_line(proc) == "stopped\n"
    assert proc.wait(TIMEOUT) == 0


def test_second_interrupt_forces_the_stop_of_a_download(tmp_path, proc_cleanup):
    with open(tmp_path / "big.bin", "wb") as f:
        f.truncate(256 << 20)
    proc, addr = start(tmp_path)
    proc_cleanup.append(proc)
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(TIMEOUT)
        s.connect(addr)
        s.sendall(b"GET /big.bin HTTP/1.1\r\nhost: x\r\n\r\n")
        assert s.recv(16).startswith(b"HTTP/1.1 200")
        # The download stalls here, so the drain cannot end by itself before its 10 s.
        proc.send_signal(signal.SIGINT)
        line = read_line(proc)
        assert line.startswith("stopping: ") and "Ctrl+C again" in line, line
        assert proc.poll() is None
        proc.send_signal(signal.SIGINT)
        assert read_line(proc).startswith("forced stop")
        assert read_line(proc, timeout=8.0) == "stopped\n"
        assert proc.wait(TIMEOUT) == 0
        received = 16
        while chunk := s.recv(1 << 20):
            received += len(chunk)
        assert received < 256 << 20  # cut off, not completed
