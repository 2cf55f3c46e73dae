"""Black-box tests of the core server over loopback, run by tests/core/server_driver.

The driver runs one server as a subprocess (static files or a test service with the
reject, buffer or stream body mode), prints its address, and stops when its stdin
closes, printing how the server ended. CORVANE_SERVER_DRIVER names the driver, else
it is looked for in CORVANE_BUILD_DIR (default <repo>/build); the tests are skipped
when it is not built. Every socket operation and the subprocess are bounded by
timeouts.

The test service's paths: /sleep/<ms>, /hang, /ignore (answers without reading the
body), anything else echoes "<method> <target> <n>:<body>".
"""

import os
import pathlib
import socket
import subprocess
import time

import pytest

from raw_http import RawConnection

REPO = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("CORVANE_BUILD_DIR", REPO / "build"))
DRIVER = pathlib.Path(
    os.environ.get("CORVANE_SERVER_DRIVER", BUILD / "tests" / "core" / "server_driver")
)
TIMEOUT = 5.0

pytestmark = pytest.mark.skipif(not DRIVER.exists(), reason=f"{DRIVER} not built")


class Driver:
    def __init__(self, root, *flags, env=None):
        self.proc = subprocess.Popen(
            [str(DRIVER), "--root", str(root), *flags],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=env,
        )
        line = self._line()
        if not line.startswith("listening "):
            self.proc.kill()
            err = self.proc.communicate(timeout=TIMEOUT)[1]
            pytest.fail(f"driver did not start: {line!r} {err!r}")
        host, port = line.split()[1].rsplit(":", 1)
        self.addr = (host, int(port))

    def _line(self):
        deadline = time.monotonic() + TIMEOUT
        out = b""
        os.set_blocking(self.proc.stdout.fileno(), False)
        while time.monotonic() < deadline and not out.endswith(b"\n"):
            chunk = self.proc.stdout.read()
            if chunk:
                out += chunk
            elif self.proc.poll() is not None:
                break
            else:
                time.sleep(0.01)
        return out.decode()

    def stop(self):
        """Closes stdin and returns how the server ended ("Clean", "Timeout", "Forced")."""
        self.proc.stdin.close()
        line = self._line()
        self.proc.wait(timeout=TIMEOUT)
        assert self.proc.returncode == 0, self.proc.stderr.read()
        assert line.startswith("result "), line
        return line.split()[1]

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=TIMEOUT)


@pytest.fixture
def driver(tmp_path):
    (tmp_path / "hello.txt").write_bytes(b"hello\n")
    started = []

    def start(*flags, env=None):
        d = Driver(tmp_path, *flags, env=env)
        started.append(d)
        return d

    yield start
    for d in started:
        d.kill()


class Conn(RawConnection):
    """A client connection with its own read buffer (answers may arrive together)."""

    def __init__(self, d):
        sock = socket.create_connection(d.addr, timeout=TIMEOUT)
        sock.settimeout(TIMEOUT)
        super().__init__(sock)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def read_answer(self):
        """One answer (status, headers, body); the body is read by its content-length."""
        status, fields = self.head()
        headers = dict(fields)
        return status, headers, self.take(int(headers.get("content-length", "0")))


def connect(d):
    return Conn(d)


def read_answer(conn):
    return conn.read_answer()


def closed_without_bytes(conn):
    return conn.closed_without_bytes()


def request(d, raw):
    with connect(d) as s:
        s.sendall(raw)
        return read_answer(s)


GET = b"GET /%s HTTP/1.1\r\nhost: x\r\n\r\n"


def test_static_files_and_keep_alive_pipelining(driver):
    d = driver()
    with connect(d) as s:
        s.sendall(GET % b"hello.txt" + GET % b"missing")
        status, headers, body = read_answer(s)
        assert (status, body) == (200, b"hello\n")
        status, _, body = read_answer(s)
        assert (status, body) == (404, b"404 Not Found\n")
        s.sendall(GET % b"hello.txt")
        assert read_answer(s)[0] == 200
    # HTTP/1.0 without keep-alive: one answer, then the server closes.
    with connect(d) as s:
        s.sendall(b"GET /hello.txt HTTP/1.0\r\n\r\n")
        assert read_answer(s)[0] == 200
        assert closed_without_bytes(s)
    assert d.stop() == "Clean"


def test_admission_limit_closes_without_answer(driver):
    d = driver("--max-connections", "1")
    with connect(d) as first:
        first.sendall(GET % b"hello.txt")
        assert read_answer(first)[0] == 200
        with connect(d) as second:
            second.sendall(GET % b"hello.txt")
            assert closed_without_bytes(second)
    # The first connection is gone: a new one is admitted.
    deadline = time.monotonic() + TIMEOUT
    while True:
        with connect(d) as again:
            again.sendall(GET % b"hello.txt")
            try:
                if read_answer(again)[0] == 200:
                    break
            except (EOFError, ConnectionResetError):
                pass
        assert time.monotonic() < deadline
        time.sleep(0.02)


def test_header_timeout(driver):
    d = driver("--header-timeout-ms", "200")
    with connect(d) as s:
        assert closed_without_bytes(s)
    with connect(d) as s:
        s.sendall(b"GET /hello.txt HTTP/1.1\r\nhost")  # a head that never ends
        assert closed_without_bytes(s)


def test_total_deadline_closes_kept_connection(driver):
    d = driver("--total-timeout-ms", "300")
    with connect(d) as s:
        s.sendall(GET % b"hello.txt")
        assert read_answer(s)[0] == 200
        assert closed_without_bytes(s)


@pytest.mark.parametrize(
    "raw,status",
    [
        (b"GET /hello.txt HTTP/1.1\r\nhost: x\r\nbad header\r\n\r\n", 400),
        (b"GET /" + b"a" * 20000 + b" HTTP/1.1\r\nhost: x\r\n\r\n", 414),
        (b"GET /hello.txt HTTP/1.1\r\nhost: x\r\nx-big: " + b"v" * 70000 + b"\r\n\r\n", 431),
        (
            b"POST / HTTP/1.1\r\nhost: x\r\ncontent-length: 3\r\ncontent-length: 4\r\n\r\nabc",
            400,
        ),
    ],
    ids=["malformed", "uri-too-long", "headers-too-large", "differing-lengths"],
)
def test_engine_answers_bad_heads_and_closes(driver, raw, status):
    d = driver("--mode", "buffer")
    with connect(d) as s:
        s.sendall(raw)
        got, headers, _ = read_answer(s)
        assert got == status
        assert headers.get("connection") == "close"
        assert closed_without_bytes(s)


def test_reject_mode(driver):
    d = driver("--mode", "reject")
    status, headers, body = request(
        d, b"POST /echo HTTP/1.1\r\nhost: x\r\ncontent-length: 3\r\n\r\nabc"
    )
    assert (status, body) == (413, b"413 Payload Too Large\n")
    status, _, body = request(d, GET % b"echo")
    assert (status, body) == (200, b"GET /echo 0:")
    # The expectation alone is refused before any body byte.
    status, _, _ = request(
        d,
        b"POST /echo HTTP/1.1\r\nhost: x\r\ncontent-length: 3\r\nexpect: 100-continue\r\n\r\n",
    )
    assert status == 413


def test_buffer_mode(driver):
    d = driver("--mode", "buffer", "--limit", "10", "--body-timeout-ms", "300")
    status, _, body = request(
        d, b"POST /echo HTTP/1.1\r\nhost: x\r\ncontent-length: 10\r\n\r\n0123456789"
    )
    assert (status, body) == (200, b"POST /echo 10:0123456789")
    status, headers, _ = request(
        d, b"POST /echo HTTP/1.1\r\nhost: x\r\ncontent-length: 11\r\n\r\n0123456789a"
    )
    assert (status, headers.get("connection")) == (413, "close")
    # Chunked over the limit: caught while reading.
    status, headers, _ = request(
        d,
        b"POST /echo HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n"
        b"6\r\n012345\r\n5\r\n6789a\r\n0\r\n\r\n",
    )
    assert (status, headers.get("connection")) == (413, "close")
    # A stalled body: 408 after the body read timeout.
    with connect(d) as s:
        s.sendall(b"POST /echo HTTP/1.1\r\nhost: x\r\ncontent-length: 5\r\n\r\nab")
        status, headers, body = read_answer(s)
        assert (status, body, headers.get("connection")) == (408, b"408 Request Timeout\n", "close")
    # Malformed chunked framing: the client's fault.
    status, headers, _ = request(
        d,
        b"POST /echo HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\nzz\r\nab\r\n",
    )
    assert (status, headers.get("connection")) == (400, "close")
    # A GET must not carry a body.
    status, _, _ = request(d, b"GET /echo HTTP/1.1\r\nhost: x\r\ncontent-length: 2\r\n\r\nab")
    assert status == 400


def test_stream_mode(driver):
    d = driver("--mode", "stream", "--limit", "100")
    with connect(d) as s:
        s.sendall(
            b"POST /echo HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n"
            b"3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
        )
        status, headers, body = read_answer(s)
        assert (status, body) == (200, b"POST /echo 5:abcde")
        assert "connection" not in headers
        # A body the service leaves unread ends the connection after the answer.
        s.sendall(b"POST /ignore HTTP/1.1\r\nhost: x\r\ncontent-length: 5\r\n\r\nhello")
        status, headers, body = read_answer(s)
        assert (status, body, headers.get("connection")) == (200, b"ignored", "close")
        assert closed_without_bytes(s)
    # A bodiless GET keeps its connection.
    with connect(d) as s:
        s.sendall(GET % b"ignore")
        status, headers, _ = read_answer(s)
        assert status == 200 and "connection" not in headers
        s.sendall(GET % b"echo")
        assert read_answer(s)[2] == b"GET /echo 0:"


def test_handler_timeout(driver):
    d = driver("--mode", "buffer", "--handler-timeout-ms", "200")
    status, _, body = request(d, GET % b"hang")
    assert (status, body) == (504, b"504 Gateway Timeout\n")


def test_graceful_shutdown_delivers_in_flight_response(driver):
    d = driver("--mode", "buffer", "--report-calls", "1")
    with connect(d) as s:
        s.sendall(GET % b"sleep/1000")
        assert d._line() == "call /sleep/1000\n"  # the request has reached the service
        d.proc.stdin.close()
        status, headers, body = read_answer(s)
        assert (status, body, headers.get("connection")) == (200, b"slept", "close")
    assert d._line().strip() == "result Clean"
    d.proc.wait(timeout=TIMEOUT)


def test_grace_deadline_aborts(driver):
    d = driver("--mode", "buffer", "--grace-ms", "300", "--report-calls", "1")
    with connect(d) as s:
        s.sendall(GET % b"hang")
        assert d._line() == "call /hang\n"
        d.proc.stdin.close()
        assert closed_without_bytes(s)
    assert d._line().strip() == "result Timeout"
    d.proc.wait(timeout=TIMEOUT)


def test_force_shutdown_results(driver):
    d = driver("--mode", "buffer", "--force-ms", "0", "--grace-ms", "300", "--report-calls", "1")
    with connect(d) as s:
        s.sendall(GET % b"hang")
        assert d._line() == "call /hang\n"
        assert d.stop() == "Forced"
    idle = driver("--mode", "buffer", "--force-ms", "2000")
    assert idle.stop() == "Clean"


def without_vptr_check(tmp_path):
    """The environment for a driver run out of descriptors under the sanitizer build.

    UBSan's vptr check reads an object's vtable through a pipe it opens for the
    purpose; with no descriptor left the pipe fails and it reports a type mismatch
    that is not there, and the run's halt_on_error ends the server. That one check is
    suppressed for that one process; ASan and the other checks stay on.
    """
    if os.environ.get("CORVANE_SANITIZED") != "1":
        return None
    supp = tmp_path / "ubsan.supp"
    supp.write_text("vptr:*\n")
    env = dict(os.environ)
    env["UBSAN_OPTIONS"] = ":".join(
        o for o in (env.get("UBSAN_OPTIONS"), f"suppressions={supp}") if o
    )
    return env


def test_emfile_recovery(driver, tmp_path):
    d = driver("--mode", "buffer", "--spare-fds", "3", env=without_vptr_check(tmp_path))
    held = []
    try:
        # Fill the descriptors the server has left; later connections wait in the
        # backlog while accept fails with EMFILE.
        for _ in range(6):
            held.append(connect(d))
        waiting = held[-1]
        waiting.sendall(GET % b"echo")
        # No descriptor for it yet: nothing is answered while the others are open.
        waiting.sock.settimeout(0.3)
        with pytest.raises(socket.timeout):
            waiting.sock.recv(1)
        waiting.sock.settimeout(TIMEOUT)
        for s in held[:-2]:
            s.close()
        status, _, body = read_answer(waiting)
        assert (status, body) == (200, b"GET /echo 0:")
        # And the server goes on accepting.
        assert request(d, GET % b"echo")[0] == 200
    finally:
        for s in held:
            s.close()
    assert d.stop() == "Clean"
