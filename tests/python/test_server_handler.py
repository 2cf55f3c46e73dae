"""The handler contract over loopback: what a handler receives, how its result is
read (status, headers and body by duck typing or from a Response), what becomes a
500, the handler timeout, and the three request-body modes. Requests go over raw
sockets and http.client, every operation with a timeout."""

import http.client
import os
import socket
import threading

import pytest

from corvane._native import (
    RequestBodyConsumedError,
    Response,
    Server,
    ServerSecureRoot,
    StaticResponder,
)

TIMEOUT = 5.0
PLAIN_500 = b"500 Internal Server Error\n"


def split(addr):
    host, port = addr.rsplit(":", 1)
    return host.strip("[]"), int(port)


def request(addr, method="GET", path="/", body=None, headers=None):
    """(status, list of (name, value), body) through http.client."""
    host, port = split(addr)
    c = http.client.HTTPConnection(host, port, timeout=TIMEOUT)
    try:
        c.request(method, path, body=body, headers=headers or {})
        r = c.getresponse()
        return r.status, [(k.lower(), v) for k, v in r.getheaders()], r.read()
    finally:
        c.close()


def raw(addr, data):
    """Sends `data` and reads until the server closes or goes quiet."""
    s = socket.create_connection(split(addr), timeout=TIMEOUT)
    try:
        s.sendall(data)
        out = b""
        s.settimeout(1.0)
        while True:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                return out, False
            if not chunk:
                return out, True
            out += chunk
    finally:
        s.close()


def names(headers):
    return sorted(n for n, _ in headers if n != "date")


@pytest.fixture
def serve(tmp_path):
    """serve(handler, **kwargs) starts a server on a free port; stopped afterwards."""
    servers = []

    def start(handler, **kwargs):
        kwargs.setdefault("graceful_shutdown_timeout_secs", 3)
        s = Server(str(tmp_path), port=0, handler=handler, **kwargs)
        s.start()
        servers.append(s)
        return s.addr

    yield start
    for s in servers:
        s.stop()


def test_request_attributes(serve):
    seen = {}

    def handler(req):
        seen.update(
            method=req.method, path=req.path, query=req.query, headers=req.headers,
            version=req.http_version, remote=req.remote_addr, local=req.local_addr,
            scheme=req.scheme, body=req.body, has_body=req.has_body, repr=repr(req),
        )
        return Response.text(200, "ok")

    addr = serve(handler)
    out, _ = raw(addr, b"get /a%20b/c?x=1&y HTTP/1.1\r\nHost: h\r\nAccept: one\r\n"
                       b"X-Mixed-Case: v\r\nAccept: two\r\nConnection: close\r\n\r\n")
    assert out.startswith(b"HTTP/1.1 200 ")
    assert seen["method"] == "get"
    assert seen["path"] == "/a%20b/c"
    assert seen["query"] == "x=1&y"
    assert seen["headers"]["accept"] == "two"
    assert seen["headers"]["x-mixed-case"] == "v"
    assert all(k == k.lower() for k in seen["headers"])
    assert seen["version"] == "HTTP/1.1"
    assert seen["remote"].startswith("127.0.0.1:") and seen["remote"] != addr
    assert seen["local"] == addr
    assert seen["scheme"] == "http"
    assert seen["body"] is None and seen["has_body"] is False
    assert seen["repr"] == "<Request get /a%20b/c>"

    raw(addr, b"GET /q? HTTP/1.0\r\n\r\n")
    assert seen["query"] == "" and seen["path"] == "/q"
    assert seen["version"] == "HTTP/1.0"


class Plain:
    """A result read by duck typing."""

    def __init__(self, **attrs):
        self.__dict__.update(attrs)


class Index:
    """An integer by __index__ only, as status arguments accept it."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Body:
    def __init__(self, kind, data=None, fail=False):
        self.kind = kind
        self._data = data
        self._fail = fail

    def read_all(self):
        if self._fail:
            raise OSError("unreadable")
        return self._data


@pytest.mark.parametrize("result, status, body", [
    (None, 500, b""),
    ({"status": 200}, 500, b""),
    (object(), 500, b""),
    (Plain(status=99), 500, b""),
    (Plain(status=1000), 500, b""),
    (Plain(status=-1), 500, b""),
    (Plain(status=70000), 500, b""),
    (Plain(status="200"), 500, b""),
    (Plain(status=200.0), 500, b""),
    (Plain(status=201), 201, b""),
    (Plain(status=999), 999, b""),
    (Plain(status=True), 500, b""),
    (Plain(status=Index(203)), 203, b""),
    (Plain(status=Index(70000)), 500, b""),
    (Plain(status=200, body=Body("bytes", b"duck")), 200, b"duck"),
    (Plain(status=200, body=Body("bytes", [104, 105])), 200, b"hi"),
    (Plain(status=200, body=Body("bytes", bytearray(b"ba"))), 200, b"ba"),
    (Plain(status=200, body=Body("bytes", "text")), 200, b""),
    (Plain(status=200, body=Body("bytes", [256])), 200, b""),
    (Plain(status=200, body=Body("bytes", fail=True)), 200, b""),
    (Plain(status=200, body=Body("empty", b"unread")), 200, b""),
    (Plain(status=200, body=Body("file_full", b"unread")), 200, b""),
    (Plain(status=200, body=Body(b"bytes", b"unread")), 200, b""),
    (Response.bytes(202, b"\x00\xff"), 202, b"\x00\xff"),
    (Response.text(42, "bad status"), 500, b"bad status"),
])
def test_results(serve, result, status, body):
    addr = serve(lambda req: result)
    out, _ = raw(addr, b"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
    head, _, got = out.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 %d " % status)
    assert got == body
    assert f"content-length: {len(body)}".encode() in head.split(b"\r\n")


def test_headers_of_a_result(serve):
    cases = {
        "/ok": {"X-One": "1", "x-two": "2"},
        "/bad-value-type": {"X-One": "1", "x-two": 2},
        "/not-a-dict": [("x-one", "1")],
        "/filtered": {"x-keep": "yes", "x-cr": "a\rb", "x-lf": "a\nb", "bad name": "v",
                      "x" * 257: "long", "Content-Length": "999",
                      "Transfer-Encoding": "chunked", "Connection": "close"},
        "/both-cases": {"Content-Type": "a/b", "content-type": "c/d"},
    }

    def handler(req):
        return Plain(status=200, headers=cases[req.path], body=Body("bytes", b"xyz"))

    addr = serve(handler)
    status, headers, body = request(addr, path="/ok")
    assert (status, body) == (200, b"xyz")
    assert names(headers) == ["content-length", "x-one", "x-two"]

    for path in ("/bad-value-type", "/not-a-dict"):
        assert names(request(addr, path=path)[1]) == ["content-length"]

    status, headers, body = request(addr, path="/filtered")
    assert (status, body) == (200, b"xyz")
    assert names(headers) == ["content-length", "x-keep"]
    assert ("content-length", "3") in headers

    _, headers, _ = request(addr, path="/both-cases")
    assert sorted(v for n, v in headers if n == "content-type") == ["a/b", "c/d"]


def test_response_objects(serve, tmp_path):
    (tmp_path / "file.txt").write_bytes(b"file bytes")
    file_response = StaticResponder(ServerSecureRoot(str(tmp_path))).respond("GET", "/file.txt")
    shared = Response.text(200, "same object every time")
    cases = {
        "/text": Response.text(200, "hello"),
        "/empty-204": Response.empty(204),
        "/text-304": Response.text(304, "dropped"),
        "/file": file_response,
        "/shared": shared,
    }
    addr = serve(lambda req: cases[req.path])

    status, headers, body = request(addr, path="/text")
    assert (status, body) == (200, b"hello")
    assert ("content-type", "text/plain; charset=utf-8") in headers

    out, _ = raw(addr, b"GET /empty-204 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
    assert out.startswith(b"HTTP/1.1 204 ") and out.endswith(b"\r\n\r\n")
    assert b"content-length" not in out

    out, _ = raw(addr, b"GET /text-304 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
    assert out.startswith(b"HTTP/1.1 304 ") and out.endswith(b"\r\n\r\n")

    # File bodies are never sent by the callback service: status and headers only.
    status, headers, body = request(addr, path="/file")
    assert (status, body) == (200, b"")
    assert ("content-length", "0") in headers

    for _ in range(3):
        assert request(addr, path="/shared")[2] == b"same object every time"


# The refused coroutine is dropped unawaited, which the interpreter warns about.
@pytest.mark.filterwarnings("ignore:coroutine .* was never awaited:RuntimeWarning")
def test_failures_become_500_without_their_text(serve):
    def raises(req):
        raise ValueError("secret detail")

    async def coroutine(req):
        return Response.text(200, "never")

    class BadStr(Exception):
        def __str__(self):
            raise RuntimeError("no str")

    def raises_bad_str(req):
        raise BadStr()

    for handler in (raises, coroutine, raises_bad_str, 42):
        addr = serve(handler)
        status, headers, body = request(addr)
        assert (status, body) == (500, PLAIN_500)
        assert ("content-type", "text/plain; charset=utf-8") in headers


def test_awaitable_results_are_refused(serve):
    class Awaitable:
        status = 200

        def __await__(self):
            yield

    addr = serve(lambda req: Awaitable())
    assert request(addr)[:1] == (500,)
    assert request(addr)[2] == PLAIN_500


def test_handler_timeout_gives_504_and_frees_the_permit(serve):
    release = threading.Event()
    first_done = threading.Event()
    calls = []

    def handler(req):
        calls.append(req.path)
        if req.path == "/slow":
            release.wait(10)
            first_done.set()
        return Response.text(200, "fast")

    addr = serve(handler, handler_timeout_secs=1, max_python_callbacks=1)
    try:
        status, _, body = request(addr, path="/slow")
        assert (status, body) == (504, b"504 Gateway Timeout\n")
        # The only permit came back at the timeout while the first handler sleeps on.
        assert request(addr, path="/fast")[::2] == (200, b"fast")
        assert not first_done.is_set()
        assert calls == ["/slow", "/fast"]
    finally:
        release.set()
    assert first_done.wait(TIMEOUT)


# Handler threads per server: one per permit plus this many for abandoned handlers.
ABANDONED_ALLOWANCE = 32


def task_ids():
    return set(os.listdir("/proc/self/task"))


class Blocker:
    """A handler that blocks every /block request until released, counting calls and
    the threads the process made since `base` other than the clients'."""

    def __init__(self):
        self.release = threading.Event()
        self.returned = threading.Semaphore(0)
        self.lock = threading.Lock()
        self.calls = []
        self.base = task_ids()
        self.clients = set()  # a client thread may linger in the list after its join
        self.peak_threads = 0

    def new_threads(self):
        with self.lock:
            return len(task_ids() - self.base - self.clients)

    def __call__(self, req):
        n = self.new_threads()
        with self.lock:
            self.calls.append(req.path)
            self.peak_threads = max(self.peak_threads, n)
        if req.path.startswith("/block"):
            self.release.wait(30)
            self.returned.release()
        return Response.text(200, req.path)

    def wave(self, addr, paths):
        """Requests `paths` at once; their statuses once all are answered."""
        results = {}

        def fetch(path):
            with self.lock:
                self.clients.add(str(threading.get_native_id()))
            results[path] = request(addr, path=path)[0]

        threads = [threading.Thread(target=fetch, args=(p,)) for p in paths]
        for t in threads:
            t.start()
        for t in threads:
            t.join(4 * TIMEOUT)
        return [results.get(p) for p in paths]

    def wait_returned(self, n):
        return all(self.returned.acquire(timeout=TIMEOUT) for _ in range(n))


def abandoning_server(serve, permits):
    """A Blocker behind `permits` handler permits, abandoned after 1 s: (blocker, addr,
    bound), the bound being how many handler threads may exist at once."""
    bound = permits + ABANDONED_ALLOWANCE
    h = Blocker()
    # Every wave's handlers must have started before the timeout answers them: 3 s
    # leaves room for a loaded machine to make the threads.
    addr = serve(h, handler_timeout_secs=3, max_python_callbacks=permits,
                 max_connections=4 * bound)
    return h, addr, bound


@pytest.mark.timeout(60)
def test_no_more_handlers_run_than_threads_while_they_block(serve):
    # Abandoned handlers keep their threads, not their permits: waves of them fill the
    # thread bound; then calls wait for a thread until their timeout and never reach
    # Python, and the threads serve again once the handlers return.
    permits = 32
    h, addr, bound = abandoning_server(serve, permits)
    try:
        for w in range(bound // permits):
            paths = [f"/block{w}-{i}" for i in range(permits)]
            assert h.wave(addr, paths) == [504] * permits
            assert len(h.calls) == permits * (w + 1)
        assert h.wave(addr, [f"/queued{i}" for i in range(4)]) == [504] * 4
        assert len(h.calls) == bound
        assert not any(c.startswith("/queued") for c in h.calls)
    finally:
        h.release.set()
    assert h.wait_returned(bound)
    assert request(addr, path="/after")[::2] == (200, b"/after")


@pytest.mark.timeout(60)
def test_thread_count_stays_bounded_when_many_handlers_are_abandoned(serve):
    # Waves of abandoned handlers, more than the bound: the process never holds more
    # than the bound of handler threads on top of what it had once started.
    permits = 16
    h, addr, bound = abandoning_server(serve, permits)
    h.base = task_ids()  # the I/O workers are there; no handler thread is made yet
    try:
        for w in range(bound // permits + 2):
            assert h.wave(addr, [f"/block{w}-{i}" for i in range(permits)]) == [504] * permits
            assert h.new_threads() <= bound
        assert len(h.calls) == bound
        assert h.peak_threads <= bound  # seen from inside the handlers
    finally:
        h.release.set()
    assert h.wait_returned(bound)
    assert request(addr, path="/after")[::2] == (200, b"/after")
    assert h.new_threads() <= bound


def test_handlers_run_concurrently_up_to_the_permits(serve):
    barrier = threading.Barrier(3, timeout=TIMEOUT)

    def handler(req):
        barrier.wait()  # only passes when three handlers run at once
        return Response.text(200, "met")

    addr = serve(handler, max_python_callbacks=3)
    results = []
    threads = [threading.Thread(target=lambda: results.append(request(addr)[::2]))
               for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(2 * TIMEOUT)
    assert results == [(200, b"met")] * 3


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two CPUs")
def test_handler_threads_run_on_the_starting_threads_cpus(serve):
    # The I/O workers are pinned one per CPU; a handler thread made from one of them
    # must not inherit that one CPU.
    cpus = os.sched_getaffinity(0)
    seen = []

    def handler(req):
        seen.append(os.sched_getaffinity(0))
        return Response.text(200, "ok")

    addr = serve(handler, max_python_callbacks=4)
    results = []
    threads = [threading.Thread(target=lambda: results.append(request(addr)[0]))
               for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(2 * TIMEOUT)
    assert results == [200] * 8
    assert seen and all(s == cpus for s in seen)


def batch_threads():
    """The threads of this process scheduled as SCHED_BATCH."""
    out = set()
    for tid in os.listdir("/proc/self/task"):
        try:
            if os.sched_getscheduler(int(tid)) == os.SCHED_BATCH:
                out.add(int(tid))
        except OSError:  # the thread ended meanwhile
            pass
    return out


@pytest.mark.parametrize("one_cpu", [True, False])
def test_scheduling_of_the_handler_path(serve, one_cpu):
    # On one CPU the I/O worker and the handler threads run as batch threads, so that
    # neither preempts the other in the middle of its run when it hands work over;
    # on more CPUs both keep the default policy.
    cpus = sorted(os.sched_getaffinity(0))
    if not one_cpu and len(cpus) < 2:
        pytest.skip("needs two CPUs")
    seen = {}

    def handler(req):
        seen["policy"] = os.sched_getscheduler(0)
        seen["tid"] = threading.get_native_id()
        seen["batch"] = batch_threads()
        return Response.text(200, "ok")

    before = batch_threads()
    started = {}

    def start():
        # The server takes the CPUs of the thread that starts it.
        if one_cpu:
            os.sched_setaffinity(0, {cpus[0]})
        started["addr"] = serve(handler, max_python_callbacks=2)

    t = threading.Thread(target=start)
    t.start()
    t.join(TIMEOUT)
    assert request(started["addr"])[0] == 200
    others = seen["batch"] - before - {seen["tid"]}
    if one_cpu:
        assert seen["policy"] == os.SCHED_BATCH
        assert others, "the I/O worker is not a batch thread"
    else:
        assert seen["policy"] == os.SCHED_OTHER
        assert not others


def test_answers_reach_their_own_requests_under_load(serve):
    # Results of many connections travel back to their workers in runs: each
    # keep-alive exchange must still get the answer to its own request.
    def handler(req):
        return Response.text(200, req.path + "?" + req.query)

    addr = serve(handler, max_python_callbacks=8, max_connections=64)
    host, port = split(addr)
    wrong = []

    def client(n):
        c = http.client.HTTPConnection(host, port, timeout=TIMEOUT)
        try:
            for i in range(25):
                path = f"/c{n}?i={i}"
                c.request("GET", path)
                r = c.getresponse()
                body = r.read()
                if (r.status, body) != (200, path.encode()):
                    wrong.append((path, r.status, body))
        finally:
            c.close()

    threads = [threading.Thread(target=client, args=(n,)) for n in range(24)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(4 * TIMEOUT)
    assert not any(t.is_alive() for t in threads)
    assert wrong == []


def echo_body(req):
    body = req.body
    if body is None:
        return Response.text(200, "no body")
    return Response.bytes(200, body.read())


def test_reject_mode(serve):
    addr = serve(echo_body)
    assert request(addr, "POST", body=b"abc")[0] == 413
    assert request(addr, "POST", body=b"")[::2] == (200, b"no body")


@pytest.mark.parametrize("mode", ["buffer", "stream"])
def test_body_modes(serve, mode):
    addr = serve(echo_body, request_body_mode=mode, max_request_body_bytes=1000)
    assert request(addr, "POST", body=b"payload")[::2] == (200, b"payload")
    assert request(addr, "POST", body=b"x" * 1000)[::2] == (200, b"x" * 1000)
    assert request(addr, "POST", body=b"")[::2] == (200, b"no body")
    assert request(addr, "POST", body=b"x" * 1001)[0] == 413


def test_buffer_mode_reads_chunked_bodies(serve):
    addr = serve(echo_body, request_body_mode="buffer", max_request_body_bytes=100)
    out, _ = raw(addr, b"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
                       b"Connection: close\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n")
    assert out.startswith(b"HTTP/1.1 200 ") and out.endswith(b"\r\n\r\nabcde")


def test_stream_mode_chunked_body_is_not_handed_over(serve):
    seen = []

    def handler(req):
        seen.append((req.has_body, req.body))
        return Response.text(200, "answered")

    addr = serve(handler, request_body_mode="stream", max_request_body_bytes=100)
    out, closed = raw(addr, b"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                            b"3\r\nabc\r\n0\r\n\r\n")
    assert out.startswith(b"HTTP/1.1 200 ") and out.endswith(b"answered")
    assert closed  # the unread body closes the connection after the response
    assert seen == [(False, None)]


def test_stream_mode_chunks_and_one_shared_body(serve):
    def handler(req):
        if req.path == "/chunks":
            data = b"".join(req.body.iter_chunks())
            return Response.bytes(200, data)
        first, second = req.body, req.body
        assert first is not second
        data = first.read()
        try:
            second.read()
        except RequestBodyConsumedError:
            return Response.bytes(200, b"consumed once:" + data)
        return Response.text(500, "read twice")

    addr = serve(handler, request_body_mode="stream", max_request_body_bytes=1 << 20)
    big = bytes(range(256)) * 1024
    assert request(addr, "POST", "/chunks", body=big)[::2] == (200, big)
    assert request(addr, "POST", "/twice", body=b"abc")[::2] == (200, b"consumed once:abc")
