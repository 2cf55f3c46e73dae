"""Waits that must end: Ctrl+C during stop() with a stuck handler, interpreter exit
with a stuck handler, and servers inherited by a forked child. Each runs in a child
interpreter under a time limit."""
import os
import time

import pytest

from child_process import LIMIT, run

pytestmark = pytest.mark.timeout(2 * LIMIT)


# A server whose handler blocks until `release` is set, with one request in flight;
# `cut` is set once that request's connection is gone.
STUCK = """
import errno, http.client, os, signal, socket, sys, threading, time
from corvane import Response, Server

release = threading.Event()
entered = threading.Event()
cut = threading.Event()

def handler(req):
    entered.set()
    release.wait()
    return Response.text(200, "late")

srv = Server(sys.argv[1], port=0, handler=handler, graceful_shutdown_timeout_secs=1)
srv.start()
host, port = srv.addr.split(":")

def client():
    try:
        c = http.client.HTTPConnection(host, int(port), timeout=LIMIT)
        c.request("GET", "/")
        c.getresponse().read()
    except OSError:
        pass
    cut.set()

threading.Thread(target=client, daemon=True).start()
assert entered.wait(LIMIT)
""".replace("LIMIT", str(LIMIT))


def listener_closed():
    # Polls (bounded) until the listener refuses: the stop has begun its drain.
    return """
def listener_closed():
    deadline = time.monotonic() + %d
    while time.monotonic() < deadline:
        try:
            socket.create_connection((host, int(port)), timeout=1).close()
        except ConnectionRefusedError:
            return True
        except OSError:
            pass
        time.sleep(0.01)
    return False
""" % LIMIT


@pytest.mark.parametrize("phase, trigger", [
    ("drain", "listener_closed()"),        # waiting for the server to drain
    ("handlers", "cut.wait(%d)" % LIMIT),  # the drain is over, waiting for the handler
])
def test_ctrl_c_interrupts_stop_with_a_stuck_handler(tmp_path, phase, trigger):
    rc, out, err = run(STUCK + listener_closed() + """
def interrupt():
    assert %s
    os.kill(os.getpid(), signal.SIGINT)

threading.Thread(target=interrupt, daemon=True).start()
try:
    srv.stop()
    print("stop returned", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
release.set()
srv.stop()  # waits for the handler again, now that it can end
print(srv.state, srv.addr, repr(srv), flush=True)
srv.start()
print("restarted", srv.state, flush=True)
srv.stop()
""" % trigger, tmp_path)
    assert rc == 0, err
    assert out.splitlines() == ["interrupted", "stopped None <Server not started>",
                                "restarted running"]


def test_exit_with_a_stuck_handler_ends_within_the_grace_and_five_seconds(tmp_path):
    rc, out, err = run(STUCK + """
print("exiting", time.monotonic(), flush=True)
""", tmp_path)
    ended = time.monotonic()
    assert rc == 0, err
    assert "Fatal" not in err and "terminate" not in err, err
    line = out.splitlines()[-1].split()
    assert line[0] == "exiting"
    # graceful_shutdown_timeout_secs is 1; CLOCK_MONOTONIC is system-wide.
    assert ended - float(line[1]) < 1 + 5


# The address sanitizer's runtime (g++ 12) records a stack for every malloc and free
# under a lock it does not reset across fork(): a child forked while another thread of
# the parent held it spins forever in its first free (seen in PyOS_AfterFork_Child).
# Glibc's own malloc is fork-safe, so only in the sanitizer run does the interpreter that
# forks record no malloc and free stacks; every access is still checked.
def fork_safe_env():
    if os.environ.get("CORVANE_SANITIZED") != "1":
        return None
    return {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":malloc_context_size=0"}


def test_forked_child_leaves_inherited_servers_alone(tmp_path):
    rc, out, err = run("""
import http.client, os, sys
from corvane import LifecycleError, Response, Server

def get(addr):
    host, port = addr.split(":")
    c = http.client.HTTPConnection(host, int(port), timeout=10)
    c.request("GET", "/")
    return c.getresponse().read().decode()

srv = Server(sys.argv[1], port=0, handler=lambda r: Response.text(200, str(os.getpid())))
srv.start()
assert get(srv.addr) == str(os.getpid())
pid = os.fork()
if pid == 0:
    lines = [srv.state, str(srv.stop()), srv.wait(), srv.force_shutdown(1.0),
             str(srv.shutdown()), srv.state]
    try:
        srv.wait_ready()
    except LifecycleError as e:
        lines.append(str(e))
    try:
        srv.start()
    except LifecycleError as e:
        lines.append(str(e))
    own = Server(sys.argv[1], port=0, handler=lambda r: Response.text(200, "child"))
    with own:
        lines.append(get(own.addr))
    print("child", lines, flush=True)
    sys.exit(0)  # the exit hook runs, and skips the parent's server
_, status = os.waitpid(pid, 0)
print("child exit", os.waitstatus_to_exitcode(status), flush=True)
print("parent", get(srv.addr) == str(os.getpid()), srv.state, flush=True)
srv.stop()
print("parent", srv.state, flush=True)
""", tmp_path)
    assert rc == 0, err
    assert out.splitlines() == [
        "child ['stopped', 'None', 'stopped', 'clean', 'None', 'stopped', "
        "'server is not running', 'Server already started', 'child']",
        "child exit 0",
        "parent True running",
        "parent stopped",
    ]
