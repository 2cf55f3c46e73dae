"""HttpClient and the other threads of its process: a call gives up the interpreter
lock while it waits, so a server in this process (a plain socket server in a thread,
or a corvane Server with a Python handler) can answer it, two calls from two threads
are in flight at once, and Ctrl+C reaches a call that is waiting."""

import signal
import socket
import threading

import pytest

import corvane._native as native

pytestmark = pytest.mark.timeout(60)

BOUND = 10.0  # seconds any single wait of a test may take before it fails


def client(**kwargs):
    kwargs.setdefault("connect_timeout", 5.0)
    kwargs.setdefault("request_timeout", 20.0)
    return native.HttpClient(native.ClientConfig(**kwargs))


def read_request(conn):
    conn.settimeout(BOUND)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


@pytest.fixture
def listener():
    s = socket.create_server(("127.0.0.1", 0), backlog=16)
    s.settimeout(BOUND)
    yield s
    s.close()


def test_two_threads_are_in_flight_at_once(listener):
    # The server answers neither request until both have arrived: with the lock kept
    # for a whole call, the second request could not be sent and both would time out.
    port = listener.getsockname()[1]
    conns, requests = [], []
    failures = []

    def server():
        try:
            for _ in range(2):
                conn, _ = listener.accept()
                conns.append(conn)
                requests.append(read_request(conn))
            for i, conn in enumerate(conns):
                body = f"answer {i}".encode()
                conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-length: %d\r\n\r\n" % len(body) + body)
        except OSError as e:
            failures.append(e)
        finally:
            for conn in conns:
                conn.close()

    results = {}

    def call(name):
        try:
            results[name] = client().get(f"http://127.0.0.1:{port}/{name}").body
        except Exception as e:  # noqa: BLE001 - reported below
            results[name] = e

    srv = threading.Thread(target=server)
    srv.start()
    callers = [threading.Thread(target=call, args=(n,)) for n in ("a", "b")]
    for t in callers:
        t.start()
    for t in callers + [srv]:
        t.join(BOUND * 3)
        assert not t.is_alive()
    assert not failures
    assert sorted(results.values()) == [b"answer 0", b"answer 1"]
    assert sorted(r.split(b" ")[1] for r in requests) == [b"/a", b"/b"]


def test_other_threads_run_while_a_call_waits(listener):
    # The server thread answers only once another Python thread has run meanwhile.
    port = listener.getsockname()[1]
    ran = threading.Event()
    arrived = threading.Event()

    def server():
        conn, _ = listener.accept()
        with conn:
            read_request(conn)
            arrived.set()
            if ran.wait(BOUND):
                conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok")

    def bystander():
        if arrived.wait(BOUND):
            ran.set()

    threads = [threading.Thread(target=server), threading.Thread(target=bystander)]
    for t in threads:
        t.start()
    resp = client().get(f"http://127.0.0.1:{port}/")
    for t in threads:
        t.join(BOUND)
    assert resp.body == b"ok"


def test_handler_server_in_this_process(tmp_path):
    seen = []

    def handler(req):
        body = req.body.read() if req.body is not None else b""
        seen.append((req.method, req.path, req.query, body))
        return native.Response.text(201, f"{req.method} {req.path}")

    server = native.Server(str(tmp_path), port=0, handler=handler,
                           request_body_mode="buffer", max_request_body_bytes=100,
                           graceful_shutdown_timeout_secs=3)
    server.start()
    try:
        base = "http://" + server.addr
        c = client()
        got = c.get(base + "/a?x=1")
        assert (got.status, got.text()) == (201, "GET /a")
        posted = c.post(base + "/b", b"payload")
        assert (posted.status, posted.text()) == (201, "POST /b")
        assert c.head(base + "/c").body == b""
    finally:
        server.stop()
    assert seen == [("GET", "/a", "x=1", b""), ("POST", "/b", "", b"payload"),
                    ("HEAD", "/c", "", b"")]


@pytest.mark.skipif(threading.current_thread() is not threading.main_thread(),
                    reason="signal handlers run on the main thread only")
def test_ctrl_c_ends_a_waiting_call_and_closes_its_connection(listener):
    port = listener.getsockname()[1]
    closed = threading.Event()
    failures = []

    def server():
        try:
            conn, _ = listener.accept()
            with conn:
                read_request(conn)
                # The request is here, so the call is waiting for the answer.
                signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
                # Never answers; the interrupted call must close the connection.
                if conn.recv(1) == b"":
                    closed.set()
        except OSError as e:
            failures.append(e)

    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    srv = threading.Thread(target=server)
    srv.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            client(request_timeout=30.0).get(f"http://127.0.0.1:{port}/")
    finally:
        signal.signal(signal.SIGINT, previous)
        srv.join(BOUND * 2)
    assert not failures
    assert closed.is_set()
    # The client stays usable afterwards: nothing listens now.
    listener.close()
    with pytest.raises(native.CorvaneError, match="^connection error: "):
        client().get(f"http://127.0.0.1:{port}/")
