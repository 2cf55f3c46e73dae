"""What can hang runs in a child interpreter with a timeout: Ctrl+C during a wait,
interpreter exit with running servers, a handler stopping its own server, members
called from another thread while a stop waits, and the example scripts."""

import pathlib
import signal
import subprocess
import sys
import time
import urllib.request

import pytest

from child_process import LIMIT, child_env, finish, run, spawn

REPO = pathlib.Path(__file__).resolve().parents[2]


def read_line(p):
    """The child's next stdout line; the child is killed if none comes in time."""
    import selectors

    sel = selectors.DefaultSelector()
    sel.register(p.stdout, selectors.EVENT_READ)
    if not sel.select(LIMIT):
        p.kill()
        pytest.fail("child printed nothing")
    return p.stdout.readline().strip()


# A server whose handler blocks until `release` is set, with one request in flight.
BLOCKED = """
import http.client, sys, threading, time
from corvane import Response, Server

release = threading.Event()
entered = threading.Event()

def handler(req):
    entered.set()
    release.wait(50)
    return Response.text(200, "late")

srv = Server(sys.argv[1], port=0, handler=handler, graceful_shutdown_timeout_secs=50)
srv.start()
host, port = srv.addr.split(":")
answers = []

def client():
    try:
        c = http.client.HTTPConnection(host, int(port), timeout=55)
        c.request("GET", "/")
        answers.append(c.getresponse().read())
    except OSError as e:
        answers.append(repr(e))

client_thread = threading.Thread(target=client, daemon=True)
client_thread.start()
assert entered.wait(10)
"""


def test_ctrl_c_interrupts_a_wait(tmp_path):
    p = spawn(BLOCKED + """
print("waiting", flush=True)
try:
    srv.wait()  # drains: the handler holds it for up to 50 s
    print("wait returned", flush=True)
except KeyboardInterrupt:
    print("interrupted", srv.state, flush=True)
release.set()
client_thread.join(10)
srv.stop()
print("answers", answers, srv.state, srv.addr, flush=True)
""", tmp_path)
    assert read_line(p) == "waiting"
    time.sleep(0.5)  # into the wait
    p.send_signal(signal.SIGINT)
    rc, out, err = finish(p)
    assert rc == 0, err
    assert out.splitlines() == ["interrupted stopped", "answers [b'late'] stopped None"]


def test_handler_calling_stop_on_its_own_server(tmp_path):
    rc, out, err = run("""
import http.client, sys, time
from corvane import Response, Server

def handler(req):
    if req.path == "/stop":
        srv.stop()  # from the server's own pool thread: must not wait for itself
        return Response.text(200, f"stopping {srv.addr}")
    if req.path == "/wait":
        return Response.text(200, srv.wait())
    if req.path == "/force":
        return Response.text(200, srv.force_shutdown(5.0))
    return Response.text(200, "ok")

def get(path):
    host, port = srv.addr.split(":")
    c = http.client.HTTPConnection(host, int(port), timeout=10)
    c.request("GET", path)
    return c.getresponse().read().decode()

srv = Server(sys.argv[1], port=0, handler=handler, graceful_shutdown_timeout_secs=5)
for path in ("/stop", "/wait", "/force"):
    srv.start()
    print(path, get(path), flush=True)
    deadline = time.monotonic() + 10
    while srv.state != "stopped" and time.monotonic() < deadline:
        time.sleep(0.01)
    print(srv.state, flush=True)
    srv.stop()
srv.start()
print(get("/"), flush=True)
srv.stop()
""", tmp_path)
    assert rc == 0, err
    assert out.splitlines() == [
        "/stop stopping None", "stopped",
        "/wait stopped", "stopped",
        "/force timeout", "stopped",
        "ok",
    ]


def test_members_from_other_threads_while_stop_waits(tmp_path):
    rc, out, err = run(BLOCKED + """
stopper = threading.Thread(target=srv.stop)
stopper.start()
time.sleep(0.3)
# stop() holds the handle and runtime locks while it waits for the drain; a member
# waiting for them must not keep the GIL from the handler that is to end the drain.
print("addr", srv.addr is not None, repr(srv) != "<Server not started>", flush=True)
threading.Timer(0.3, release.set).start()
print("state", srv.state, flush=True)  # waits for stop() to finish
stopper.join(20)
client_thread.join(10)
print("after", srv.state, srv.addr, answers, flush=True)
""", tmp_path)
    assert rc == 0, err
    assert out.splitlines() == ["addr True True", "state stopped", "after stopped None [b'late']"]


def test_handler_calling_members_while_another_thread_stops_the_server(tmp_path):
    # The stopping thread holds the locks while it waits for the drain (or the pool),
    # and the drain waits for the handler: the handler must not wait for the locks.
    # With an endless grace period a wait there would never end.
    rc, out, err = run("""
import http.client, sys, threading, time
from corvane import LifecycleError, Response, Server

calls = {
    "stop": lambda s: s.stop(),
    "start": lambda s: s.start(),
    "wait": lambda s: s.wait(),
    "force_shutdown": lambda s: s.force_shutdown(1.0),
    "shutdown": lambda s: s.shutdown(),
    "wait_ready": lambda s: s.wait_ready(),
    "state": lambda s: s.state,
}
stopping = threading.Event()
entered = threading.Event()
seen = []

def handler(req):
    entered.set()
    stopping.wait(10)
    time.sleep(0.3)  # into the other thread's stop
    try:
        seen.append(repr(calls[req.path[1:]](srv)))
    except LifecycleError as e:
        seen.append(str(e))
    return Response.text(200, "x")

srv = Server(sys.argv[1], port=0, handler=handler, graceful_shutdown_timeout_secs=2**64 - 1)
for name in calls:
    stopping.clear()
    entered.clear()
    srv.start()
    host, port = srv.addr.split(":")
    def client():
        try:
            c = http.client.HTTPConnection(host, int(port), timeout=20)
            c.request("GET", "/" + name)
            c.getresponse().read()
        except OSError:
            pass
    t = threading.Thread(target=client, daemon=True)
    t.start()
    assert entered.wait(10)  # the request is in the handler
    stopping.set()
    srv.stop()
    t.join(20)
    print(name, seen.pop(), srv.state, srv.addr, flush=True)
""", tmp_path)
    assert rc == 0, err
    assert out.splitlines() == [
        "stop None stopped None",
        "start Server already started stopped None",
        "wait 'stopped' stopped None",
        "force_shutdown 'clean' stopped None",
        "shutdown None stopped None",
        "wait_ready server not started stopped None",
        "state 'stopped' stopped None",
    ]


@pytest.mark.parametrize("handler", [False, True])
def test_interpreter_exit_with_running_servers_under_load(tmp_path, handler):
    (tmp_path / "f.txt").write_bytes(b"x" * 10000)
    rc, out, err = run("""
import http.client, sys, threading, time
from corvane import Response, Server

def handler(req):
    if req.path == "/slow":  # in flight at exit
        time.sleep(0.2)
    return Response.text(200, "x")

servers = [Server(sys.argv[1], port=0, handler=handler if sys.argv[2] == "True" else None)
           for _ in range(2)]
for s in servers:
    s.start()

def load(addr, path):
    host, port = addr.split(":")
    while True:
        try:
            c = http.client.HTTPConnection(host, int(port), timeout=5)
            c.request("GET", path)
            c.getresponse().read()
            c.close()
        except OSError:
            return

for s in servers:
    for path in ("/f.txt", "/f.txt", "/slow", "/slow", "/slow", "/slow"):
        threading.Thread(target=load, args=(s.addr, path), daemon=True).start()
time.sleep(0.5)
print("exiting", flush=True)
""", tmp_path, handler)
    assert rc == 0, err
    assert out == "exiting\n"
    assert "Fatal" not in err and "FATAL" not in err and "Traceback" not in err


def test_exit_from_a_with_block_and_a_forgotten_server(tmp_path):
    rc, out, err = run("""
import sys
from corvane import Server
forgotten = Server(sys.argv[1], port=0)
forgotten.start()
with Server(sys.argv[1], port=0) as s:
    print(s.state, flush=True)
    sys.exit(3)
""", tmp_path)
    assert (rc, out) == (3, "running\n"), err
    assert "Fatal" not in err


DAEMONS_AT_EXIT = {
    # Objects whose calls give the GIL up (or used to) on a daemon thread.
    "static": """
responder = StaticResponder(ServerSecureRoot(root))

def loop():
    while True:
        responder.respond("GET", "/f.txt").body.read_all()
        ServerSecureRoot(root)
        _native.SecureRoot(root)
""",
    # Members that wait for a slot lock while the exit hook stops the server.
    "server": """
def handler(req):
    time.sleep(0.02)
    return Response.text(200, "x")

srv = Server(root, port=0, handler=handler, graceful_shutdown_timeout_secs=1)
srv.start()
host, port = srv.addr.split(":")

def load():
    while True:
        try:
            c = http.client.HTTPConnection(host, int(port), timeout=5)
            c.request("GET", "/")
            c.getresponse().read()
            c.close()
        except OSError:
            time.sleep(0.01)

for _ in range(4):
    threading.Thread(target=load, daemon=True).start()

def loop():
    while True:
        srv.state, srv.addr, repr(srv)
        try:
            srv.wait_ready()
        except LifecycleError:
            pass
""",
}


@pytest.mark.parametrize("case", sorted(DAEMONS_AT_EXIT))
def test_exit_while_daemon_threads_use_the_objects(tmp_path, case):
    # At exit the interpreter ends a daemon thread that waits for the GIL by unwinding
    # its stack; in a native frame that gave the GIL up this aborted the process.
    (tmp_path / "f.txt").write_bytes(b"0123456789")
    code = """
import http.client, sys, threading, time
from corvane import (LifecycleError, Response, Server, ServerSecureRoot,
                     StaticResponder, _native)

root = sys.argv[1]
""" + DAEMONS_AT_EXIT[case] + """
for _ in range(4):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(0.3)
print("exiting", flush=True)
"""
    for _ in range(4):
        rc, out, err = run(code, tmp_path)
        assert (rc, out) == (0, "exiting\n"), err


def test_dropping_a_running_server_disposes_of_it(tmp_path):
    rc, out, err = run("""
import gc, socket, sys
from corvane import Response, Server

def handler(req):
    return Response.text(200, "x")

s = Server(sys.argv[1], port=0, handler=handler)
s.start()
port = int(s.addr.rsplit(":", 1)[1])
del s
gc.collect()
probe = socket.socket()
probe.bind(("127.0.0.1", port))  # the listener went with the object
print("free", flush=True)
""", tmp_path)
    assert (rc, out) == (0, "free\n"), err


@pytest.mark.parametrize("script, args, path, expected", [
    ("static_server.py", ["--root", "{root}", "--port", "0"], "/f.txt", b"static file"),
    ("handler_server.py", ["--root", "{root}", "--port", "0"], "/", b"hello, 127.0.0.1:"),
])
def test_examples_serve_until_ctrl_c(tmp_path, script, args, path, expected):
    (tmp_path / "f.txt").write_bytes(b"static file")
    p = subprocess.Popen(
        [sys.executable, str(REPO / "examples" / script),
         *[a.format(root=tmp_path) for a in args]],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=child_env(),
    )
    line = read_line(p)
    assert line.startswith("serving ")
    url = line.split(" on ", 1)[1].split(" ", 1)[0]
    with urllib.request.urlopen(url + path.lstrip("/"), timeout=10) as r:
        assert r.status == 200
        assert r.read().startswith(expected)
    p.send_signal(signal.SIGINT)
    rc, out, err = finish(p)
    assert rc == 0, err
    lines = out.splitlines()
    if script == "static_server.py":  # says it drains, and how to force
        assert lines[0].startswith("stopping: ") and "Ctrl+C again" in lines[0], out
        lines = lines[1:]
    assert lines == ["stopped"], out


def test_example_refuses_a_bad_bind(tmp_path):
    p = subprocess.run(
        [sys.executable, str(REPO / "examples" / "static_server.py"), "--root", str(tmp_path),
         "--bind", "0.0.0.0", "--port", "0"],
        capture_output=True, text=True, env=child_env(), timeout=LIMIT,
    )
    assert p.returncode == 2
    assert "requires public=True" in p.stderr
