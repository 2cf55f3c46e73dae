"""Server start, readiness, state and address, static serving over loopback, and the
members that stop a server: stop, wait, shutdown, force_shutdown and the context
manager. Every socket operation has a timeout and every server wait is bounded by
the server's own limits (a short graceful_shutdown_timeout_secs here)."""

import http.client
import shutil
import socket
import threading
import time

import pytest

from corvane._native import LifecycleError, Response, Server

TIMEOUT = 5.0
HELLO = b"hello world\n"


@pytest.fixture
def root(tmp_path):
    (tmp_path / "hello.txt").write_bytes(HELLO)
    return tmp_path


def split(addr):
    host, port = addr.rsplit(":", 1)
    return host.strip("[]"), int(port)


def fetch(addr, path="/hello.txt", method="GET"):
    host, port = split(addr)
    c = http.client.HTTPConnection(host, port, timeout=TIMEOUT)
    try:
        c.request(method, path)
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def eventually(predicate, limit=10.0):
    deadline = time.monotonic() + limit
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


@pytest.fixture
def started(root):
    s = Server(str(root), port=0, graceful_shutdown_timeout_secs=2)
    s.start()
    yield s
    s.stop()


def test_start_reports_running_and_the_bound_address(started):
    assert started.state == "running"
    host, port = split(started.addr)
    assert host == "127.0.0.1" and port != 0
    assert repr(started) == f"<Server {started.addr}>"
    assert started.wait_ready() is None
    assert fetch(started.addr) == (200, HELLO)


def test_static_answers(root, started):
    (root / "sub").mkdir()
    assert fetch(started.addr, "/missing")[0] == 404
    assert fetch(started.addr, "/hello.txt", "HEAD") == (200, b"")
    assert fetch(started.addr, "/sub/")[0] == 403  # no index, no listing
    assert fetch(started.addr, "/hello.txt", "POST")[0] == 405


def test_ipv6_loopback(root):
    try:
        with socket.socket(socket.AF_INET6) as probe:
            probe.bind(("::1", 0))
    except OSError:
        pytest.skip("no IPv6 loopback")
    with Server(str(root), bind="[::1]", port=0) as s:
        assert s.addr.startswith("[::1]:")
        assert fetch(s.addr) == (200, HELLO)


def test_second_start_is_refused_and_the_server_keeps_serving(started):
    with pytest.raises(LifecycleError) as info:
        started.start()
    assert info.value.args == ("Server already started",)
    assert fetch(started.addr) == (200, HELLO)


def test_never_started():
    s = Server(".")
    assert s.stop() is None
    assert s.state == "created"
    assert s.wait() == "stopped"
    assert s.state == "created"
    assert s.force_shutdown() == "clean"
    assert s.shutdown() is None
    with pytest.raises(LifecycleError) as info:
        s.wait_ready()
    assert info.value.args == ("server not started",)
    assert s.state == "created" and s.addr is None


def test_wait_stops_and_keeps_the_runtime_until_stop(root):
    s = Server(str(root), port=0, graceful_shutdown_timeout_secs=2)
    s.start()
    addr = s.addr
    assert s.wait() == "stopped"
    assert s.state == "stopped"
    assert s.addr == addr and repr(s) == f"<Server {addr}>"
    with pytest.raises(ConnectionError):
        fetch(addr)
    with pytest.raises(LifecycleError, match="^Server already started$"):
        s.start()
    with pytest.raises(LifecycleError, match="^server not started$"):
        s.wait_ready()
    assert s.force_shutdown() == "clean"
    assert s.wait() == "stopped"

    s.stop()
    assert s.addr is None and repr(s) == "<Server not started>"
    assert s.state == "stopped"
    s.start()
    try:
        assert s.state == "running"
        assert fetch(s.addr) == (200, HELLO)
    finally:
        s.stop()
    assert s.stop() is None  # twice


def test_restart_after_stop_binds_the_same_port(root):
    port = free_port()
    s = Server(str(root), port=port)
    for _ in range(2):
        s.start()
        assert s.addr == f"127.0.0.1:{port}"
        assert fetch(s.addr) == (200, HELLO)
        s.stop()


def test_shutdown_drains_in_place(started):
    assert started.shutdown() is None
    assert started.state in ("draining", "stopped")
    with pytest.raises(LifecycleError, match="^server is not running$"):
        started.wait_ready()
    assert eventually(lambda: started.state == "stopped")
    assert started.force_shutdown() == "clean"
    assert started.state == "stopped"


def test_port_in_use(root, started):
    other = Server(str(root), port=split(started.addr)[1])
    with pytest.raises(RuntimeError) as info:
        other.start()
    assert info.value.args[0].startswith("failed to start server: failed to bind: ")
    assert other.state == "created" and other.addr is None
    assert fetch(started.addr) == (200, HELLO)
    started.stop()
    other.start()
    try:
        assert fetch(other.addr) == (200, HELLO)
    finally:
        other.stop()


def test_root_removed_after_construction(tmp_path):
    www = tmp_path / "www"
    www.mkdir()
    port = free_port()
    s = Server(str(www), port=port)
    shutil.rmtree(www)
    with pytest.raises(RuntimeError) as info:
        s.start()
    assert info.value.args[0].startswith("failed to start server: configuration error: ")
    assert s.state == "created"
    with socket.socket() as probe:  # the listener of the attempt is closed
        probe.bind(("127.0.0.1", port))


def test_root_replaced_after_construction(tmp_path):
    www = tmp_path / "www"
    www.mkdir()
    (www / "f.txt").write_bytes(b"old")
    s = Server(str(www), port=0)
    shutil.rmtree(www)
    www.mkdir()
    (www / "f.txt").write_bytes(b"new")
    with s:
        assert fetch(s.addr, "/f.txt") == (200, b"new")


def test_context_manager(root):
    s = Server(str(root), port=0)
    with s as entered:
        assert entered is s
        assert s.state == "running"
        assert fetch(s.addr) == (200, HELLO)
    assert s.state == "stopped" and s.addr is None

    with pytest.raises(KeyError):
        with s:
            raise KeyError("inside")
    assert s.state == "stopped" and s.addr is None

    assert s.__exit__(None, None, None) is False
    with pytest.raises(TypeError):
        s.__exit__(None, None)


@pytest.fixture
def blocking(root):
    """A server whose handler holds every request until `release` is set."""
    release = threading.Event()
    entered = threading.Event()

    def handler(request):
        entered.set()
        release.wait(10)
        return Response.text(200, "late")

    s = Server(str(root), port=0, handler=handler, graceful_shutdown_timeout_secs=10)
    s.start()
    results = []
    client = threading.Thread(target=lambda: results.append(_try_fetch(s.addr)))
    client.start()
    assert entered.wait(TIMEOUT)
    yield s, release, results
    release.set()
    client.join(TIMEOUT)
    s.stop()


def _try_fetch(addr):
    try:
        return fetch(addr, "/")
    except OSError as e:
        return e


def test_force_shutdown_zero_with_a_request_in_flight(blocking):
    s, release, results = blocking
    assert s.force_shutdown(0.0) == "timeout"
    assert s.state == "stopped"  # the handle is gone; the drain goes on
    release.set()
    assert eventually(lambda: results)
    assert results == [(200, b"late")]


def test_force_shutdown_with_time_enough_is_clean(blocking):
    s, release, results = blocking
    threading.Timer(0.2, release.set).start()
    assert s.force_shutdown(timeout_secs=8) == "clean"
    assert eventually(lambda: results)
    assert results == [(200, b"late")]


@pytest.mark.parametrize("value, error", [
    ("1", TypeError),
    (None, TypeError),
    (-1.0, ValueError),
    (float("nan"), ValueError),
    (float("inf"), ValueError),
    (2.0**64, ValueError),
])
def test_force_shutdown_refuses_bad_timeouts_before_touching_the_server(started, value, error):
    with pytest.raises(error):
        started.force_shutdown(value)
    assert started.state == "running"
    assert fetch(started.addr) == (200, HELLO)


def test_force_shutdown_takes_huge_timeouts(started):
    # Far beyond the clock: the deadline never fires and the clean stop wins.
    assert started.force_shutdown(1e18) == "clean"


def test_stop_waits_for_the_request_in_flight(blocking):
    s, release, results = blocking
    threading.Timer(0.2, release.set).start()
    s.stop()
    assert eventually(lambda: results)
    assert results == [(200, b"late")]
    assert s.state == "stopped" and s.addr is None
