"""Black-box HTTP tests of the static file service, served by bench/static_server.

The server runs as a subprocess on a loopback port; requests go over raw sockets and
http.client. CORVANE_BUILD_DIR names the build directory (default: <repo>/build).
Every socket operation and the subprocess itself are bounded by timeouts.
"""

import email.utils
import http.client
import os
import pathlib
import socket
import subprocess
import time

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("CORVANE_BUILD_DIR", REPO / "build"))
SERVER = BUILD / "bench" / "static_server"
TIMEOUT = 5.0

HELLO = b"hello world\n"
PLAIN = "text/plain; charset=utf-8"


@pytest.fixture(scope="module")
def root(tmp_path_factory):
    r = tmp_path_factory.mktemp("www")
    (r / "hello.txt").write_bytes(HELLO)
    (r / "big.bin").write_bytes(os.urandom(300 * 1024))
    (r / "docs" / "sub").mkdir(parents=True)
    (r / "docs" / "a.txt").write_bytes(b"a")
    (r / "docs" / "sp ace&.txt").write_bytes(b"b")
    (r / "site").mkdir()
    (r / "site" / "index.html").write_bytes(b"<p>home</p>")
    (r / ".env").write_bytes(b"secret")
    os.symlink("hello.txt", r / "link")
    os.mkfifo(r / "fifo")
    return r


def start_server(root, *flags):
    if not SERVER.exists():
        pytest.fail(f"{SERVER} not built (set CORVANE_BUILD_DIR to the build directory)")
    proc = subprocess.Popen(
        [str(SERVER), "--root", str(root), "--port", "0", "--workers", "2", *flags],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    deadline = time.monotonic() + TIMEOUT
    line = b""
    # The first line is the bound address; wait for it without blocking forever.
    os.set_blocking(proc.stdout.fileno(), False)
    while time.monotonic() < deadline and not line.endswith(b"\n"):
        chunk = proc.stdout.read()
        if chunk:
            line += chunk
        elif proc.poll() is not None:
            break
        else:
            time.sleep(0.01)
    if not line.endswith(b"\n"):
        proc.kill()
        proc.wait(timeout=TIMEOUT)
        pytest.fail(f"static_server did not start: {proc.stderr.read()!r}")
    host, port = line.decode().strip().rsplit(":", 1)
    return proc, (host, int(port))


def stop_server(proc):
    proc.terminate()
    try:
        proc.wait(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=TIMEOUT)


@pytest.fixture(scope="module")
def server(root):
    proc, addr = start_server(root, "--listing")
    yield addr
    stop_server(proc)


class Reader:
    """Reads HTTP/1.1 responses off one socket."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("connection closed")
        self.buf += data

    def response(self, head_request=False):
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        version, status, _ = lines[0].split(" ", 2)
        assert version == "HTTP/1.1"
        fields = [tuple(line.split(": ", 1)) for line in lines[1:]]
        length = dict(fields).get("content-length")
        body = b""
        status = int(status)
        if not head_request and status != 304 and length is not None:
            n = int(length)
            while len(self.buf) < n:
                self._fill()
            body, self.buf = self.buf[:n], self.buf[n:]
        return status, fields, body

    def closed(self):
        """True when the peer closes (after what is buffered)."""
        if self.buf:
            return False
        try:
            return self.sock.recv(1) == b""
        except (ConnectionResetError, socket.timeout):
            return False


def connect(addr):
    s = socket.create_connection(addr, timeout=TIMEOUT)
    s.settimeout(TIMEOUT)
    return s


def exchange(addr, raw, head_request=False):
    with connect(addr) as s:
        s.sendall(raw)
        return Reader(s).response(head_request)


def get(addr, path, headers=(), method="GET"):
    lines = [f"{method} {path} HTTP/1.1", "host: test"] + [f"{k}: {v}" for k, v in headers]
    raw = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
    return exchange(addr, raw, head_request=(method == "HEAD"))


def names(fields):
    return [k for k, _ in fields]


def value(fields, name):
    for k, v in fields:
        if k == name:
            return v
    return None


def validators(path):
    st = os.stat(path)
    etag = f'W/"{st.st_size}-{st.st_mtime_ns // 10**9}-{st.st_mtime_ns % 10**9}"'
    return etag, email.utils.formatdate(st.st_mtime_ns // 10**9, usegmt=True)


def test_whole_file_headers_in_order(server, root):
    status, fields, body = get(server, "/hello.txt")
    etag, modified = validators(root / "hello.txt")
    assert status == 200
    assert names(fields) == ["content-type", "x-content-type-options", "accept-ranges",
                             "last-modified", "etag", "date", "content-length"]
    assert value(fields, "content-type") == PLAIN
    assert value(fields, "x-content-type-options") == "nosniff"
    assert value(fields, "accept-ranges") == "bytes"
    assert value(fields, "last-modified") == modified
    assert value(fields, "etag") == etag
    assert value(fields, "content-length") == str(len(HELLO))
    assert body == HELLO


def test_head_has_get_headers_and_no_body(server, root):
    with connect(server) as s:
        s.sendall(b"HEAD /hello.txt HTTP/1.1\r\nhost: t\r\n\r\nGET /hello.txt HTTP/1.1\r\nhost: t\r\n\r\n")
        r = Reader(s)
        status, fields, body = r.response(head_request=True)
        assert status == 200 and body == b""
        assert value(fields, "content-length") == str(len(HELLO))
        assert value(fields, "etag") == validators(root / "hello.txt")[0]
        # The next answer starts right after the head: no body bytes in between.
        status2, _, body2 = r.response()
        assert status2 == 200 and body2 == HELLO


def test_large_file_streams_exactly(server, root):
    status, fields, body = get(server, "/big.bin")
    assert status == 200
    assert value(fields, "content-type") == "application/octet-stream"
    assert body == (root / "big.bin").read_bytes()


@pytest.mark.parametrize(
    "headers,status,want",
    [
        ([("range", "bytes=2-5")], 206,
         {"content-range": "bytes 2-5/12", "content-length": "4"}),
        ([("range", "bytes=-3")], 206, {"content-range": "bytes 9-11/12"}),
        ([("range", "bytes=100-200")], 416,
         {"content-range": "bytes */12", "content-length": "0"}),
        ([("range", "bytes=0-1,3-4")], 200, {"content-length": "12"}),
    ],
)
def test_ranges(server, headers, status, want):
    got_status, fields, body = get(server, "/hello.txt", headers)
    assert got_status == status
    for k, v in want.items():
        assert value(fields, k) == v
    if status == 206:
        start, end = map(int, value(fields, "content-range")[6:].split("/")[0].split("-"))
        assert body == HELLO[start:end + 1]
    assert names(fields)[-1] == "content-length"


def test_conditionals_answer_304(server, root):
    etag, modified = validators(root / "hello.txt")
    for headers in ([("if-none-match", etag)], [("if-modified-since", modified)]):
        with connect(server) as s:
            s.sendall(("GET /hello.txt HTTP/1.1\r\nhost: t\r\n"
                       + "".join(f"{k}: {v}\r\n" for k, v in headers) + "\r\n").encode())
            status, fields, _ = Reader(s).response()
        assert status == 304
        assert value(fields, "etag") == etag
        assert value(fields, "content-length") is None


@pytest.mark.parametrize(
    "method,target,status,text",
    [
        ("GET", "/missing.txt", 404, "404 Not Found\n"),
        # A named pipe is refused before it is opened: a blocking open would hang the
        # worker and the socket timeout would fail the test.
        ("GET", "/fifo", 404, "404 Not Found\n"),
        ("GET", "/docs/../hello.txt", 403, "403 Forbidden\n"),
        ("GET", "/.env", 403, "403 Forbidden\n"),
        ("GET", "/link", 403, "403 Forbidden\n"),
        ("GET", "/%zz", 400, "400 Bad Request\n"),
        ("POST", "/hello.txt", 405, "405 Method Not Allowed\n"),
        ("DELETE", "/missing.txt", 405, "405 Method Not Allowed\n"),
    ],
)
def test_error_answers(server, method, target, status, text):
    got, fields, body = get(server, target, method=method)
    assert got == status
    expected = ["content-type"] + (["allow"] if status == 405 else []) + ["date", "content-length"]
    assert names(fields) == expected
    assert value(fields, "content-type") == PLAIN
    if status == 405:
        assert value(fields, "allow") == "GET, HEAD"
    assert value(fields, "content-length") == str(len(text))
    assert body == text.encode()


def test_index_file_with_and_without_slash(server):
    for path in ("/site/", "/site"):
        status, fields, body = get(server, path)
        assert status == 200
        assert value(fields, "content-type") == "text/html; charset=utf-8"
        assert body == b"<p>home</p>"


def test_listing_page_and_links(server):
    status, fields, body = get(server, "/docs/")
    assert status == 200
    assert names(fields) == ["content-type", "x-content-type-options", "content-security-policy",
                             "referrer-policy", "date", "content-length"]
    assert value(fields, "content-security-policy") == (
        "default-src 'none'; base-uri 'none'; form-action 'none'")
    assert value(fields, "referrer-policy") == "no-referrer"
    items = ('<li><a href="a.txt">a.txt</a></li>\n'
             '<li><a href="sp%20ace%26.txt">sp ace&amp;.txt</a></li>\n'
             '<li><a href="sub/">sub/</a></li>\n')
    assert body.decode() == (
        '<!DOCTYPE html>\n<html>\n<head>\n<meta charset="utf-8">\n'
        "<title>Directory listing</title>\n</head>\n<body>\n<h1>Directory listing</h1>\n<ul>\n"
        + items + "</ul>\n</body>\n</html>\n")
    # Without the trailing slash, relative links still resolve inside /docs.
    _, _, bare = get(server, "/docs")
    assert '<li><a href="docs/a.txt">a.txt</a></li>\n' in bare.decode()
    assert '<li><a href="docs/sub/">sub/</a></li>\n' in bare.decode()


def test_keep_alive_with_http_client(server):
    conn = http.client.HTTPConnection(*server, timeout=TIMEOUT)
    try:
        seen = set()
        for path, status in (("/hello.txt", 200), ("/missing", 404), ("/hello.txt", 200),
                             ("/docs/", 200)):
            conn.request("GET", path)
            resp = conn.getresponse()
            resp.read()
            assert resp.status == status
            seen.add(id(conn.sock))
        assert len(seen) == 1  # one connection served them all
    finally:
        conn.close()


def test_pipelined_requests_answered_in_order(server):
    with connect(server) as s:
        s.sendall(b"GET /hello.txt HTTP/1.1\r\nhost: t\r\n\r\n"
                  b"GET /missing HTTP/1.1\r\nhost: t\r\n\r\n"
                  b"GET /hello.txt HTTP/1.1\r\nhost: t\r\nrange: bytes=0-4\r\n\r\n"
                  b"GET /hello.txt HTTP/1.1\r\nhost: t\r\nconnection: close\r\n\r\n")
        r = Reader(s)
        got = [r.response()[::2] for _ in range(4)]
        assert got == [(200, HELLO), (404, b"404 Not Found\n"), (206, b"hello"), (200, HELLO)]
        assert r.closed()


SMUGGLED = b"GET /hello.txt HTTP/1.1\r\nhost: t\r\n\r\n"


@pytest.mark.parametrize(
    "framing,body",
    [
        ("transfer-encoding: chunked\r\ncontent-length: 5\r\n", b"0\r\n\r\n"),
        ("content-length: 5\r\ntransfer-encoding: chunked\r\n", b"0\r\n\r\n"),
        ("content-length: 1\r\ncontent-length: 2\r\n", b"ab"),
        ("content-length: 3, 3\r\n", b"abc"),
        ("transfer-encoding: chunked, gzip\r\n", b""),
        ("transfer-encoding: gzip\r\n", b""),
    ],
)
def test_smuggling_table(server, framing, body):
    """Ambiguous framing: 400, the connection closed, the bytes after it never served."""
    with connect(server) as s:
        s.sendall(b"GET /hello.txt HTTP/1.1\r\nhost: t\r\n" + framing.encode() + b"\r\n"
                  + body + SMUGGLED)
        r = Reader(s)
        got, fields, _ = r.response()
        assert got == 400
        assert value(fields, "connection") == "close"
        assert r.closed()


@pytest.mark.parametrize(
    "framing,body,status",
    [
        ("transfer-encoding: chunked\r\n", b"0\r\n\r\n", 400),
        ("content-length: 5\r\n", b"hello", 413),
    ],
)
def test_refused_body_is_skipped_not_parsed(server, framing, body, status):
    """A well-framed body the service refuses: what follows it is the next request."""
    with connect(server) as s:
        s.sendall(b"GET /hello.txt HTTP/1.1\r\nhost: t\r\n" + framing.encode() + b"\r\n"
                  + body + SMUGGLED)
        r = Reader(s)
        got, _, _ = r.response()
        assert got == status
        # Either the connection ends here, or the next answer is the next request's.
        try:
            nxt = r.response()
        except EOFError:
            return
        assert nxt[::2] == (200, HELLO)


def test_bad_request_line_is_answered_by_the_engine(server):
    with connect(server) as s:
        s.sendall(b"GET /hello.txt HTTP/1.1 extra\r\nhost: t\r\n\r\n")
        r = Reader(s)
        got, _, _ = r.response()
        assert got == 400
        assert r.closed()


def test_file_stream_permits_are_returned(root):
    # One permit: sequential whole-file answers each take and return it.
    proc, addr = start_server(root, "--max-file-streams", "1")
    try:
        for _ in range(5):
            status, _, body = get(addr, "/big.bin")
            assert status == 200 and len(body) == 300 * 1024
    finally:
        stop_server(proc)
