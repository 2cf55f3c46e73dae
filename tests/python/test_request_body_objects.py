"""Request, RequestBody and BodyChunkIterator as a handler sees them, through a real
Server on a loopback port. Requests go over raw sockets; every wait is bounded."""

import _thread
import contextlib
import os
import socket
import subprocess
import sys
import threading
import time

import pytest

import corvane
from corvane import _native as native

pytestmark = pytest.mark.skipif(not hasattr(native, "Server"), reason="Server not built yet")

TIMEOUT = 5.0
LIMIT = 1_000_000


@contextlib.contextmanager
def serve(tmp_path, handler, mode="buffer", limit=LIMIT, **kw):
    server = native.Server(str(tmp_path), port=0, handler=handler, request_body_mode=mode,
                           max_request_body_bytes=limit, **kw)
    server.start()
    try:
        host, port = server.addr.rsplit(":", 1)
        yield (host, int(port))
    finally:
        server.stop()


class Recorder:
    """A handler that runs `action(request)` and keeps what it returned or raised."""

    def __init__(self, action):
        self.action = action
        self.results = []
        self.done = threading.Event()

    def __call__(self, request):
        try:
            self.results.append(("ok", self.action(request)))
        except BaseException as exc:  # noqa: BLE001 - recorded for the test
            self.results.append(("raised", exc))
        finally:
            self.done.set()
        return native.Response.text(200, "done")

    def result(self):
        assert self.done.wait(TIMEOUT), "handler did not run"
        return self.results[-1]

    def value(self):
        kind, value = self.result()
        if kind == "raised":
            raise value
        return value


def connect(addr):
    return socket.create_connection(addr, timeout=TIMEOUT)


def request_bytes(method="POST", target="/", body=None, headers=(), version="HTTP/1.1"):
    lines = [f"{method} {target} {version}", "Host: test"]
    lines += [f"{k}: {v}" for k, v in headers]
    if body is not None:
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + (body or b"")


def read_response(sock):
    """Reads one response (with a content-length body); returns (status, headers, body)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError(f"closed before a response: {data!r}")
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        k, v = line.split(":", 1)
        headers[k.strip().lower()] = v.strip()
    length = int(headers.get("content-length", "0"))
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        rest += chunk
    return status, headers, rest[:length]


def exchange(addr, raw):
    with connect(addr) as sock:
        sock.sendall(raw)
        return read_response(sock)


def closed_by_server(sock):
    """True when the server closes the connection (EOF), False if it stays open."""
    sock.settimeout(1.0)
    try:
        return sock.recv(1) == b""
    except socket.timeout:
        return False
    except ConnectionResetError:
        return True


# --- Request -------------------------------------------------------------------------

def describe(request):
    return {
        "repr": repr(request), "method": request.method, "path": request.path,
        "query": request.query, "headers": request.headers,
        "remote_addr": request.remote_addr, "local_addr": request.local_addr,
        "scheme": request.scheme, "http_version": request.http_version,
        "has_body": request.has_body, "body": request.body,
    }


@pytest.mark.parametrize("method, target, version, path, query", [
    ("GET", "/a%20b/c?x=1&y=%2F", "HTTP/1.1", "/a%20b/c", "x=1&y=%2F"),
    ("GET", "/ends?", "HTTP/1.1", "/ends", ""),
    ("DELETE", "/", "HTTP/1.0", "/", ""),
    ("get", "//x/../y", "HTTP/1.1", "//x/../y", ""),
])
def test_request_line(tmp_path, method, target, version, path, query):
    rec = Recorder(describe)
    with serve(tmp_path, rec) as addr:
        status, _, _ = exchange(addr, request_bytes(method, target, version=version))
        d = rec.value()
    assert status == 200
    assert (d["method"], d["path"], d["query"], d["http_version"]) == (method, path, query,
                                                                        version)
    assert d["repr"] == f"<Request {method} {path}>"
    assert d["scheme"] == "http"
    assert d["local_addr"] == f"{addr[0]}:{addr[1]}"
    host, port = d["remote_addr"].rsplit(":", 1)
    assert host == "127.0.0.1" and int(port) > 0
    assert (d["has_body"], d["body"]) == (False, None)


def test_request_headers(tmp_path):
    rec = Recorder(lambda r: (r.headers, r.headers is r.headers))
    with serve(tmp_path, rec) as addr:
        exchange(addr, request_bytes("GET", headers=[("Accept", "a"), ("X-Mixed-Case", "v"),
                                                     ("accept", "b")]))
        headers, same = rec.value()
    assert headers["accept"] == "b"
    assert headers["x-mixed-case"] == "v"
    assert headers["host"] == "test"
    assert all(k == k.lower() for k in headers)
    assert same is False


def test_request_outlives_the_handler_and_is_read_only(tmp_path):
    rec = Recorder(lambda r: r)
    with serve(tmp_path, rec) as addr:
        exchange(addr, request_bytes("GET", "/kept"))
        request = rec.value()
    assert (request.method, request.path) == ("GET", "/kept")
    for attr in ("method", "path", "headers", "body", "has_body"):
        with pytest.raises(AttributeError):
            setattr(request, attr, None)


# --- RequestBody: buffer mode --------------------------------------------------------

def read_twice(request):
    first, second = request.body, request.body
    before = (repr(first), first.bytes_received, first.complete, first.declared_length)
    data = first.read()
    after = (repr(second), second.bytes_received, second.complete, request.body.complete)
    try:
        second.read()
        again = None
    except native.RequestBodyError as exc:
        again = exc
    return first is second, before, data, after, again


def test_read_consumes_the_body_for_every_copy(tmp_path):
    rec = Recorder(read_twice)
    with serve(tmp_path, rec) as addr:
        exchange(addr, request_bytes(body=b"hello"))
        same, before, data, after, again = rec.value()
    assert same is False
    assert before == ("<RequestBody declared_length=Some(5) bytes_received=0>", 0, False, 5)
    assert data == b"hello"
    assert after == ("<RequestBody consumed>", 5, True, True)
    assert type(again) is native.RequestBodyConsumedError
    assert again.args == ("body already consumed",)


@pytest.mark.parametrize("first, second", [("read", "iter"), ("iter", "read"),
                                           ("iter", "iter")])
def test_second_consumer_is_refused(tmp_path, first, second):
    def action(request):
        ops = {"read": lambda b: b.read(), "iter": lambda b: b.iter_chunks()}
        ops[first](request.body)
        body = request.body
        try:
            ops[second](body)
        except native.RequestBodyConsumedError as exc:
            return exc.args, repr(body)
        return None

    rec = Recorder(action)
    with serve(tmp_path, rec) as addr:
        exchange(addr, request_bytes(body=b"abc"))
        assert rec.value() == (("body already consumed",), "<RequestBody consumed>")


def collect(iterator):
    chunks = []
    for chunk in iterator:
        chunks.append(chunk)
    return chunks


@pytest.mark.parametrize("size, sizes", [
    (2 * 8192 + 2, [8192, 8192, 2]),
    (8192, [8192]),
    (1, [1]),
])
def test_buffered_chunks(tmp_path, size, sizes):
    def action(request):
        body = request.body
        it = body.iter_chunks()
        shape = (iter(it) is it, repr(it))
        chunks = collect(it)
        tail = []
        for _ in range(2):
            try:
                next(it)
            except StopIteration as exc:
                tail.append(exc.args)
        return shape, chunks, tail, body.bytes_received, body.complete, repr(body)

    payload = bytes(range(256)) * (size // 256) + bytes(range(size % 256))
    rec = Recorder(action)
    with serve(tmp_path, rec) as addr:
        exchange(addr, request_bytes(body=payload))
        shape, chunks, tail, received, complete, text = rec.value()
    assert shape == (True, "<BodyChunkIterator>")
    assert [len(c) for c in chunks] == sizes
    assert b"".join(chunks) == payload
    assert tail == [(), ()]
    assert (received, complete, text) == (size, True, "<RequestBody consumed>")


@pytest.mark.parametrize("chunk_size, exc", [(-1, OverflowError), ("8", TypeError),
                                             (2**64, OverflowError)])
def test_bad_chunk_size_leaves_the_body(tmp_path, chunk_size, exc):
    def action(request):
        body = request.body
        with pytest.raises(exc):
            body.iter_chunks(chunk_size)
        return body.read()

    rec = Recorder(action)
    with serve(tmp_path, rec) as addr:
        exchange(addr, request_bytes(body=b"still here"))
        assert rec.value() == b"still here"


def test_chunk_size_changes_nothing(tmp_path):
    payload = b"x" * 20000
    rec = Recorder(lambda r: [len(c) for c in r.body.iter_chunks(chunk_size=1)])
    with serve(tmp_path, rec) as addr:
        exchange(addr, request_bytes(body=payload))
        assert rec.value() == [8192, 8192, 3616]
    rec = Recorder(lambda r: [len(c) for c in r.body.iter_chunks(None)])
    with serve(tmp_path, rec) as addr:
        exchange(addr, request_bytes(body=payload))
        assert rec.value() == [8192, 8192, 3616]


@pytest.mark.parametrize("mode, raw", [
    ("buffer", request_bytes(body=b"")),
    ("stream", request_bytes(body=b"")),
    ("buffer", request_bytes("GET")),
    ("stream", request_bytes(headers=[("Transfer-Encoding", "chunked")]) + b"3\r\nabc\r\n0\r\n\r\n"),
])
def test_requests_without_a_body_object(tmp_path, mode, raw):
    rec = Recorder(lambda r: (r.body, r.has_body))
    with serve(tmp_path, rec, mode=mode) as addr:
        status, _, _ = exchange(addr, raw)
        assert rec.value() == (None, False)
    assert status == 200


def test_buffered_chunked_body_is_handed_over(tmp_path):
    rec = Recorder(lambda r: (r.body.declared_length, r.body.read()))
    with serve(tmp_path, rec, mode="buffer") as addr:
        raw = request_bytes(headers=[("Transfer-Encoding", "chunked")]) + \
            b"3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
        exchange(addr, raw)
        assert rec.value() == (5, b"abcde")


# --- RequestBody: stream mode --------------------------------------------------------

def test_streamed_read_keeps_the_connection(tmp_path):
    rec = Recorder(lambda r: (r.body.declared_length, r.body.read(), r.body.complete))
    with serve(tmp_path, rec, mode="stream") as addr, connect(addr) as sock:
        payload = b"s" * 100_000
        sock.sendall(request_bytes(body=payload))
        status, headers, _ = read_response(sock)
        assert rec.value() == (100_000, payload, True)
        assert status == 200 and headers.get("connection") != "close"
        rec.done.clear()
        sock.sendall(request_bytes(body=b"again"))
        assert read_response(sock)[0] == 200


def test_streamed_iteration_to_the_end_keeps_the_connection(tmp_path):
    def action(request):
        body = request.body
        chunks = collect(body.iter_chunks())
        return b"".join(chunks), body.bytes_received, body.complete

    rec = Recorder(action)
    payload = bytes(range(256)) * 400
    with serve(tmp_path, rec, mode="stream") as addr, connect(addr) as sock:
        sock.sendall(request_bytes(body=payload))
        status, headers, _ = read_response(sock)
        assert rec.value() == (payload, len(payload), True)
        assert headers.get("connection") != "close"
        assert not closed_by_server(sock)


@pytest.mark.parametrize("action", [
    lambda r: None,                           # never read
    lambda r: next(r.body.iter_chunks()),     # iterator dropped early
])
def test_unread_streamed_body_closes_the_connection(tmp_path, action):
    rec = Recorder(action)
    with serve(tmp_path, rec, mode="stream") as addr, connect(addr) as sock:
        # More than one read's worth, so the body cannot be finished by accident.
        sock.sendall(request_bytes(body=b"u" * 200_000))
        status, headers, _ = read_response(sock)
        rec.value()
        assert status == 200
        assert headers.get("connection") == "close"
        assert closed_by_server(sock)


def send_partial(addr, declared, sent):
    """A request declaring `declared` body bytes of which only `sent` follow."""
    sock = connect(addr)
    head = request_bytes(headers=[("Content-Length", str(declared))])
    sock.sendall(head + b"p" * sent)
    return sock


def after_client_leaves(tmp_path, action):
    """What streaming handler `action` returned for a client that declared 100 body
    bytes, sent 10 and then ended its side."""
    rec = Recorder(action)
    with serve(tmp_path, rec, mode="stream") as addr:
        sock = send_partial(addr, 100, 10)
        time.sleep(0.2)
        sock.shutdown(socket.SHUT_WR)
        try:
            return rec.value()
        finally:
            sock.close()


@pytest.mark.parametrize("how", ["read", "iter"])
def test_client_leaving_early_raises_disconnected(tmp_path, how):
    def action(request):
        body = request.body
        chunks = []
        try:
            if how == "read":
                body.read()
            else:
                for chunk in body.iter_chunks():
                    chunks.append(chunk)
        except native.RequestBodyError as exc:
            return type(exc), exc.args, body.complete, body.bytes_received, sum(map(len, chunks))
        return None

    cls, args, complete, received, handed_out = after_client_leaves(tmp_path, action)
    assert cls is native.RequestBodyDisconnectedError
    (message,) = args
    assert message == "premature EOF: received 10 of 100 expected bytes" or \
        message.startswith("transport error: ")
    assert complete is False
    assert received == handed_out


def test_error_is_raised_once_then_stop_iteration(tmp_path):
    def action(request):
        it = request.body.iter_chunks()
        seen = []
        for _ in range(10):
            try:
                seen.append(len(next(it)))
            except StopIteration:
                seen.append("stop")
                break
            except native.RequestBodyDisconnectedError:
                seen.append("error")
        return seen

    seen = after_client_leaves(tmp_path, action)
    assert seen[-2:] == ["error", "stop"]
    assert all(isinstance(n, int) for n in seen[:-2])
    assert sum(seen[:-2]) <= 10


@contextlib.contextmanager
def held_body(tmp_path, take, sent):
    """A streaming handler keeps `take(request)` until the block ends: yields it and the
    socket that declared 100 body bytes and sent `sent` of them."""
    handed = threading.Event()
    release = threading.Event()
    box = {}

    def handler(request):
        box["value"] = take(request)
        handed.set()
        release.wait(TIMEOUT)
        return native.Response.empty(204)

    with serve(tmp_path, handler, mode="stream") as addr:
        sock = send_partial(addr, 100, sent)
        try:
            assert handed.wait(TIMEOUT)
            yield box["value"], sock
        finally:
            release.set()
            sock.close()


def test_waiting_read_answers_ctrl_c_and_lets_threads_run(tmp_path):
    """The main thread blocked in read() of a stalled body wakes for a signal."""
    with held_body(tmp_path, lambda request: request.body, 10) as (body, _sock):
        ticks = []
        timer = threading.Timer(0.3, lambda: (ticks.append(1), _thread.interrupt_main()))
        timer.start()
        with pytest.raises(KeyboardInterrupt):
            body.read()
        timer.join(TIMEOUT)
        assert ticks == [1]
        assert body.complete is False


def test_waiting_iterator_answers_ctrl_c(tmp_path):
    with held_body(tmp_path, lambda request: request.body.iter_chunks(), 10) as (it, sock):
        assert next(it) == b"p" * 10
        timer = threading.Timer(0.3, _thread.interrupt_main)
        timer.start()
        with pytest.raises(KeyboardInterrupt):
            next(it)
        timer.join(TIMEOUT)
        # Still usable: the rest arrives, then the end.
        sock.sendall(b"q" * 90)
        assert next(it) == b"q" * 90
        with pytest.raises(StopIteration):
            next(it)


def test_concurrent_next_is_refused(tmp_path):
    with held_body(tmp_path, lambda request: request.body.iter_chunks(), 0) as (it, sock):
        outcome = {}
        waiter = threading.Thread(target=lambda: outcome.setdefault("chunk", next(it)))
        waiter.start()
        deadline = time.monotonic() + TIMEOUT
        refused = None
        while time.monotonic() < deadline and refused is None:
            try:
                repr(it)
            except RuntimeError as exc:
                refused = exc
            time.sleep(0.01)
        assert refused is not None
        with pytest.raises(RuntimeError):
            next(it)
        sock.sendall(b"z" * 100)
        waiter.join(TIMEOUT)
        assert outcome["chunk"] == b"z" * 100
        assert repr(it) == "<BodyChunkIterator>"


def test_stop_ends_a_handler_waiting_for_body_data(tmp_path):
    """Stopping the server while a handler waits on the iterator does not hang."""
    entered = threading.Event()
    ended = threading.Event()
    box = {}

    def handler(request):
        entered.set()
        body = request.body
        it = body.iter_chunks()
        try:
            box["chunks"] = collect(it)
        except native.RequestBodyError as exc:
            box["error"] = exc
        box["complete"] = body.complete
        ended.set()
        return native.Response.empty(204)

    server = native.Server(str(tmp_path), port=0, handler=handler, request_body_mode="stream",
                           max_request_body_bytes=LIMIT, graceful_shutdown_timeout_secs=1)
    server.start()
    host, port = server.addr.rsplit(":", 1)
    sock = send_partial((host, int(port)), 100, 10)
    try:
        assert entered.wait(TIMEOUT)
        server.stop()
        assert ended.wait(TIMEOUT)
        assert box["complete"] is False
        if "error" in box:
            assert isinstance(box["error"], native.RequestBodyDisconnectedError)
    finally:
        sock.close()


EXIT_WHILE_READING = """
import socket, sys, tempfile, threading, time
from corvane import _native as n
box = {}
handed = threading.Event()
def handler(req):
    box["body"] = req.body
    handed.set()
    time.sleep(1.5)  # keeps the connection, and so the body, open past the exit
    return n.Response.empty(204)
s = n.Server(tempfile.mkdtemp(), port=0, handler=handler, request_body_mode="stream",
             max_request_body_bytes=1000, graceful_shutdown_timeout_secs=1)
s.start()
host, port = s.addr.rsplit(":", 1)
sock = socket.create_connection((host, int(port)), timeout=5)
sock.sendall(b"POST / HTTP/1.1\\r\\nHost: x\\r\\nContent-Length: 100\\r\\n\\r\\nabc")
assert handed.wait(5)
started = threading.Event()
def reader(op):
    started.set()
    try:
        op()
    except BaseException as exc:
        pass
op = box["body"].read if sys.argv[1] == "read" else box["body"].iter_chunks().__next__
threading.Thread(target=reader, args=(op,), daemon=True).start()
started.wait(5)
time.sleep(0.2)
print("exiting", flush=True)
"""


@pytest.mark.parametrize("op", ["read", "next"])
def test_interpreter_exit_with_a_daemon_thread_waiting_for_body_data(op):
    package_dir = os.path.dirname(os.path.dirname(os.path.abspath(corvane.__file__)))
    env = dict(os.environ, PYTHONPATH=package_dir)
    result = subprocess.run([sys.executable, "-c", EXIT_WHILE_READING, op],
                            capture_output=True, text=True, timeout=60, env=env)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "exiting"
