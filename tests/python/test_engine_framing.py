"""How the engine frames answers on the wire, seen over raw sockets against a static
Server: HEAD answers declare no length other than their GET would, requests refused for
their framing close the connection, transfer codings the server does not implement are
refused, and a send that makes no progress is cut while a slow reader is not."""

import socket
import time

import pytest

from corvane._native import Server, StaticPolicyWrapper

from raw_http import RawConnection

pytestmark = pytest.mark.timeout(60)

TIMEOUT = 5.0
HELLO = b"hello world\n"


def split(addr):
    host, port = addr.rsplit(":", 1)
    return host.strip("[]"), int(port)


class Conn(RawConnection):
    """One connection that reads whole responses (head, then the body its framing says)."""

    def __init__(self, addr, rcvbuf=None):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        sock.settimeout(TIMEOUT)
        sock.connect(split(addr))
        super().__init__(sock)

    def send(self, data):
        self.sendall(data)

    def response(self, head_request=False):
        """(status, [(name, value)], body)."""
        status, fields = self.head()
        values = dict(fields)
        if head_request or status // 100 == 1 or status in (204, 304):
            return status, fields, b""
        if "content-length" in values:
            return status, fields, self.take(int(values["content-length"]))
        if values.get("transfer-encoding") == "chunked":
            body = b""
            while True:
                size = int(self.line().split(b";")[0], 16)
                body += self.take(size)
                self.take(2)
                if size == 0:
                    return status, fields, body
        body = self.buf
        self.buf = b""
        try:
            while True:
                self._fill()
                body += self.buf
                self.buf = b""
        except EOFError:
            return status, fields, body

    def closed_by_server(self):
        """True when the server ends the connection before sending anything more."""
        return self.closed_without_bytes()


def values(fields, name):
    return [v for n, v in fields if n == name]


@pytest.fixture(scope="module")
def root(tmp_path_factory):
    r = tmp_path_factory.mktemp("www")
    (r / "hello.txt").write_bytes(HELLO)
    (r / "docs").mkdir()
    (r / "docs" / "a.txt").write_bytes(b"a")
    (r / "docs" / "b c.txt").write_bytes(b"b")
    (r / "site").mkdir()
    (r / "site" / "index.html").write_bytes(b"<p>home</p>")
    (r / ".hidden").write_bytes(b"secret")
    return r


@pytest.fixture(scope="module")
def server(root):
    with Server(str(root), port=0, policy=StaticPolicyWrapper(directory_listing=True)) as s:
        yield s


def exchange(addr, method, path, extra=b""):
    c = Conn(addr)
    try:
        c.send(b"%s %s HTTP/1.1\r\nhost: x\r\n%s\r\n" % (method, path, extra))
        return c.response(head_request=method == b"HEAD")
    finally:
        c.close()


# ---- HEAD declares no length other than its GET -----------------------------------

CASES = [
    ("listing", b"/docs/", b""),
    ("root listing", b"/", b""),
    ("index page", b"/site/", b""),
    ("file", b"/hello.txt", b""),
    ("range", b"/hello.txt", b"range: bytes=0-3\r\n"),
    ("unsatisfiable range", b"/hello.txt", b"range: bytes=100-\r\n"),
    ("not found", b"/missing", b""),
    ("forbidden dotfile", b"/.hidden", b""),
    ("bad path", b"/%zz", b""),
]


@pytest.mark.parametrize("name,path,extra", CASES, ids=[c[0] for c in CASES])
def test_head_declares_no_other_length_than_get(server, name, path, extra):
    get_status, get_fields, get_body = exchange(server.addr, b"GET", path, extra)
    head_status, head_fields, _ = exchange(server.addr, b"HEAD", path, extra)
    assert head_status == get_status
    get_length = values(get_fields, "content-length")
    head_length = values(head_fields, "content-length")
    assert len(head_length) <= 1
    assert head_length in ([], get_length), (name, head_length, get_length)
    if get_length:
        assert int(get_length[0]) == len(get_body)


def test_head_of_a_listing_declares_no_length_and_sends_no_body(server):
    c = Conn(server.addr)
    try:
        # The GET behind the HEAD is read correctly only if the HEAD sent no body bytes.
        c.send(b"HEAD /docs/ HTTP/1.1\r\nhost: x\r\n\r\nGET /hello.txt HTTP/1.1\r\nhost: x\r\n\r\n")
        status, fields, _ = c.response(head_request=True)
        assert status == 200
        assert values(fields, "content-length") == []
        assert values(fields, "content-type") == ["text/html; charset=utf-8"]
        status, _, body = c.response()
        assert (status, body) == (200, HELLO)
    finally:
        c.close()


def test_head_of_an_error_keeps_the_length_of_its_text(server):
    status, fields, _ = exchange(server.addr, b"HEAD", b"/missing")
    assert status == 404
    assert values(fields, "content-length") == [str(len(b"404 Not Found\n"))]


# ---- a request refused for its framing headers closes the connection ---------------

def hello_handler(request):
    return 200, [("content-type", "text/plain")], b"served"


@pytest.fixture(scope="module")
def handler_server(root):
    with Server(str(root), port=0, handler=hello_handler) as s:
        yield s


FRAMING_REFUSALS = [
    ("same length twice", b"POST /x HTTP/1.1\r\nhost: x\r\ncontent-length: 5\r\ncontent-length: 5\r\n\r\nhello"),
    ("same length twice on a GET", b"GET /x HTTP/1.1\r\nhost: x\r\ncontent-length: 5\r\ncontent-length: 5\r\n\r\nhello"),
    ("length on a GET", b"GET /x HTTP/1.1\r\nhost: x\r\ncontent-length: 5\r\n\r\nhello"),
    ("chunked on a GET", b"GET /x HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n0\r\n\r\n"),
]


@pytest.mark.parametrize("kind", ["handler", "static"])
@pytest.mark.parametrize("name,request_bytes", FRAMING_REFUSALS, ids=[c[0] for c in FRAMING_REFUSALS])
def test_refused_for_framing_closes_and_serves_nothing_behind(
    kind, name, request_bytes, handler_server, server
):
    s = handler_server if kind == "handler" else server
    c = Conn(s.addr)
    try:
        c.send(request_bytes + b"GET /hello.txt HTTP/1.1\r\nhost: x\r\n\r\n")
        status, fields, _ = c.response()
        assert status in (400, 405, 413), name
        assert values(fields, "connection") == ["close"], name
        assert c.closed_by_server(), name
    finally:
        c.close()


# ---- transfer codings the server does not implement ---------------------------------

@pytest.mark.parametrize(
    "coding", [b"gzip, chunked", b"identity, chunked", b"chunked;q=1", b",chunked"]
)
def test_unimplemented_coding_is_refused_with_501_and_close(handler_server, coding):
    c = Conn(handler_server.addr)
    try:
        c.send(b"POST /x HTTP/1.1\r\nhost: x\r\ntransfer-encoding: %s\r\n\r\n0\r\n\r\n" % coding
               + b"GET /hello.txt HTTP/1.1\r\nhost: x\r\n\r\n")
        status, fields, body = c.response()
        assert status == 501
        assert body == b"501 Not Implemented\n"
        assert values(fields, "connection") == ["close"]
        assert c.closed_by_server()
    finally:
        c.close()


# ---- a send that makes no progress is cut; a slow reader is not ----------------------

BIG = 32 * 1024 * 1024


@pytest.fixture(scope="module")
def big_root(tmp_path_factory):
    r = tmp_path_factory.mktemp("big")
    with open(r / "big.bin", "wb") as f:
        f.truncate(BIG)
    return r


def status_of(addr, path):
    c = Conn(addr)
    try:
        c.send(b"GET %s HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n" % path)
        status, _, _ = c.response(head_request=True)
        return status
    finally:
        c.close()


def test_stalled_reader_loses_its_file_stream_permit(big_root):
    with Server(str(big_root), port=0, max_file_streams=1, header_timeout_secs=1) as s:
        stalled = Conn(s.addr, rcvbuf=4096)
        try:
            stalled.send(b"GET /big.bin HTTP/1.1\r\nhost: x\r\n\r\n")
            status, _, _ = stalled.response(head_request=True)  # then never reads again
            assert status == 200
            # The one permit is held by the stalled answer...
            assert status_of(s.addr, b"/big.bin") == 503
            # ...until its send is cut for making no progress (bound: 1 s).
            deadline = time.monotonic() + 15
            while status_of(s.addr, b"/big.bin") != 200:
                assert time.monotonic() < deadline, "the stalled send kept its permit"
                time.sleep(0.05)  # poll interval
        finally:
            stalled.close()


def test_slow_steady_reader_gets_every_byte(big_root):
    with Server(str(big_root), port=0, header_timeout_secs=1) as s:
        c = Conn(s.addr, rcvbuf=16384)
        try:
            c.send(b"GET /big.bin HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n")
            status, fields, _ = c.response(head_request=True)
            assert status == 200
            got = len(c.buf)
            c.buf = b""
            start = time.monotonic()
            while got < BIG:
                round_bytes = 0
                while round_bytes < 1024 * 1024 and got < BIG:
                    chunk = c.sock.recv(min(65536, BIG - got))
                    assert chunk, f"cut after {got} bytes"
                    round_bytes += len(chunk)
                    got += len(chunk)
                time.sleep(0.1)  # pacing of the reader, far below the bound
            assert got == BIG
            assert time.monotonic() - start > 1.0  # it outlasted the bound
        finally:
            c.close()
