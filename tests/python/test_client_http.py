"""HttpClient against a plain socket server in a thread of this process: every
method, what goes on the wire, what comes back in a ClientResponse, and the failures
of the exchange (refused connections, timeouts, size limits, protocol errors), each
raised as CorvaneError with the client error's text. The server can answer only
because the client gives up the interpreter lock while it waits."""

import hashlib
import itertools
import json
import socket
import threading
import time

import pytest

import corvane._native as native

ClientConfig = native.ClientConfig
ClientMethod = native.ClientMethod
ClientRequest = native.ClientRequest
HttpClient = native.HttpClient

pytestmark = pytest.mark.timeout(60)


# --- the server -----------------------------------------------------------------------

def read_head(sock, buf):
    while b"\r\n\r\n" not in buf:
        data = sock.recv(65536)
        if not data:
            return None, b""
        buf += data
    head, rest = buf.split(b"\r\n\r\n", 1)
    return head, rest


def read_exact(sock, buf, n):
    while len(buf) < n:
        data = sock.recv(65536)
        if not data:
            raise EOFError
        buf += data
    return buf[:n], buf[n:]


def read_body(sock, headers, buf):
    lower = {k.lower(): v for k, v in headers}
    if "content-length" in lower:
        return read_exact(sock, buf, int(lower["content-length"]))
    if lower.get("transfer-encoding", "").lower() == "chunked":
        body = b""
        while True:
            while b"\r\n" not in buf:
                buf += sock.recv(65536)
            line, buf = buf.split(b"\r\n", 1)
            size = int(line.split(b";")[0], 16)
            chunk, buf = read_exact(sock, buf, size + 2)
            body += chunk[:size]
            if size == 0:
                return body, buf
    return b"", buf


def answer(status, headers, body, head):
    lines = [f"HTTP/1.1 {status} X"] + [f"{k}: {v}" for k, v in headers]
    if status not in (204, 304) and not any(k.lower() == "content-length" for k, _ in headers):
        lines.append(f"content-length: {len(body)}")
    out = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
    return out if head else out + body


def serve(sock, conn, raw):
    buf = b""
    try:
        while True:
            head, buf = read_head(sock, buf)
            if head is None:
                return
            lines = head.decode("latin-1").split("\r\n")
            method, target, _ = lines[0].split(" ")
            headers = [tuple(l.split(": ", 1)) if ": " in l else (l.rstrip(":"), "")
                       for l in lines[1:]]
            body, buf = read_body(sock, headers, buf)
            is_head = method == "HEAD"
            path = target.split("?")[0]
            parts = path.strip("/").split("/")
            if parts[0] == "echo":
                data = json.dumps({"method": method, "target": target, "conn": conn,
                                   "headers": headers,
                                   "body": body.decode("latin-1")}).encode()
                sock.sendall(answer(200, [("content-type", "application/json"),
                                          ("x-method", method)], data, is_head))
            elif parts[0] == "silent":
                while sock.recv(65536):
                    pass
                return
            elif parts[0] == "close":
                return
            elif parts[0] == "digest":
                data = f"{len(body)} {hashlib.sha256(body).hexdigest()}".encode()
                sock.sendall(answer(200, [], data, is_head))
            elif parts[0] == "trickle":
                # A byte every 50 ms of a body that never completes, until the client
                # hangs up.
                sock.sendall(b"HTTP/1.1 200 OK\r\ncontent-length: 100000\r\n\r\n")
                sock.settimeout(0.05)
                while True:
                    sock.sendall(b"x")
                    try:
                        if not sock.recv(65536):
                            return
                    except socket.timeout:
                        pass
            elif parts[0] == "raw":
                sock.sendall(raw[parts[1]])
                sock.shutdown(socket.SHUT_WR)
                # Wait for the client to close first, so the answer is not lost to a reset.
                while sock.recv(65536):
                    pass
                return
            elif parts[0] == "size":
                sock.sendall(answer(200, [], b"x" * int(parts[1]), is_head))
            elif parts[0] == "chunks":
                total, step = int(parts[1]), int(parts[2])
                out = b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n"
                while total > 0:
                    n = min(step, total)
                    out += b"%x\r\n" % n + b"y" * n + b"\r\n"
                    total -= n
                sock.sendall(out + b"0\r\n\r\n")
            elif parts[0] == "status":
                sock.sendall(answer(int(parts[1]), [], b"", is_head))
            elif parts[0] == "bytes":
                sock.sendall(answer(200, [], bytes.fromhex(parts[1]), is_head))
            elif parts[0] == "cl":
                # A HEAD answer with the given content-length text.
                value = bytes.fromhex(parts[1]).decode("latin-1")
                sock.sendall(answer(200, [("content-length", value)], b"", True))
            else:
                sock.sendall(answer(404, [], b"no route", is_head))
    except (OSError, EOFError):
        pass
    finally:
        sock.close()


def accept_loop(listener, raw):
    conn_ids = itertools.count(1)
    while True:
        try:
            sock, _ = listener.accept()
        except OSError:
            return  # the listener was closed
        threading.Thread(target=serve, args=(sock, next(conn_ids), raw), daemon=True).start()


# Raw answers the server sends as they are; latin-1 text of the bytes.
RAW = {
    "trailers": "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\ntrailer: x-t\r\n\r\n"
                "3\r\nabc\r\n0\r\nx-t: 1\r\n\r\n",
    "dup": "HTTP/1.1 200 OK\r\nX-Dup: 1\r\nX-Dup: 2\r\ncontent-length: 0\r\n\r\n",
    "fields": "HTTP/1.1 200 OK\r\nX-Mixed-Case: v\r\nX-A: 1\r\nX-A: \x80bad\r\nX-B: \x01\r\n"
              "X-E:\r\nX-Tab: a\tb\r\nContent-Type: text/html; charset=utf-8\r\n"
              "content-length: 2\r\n\r\nok",
    "closing": "HTTP/1.1 200 OK\r\nconnection: close\r\n\r\nuntil close",
    "partial": "HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nabc",
}


@pytest.fixture(scope="module")
def server():
    listener = socket.create_server(("127.0.0.1", 0), backlog=64)
    # Bound but not listening: every connect to it is refused.
    refusing = socket.socket()
    refusing.bind(("127.0.0.1", 0))
    # Listening with a full accept queue that is never drained: further SYNs are
    # dropped, so connects to it hang until the client's connect timeout.
    blackhole = socket.create_server(("127.0.0.1", 0), backlog=0)
    fillers = []
    for _ in range(4):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect(blackhole.getsockname())
        except BlockingIOError:
            pass
        fillers.append(s)
    raw = {k: v.encode("latin-1") for k, v in RAW.items()}
    thread = threading.Thread(target=accept_loop, args=(listener, raw), daemon=True)
    thread.start()
    try:
        yield {"base": f"http://127.0.0.1:{listener.getsockname()[1]}",
               "port": listener.getsockname()[1], "refused": refusing.getsockname()[1],
               "blackhole": blackhole.getsockname()[1]}
    finally:
        listener.shutdown(socket.SHUT_RDWR)  # wakes the accept
        listener.close()
        thread.join(timeout=10)
        for s in [refusing, blackhole, *fillers]:
            s.close()


# Short limits keep a fault from hanging the run; the happy paths finish long before.
def client(**kwargs):
    kwargs.setdefault("connect_timeout", 5.0)
    kwargs.setdefault("request_timeout", 10.0)
    return HttpClient(ClientConfig(**kwargs))


def raised_text(call):
    with pytest.raises(native.CorvaneError) as info:
        call()
    e = info.value
    assert type(e) is native.CorvaneError
    assert not isinstance(e, native.ClientError)
    assert len(e.args) == 1 and type(e.args[0]) is str
    return e.args[0]


def echo(resp):
    assert resp.status == 200
    return json.loads(resp.text())


def header_values(seen, name):
    return [v for k, v in seen["headers"] if k == name]


# --- the methods ----------------------------------------------------------------------

@pytest.mark.parametrize("call,method,body", [
    (lambda c, u: c.get(u), "GET", ""),
    (lambda c, u: c.delete(u), "DELETE", ""),
    (lambda c, u: c.post(u, b"a\x00\xff"), "POST", "a\x00\xff"),
    (lambda c, u: c.put(u, [104, 105]), "PUT", "hi"),
    (lambda c, u: c.patch(u, bytearray(b"p")), "PATCH", "p"),
    (lambda c, u: c.post(u, None), "POST", ""),
    (lambda c, u: c.post(u, b""), "POST", ""),
    (lambda c, u: c.send(ClientRequest(ClientMethod.Get, u)), "GET", ""),
    (lambda c, u: c.send(ClientRequest(ClientMethod.Post, u, body=b"s")), "POST", "s"),
    (lambda c, u: c.send(ClientRequest(ClientMethod.Put, u, body=b"t")), "PUT", "t"),
    (lambda c, u: c.send(ClientRequest(ClientMethod.Delete, u, body=b"")), "DELETE", ""),
    (lambda c, u: c.send(ClientRequest(ClientMethod.Delete, u, body=b"d")), "DELETE", "d"),
    (lambda c, u: c.send(ClientRequest(ClientMethod.Patch, u, body=b"q")), "PATCH", "q"),
])
def test_methods_on_the_wire(server, call, method, body):
    url = server["base"] + "/echo/path?x=1&y=%20#fragment"
    resp = call(client(), url)
    assert resp.headers["x-method"] == method
    seen = echo(resp)
    assert seen["method"] == method
    assert seen["target"] == "/echo/path?x=1&y=%20"
    assert seen["body"] == body
    assert header_values(seen, "host") == [f"127.0.0.1:{server['port']}"]
    assert header_values(seen, "user-agent") == ["corvane-client/0.1"]


@pytest.mark.parametrize("call", [
    lambda c, u: c.head(u),
    lambda c, u: c.send(ClientRequest(ClientMethod.Head, u)),
])
def test_head(server, call):
    resp = call(client(), server["base"] + "/echo")
    assert resp.status == 200
    assert resp.headers["x-method"] == "HEAD"
    assert resp.body == b""
    # The header tells what a GET would carry, not what came back.
    assert resp.content_length() > 0


def test_caller_headers_are_sent(server):
    headers = {"X-One": "1", "x-two": "a\tb", "X-Empty": "", "Accept": "text/plain"}
    resp = client().send(ClientRequest(ClientMethod.Get, server["base"] + "/echo", headers))
    seen = echo(resp)
    sent = {k.lower(): v for k, v in seen["headers"]}
    for name, value in headers.items():
        assert sent[name.lower()] == value
    # Every name leaves in lower case.
    assert all(k == k.lower() for k, _ in seen["headers"])


@pytest.mark.parametrize("name", ["Host", "HOST", "host"])
def test_caller_host_replaces_the_computed_one(server, name):
    resp = client().send(ClientRequest(ClientMethod.Get, server["base"] + "/echo",
                                       {name: "example.test", "User-Agent": "mine"}))
    seen = echo(resp)
    assert header_values(seen, "host") == ["example.test"]
    assert header_values(seen, "user-agent") == ["mine"]


def test_each_call_uses_a_new_connection(server):
    c = client()
    request = ClientRequest(ClientMethod.Post, server["base"] + "/echo", {"X-K": "v"}, b"same")
    first, second = echo(c.send(request)), echo(c.send(request))
    assert first["conn"] != second["conn"]
    assert first["body"] == second["body"] == "same"
    assert request.body == b"same" and request.headers == {"X-K": "v"}


def test_timeouts_beyond_the_clock_never_fire(server):
    c = client(connect_timeout=1e300, request_timeout=1.8e19)
    assert c.get(server["base"] + "/size/2").body == b"xx"


def test_default_client_talks(server):
    for c in (HttpClient(), HttpClient(None), HttpClient(config=ClientConfig())):
        assert c.get(server["base"] + "/size/3").body == b"xxx"


# --- what comes back ------------------------------------------------------------------

def test_response_fields(server):
    resp = client().get(server["base"] + "/raw/fields")
    assert resp.status == 200
    assert resp.body == b"ok" and resp.bytes() == b"ok" and resp.text() == "ok"
    assert resp.body is not resp.body
    assert resp.headers == {
        "x-mixed-case": "v",
        "x-a": "1",  # the later value with a byte >= 0x80 is dropped
        "x-e": "",
        "x-tab": "a\tb",
        "content-type": "text/html; charset=utf-8",
        "content-length": "2",
    }
    got = resp.headers
    got.clear()
    assert resp.headers != {}
    assert resp.content_type() == "text/html; charset=utf-8"
    assert resp.content_length() == 2
    assert repr(resp) == "ClientResponse(status=200, body_len=2)"
    assert str(resp) == repr(resp)


def test_repeated_header_keeps_the_last(server):
    resp = client().get(server["base"] + "/raw/dup")
    assert resp.headers["x-dup"] == "2"
    assert resp.content_type() is None


def test_response_methods_shape(server):
    resp = client().get(server["base"] + "/size/0")
    for name in ("text", "bytes", "is_success", "content_type", "content_length"):
        assert getattr(type(resp), name).__text_signature__ == "($self)"
        with pytest.raises(TypeError):
            getattr(resp, name)(1)
    with pytest.raises(AttributeError):
        resp.status = 1


@pytest.mark.parametrize("status,success", [
    (200, True), (204, True), (299, True), (300, False), (404, False), (500, False),
    (999, False),
])
def test_status_and_is_success(server, status, success):
    resp = client().get(server["base"] + f"/status/{status}")
    assert resp.status == status
    assert resp.is_success() is success
    if status == 204:
        assert repr(resp) == "ClientResponse(status=204, body_len=0)"
        assert resp.text() == ""


@pytest.mark.parametrize("value,expected", [
    ("42", 42),
    ("007", 7),
    ("0", 0),
    ("18446744073709551615", 18446744073709551615),
])
def test_content_length(server, value, expected):
    resp = client().head(server["base"] + "/cl/" + value.encode().hex())
    assert resp.headers["content-length"] == value
    assert resp.content_length() == expected


def test_content_length_absent(server):
    resp = client().get(server["base"] + "/raw/closing")
    assert resp.body == b"until close"
    assert "content-length" not in resp.headers
    assert resp.content_length() is None


@pytest.mark.parametrize("hex_body", [
    "ff", "80", "c0af", "6162e282", "e2", "e228a1", "e28228", "eda080", "f4908080",
    "f09f9828", "f09f98", "f8888080", "61c3",
])
def test_text_refuses_malformed_utf8(server, hex_body):
    body = bytes.fromhex(hex_body)
    resp = client().get(server["base"] + "/bytes/" + hex_body)
    assert resp.body == body
    with pytest.raises(UnicodeDecodeError) as info:
        resp.text()
    e = info.value
    with pytest.raises(UnicodeDecodeError) as reference:
        body.decode("utf-8")
    assert (e.encoding, e.object, e.start, e.end) == (
        "utf-8", body, reference.value.start, reference.value.end)
    if e.end == len(body) and reference.value.reason == "unexpected end of data":
        assert e.reason == f"incomplete utf-8 byte sequence from index {e.start}"
    else:
        assert e.reason == f"invalid utf-8 sequence of {e.end - e.start} bytes from index {e.start}"
    # The response is unchanged.
    assert resp.bytes() == body


def test_text_cases_from_the_table(server):
    resp = client().get(server["base"] + "/bytes/ff")
    with pytest.raises(UnicodeDecodeError) as info:
        resp.text()
    assert (info.value.start, info.value.end) == (0, 1)
    assert info.value.reason == "invalid utf-8 sequence of 1 bytes from index 0"
    resp = client().get(server["base"] + "/bytes/6162e282")
    with pytest.raises(UnicodeDecodeError) as info:
        resp.text()
    assert (info.value.start, info.value.end) == (2, 4)
    assert info.value.reason == "incomplete utf-8 byte sequence from index 2"


def test_text_keeps_a_byte_order_mark(server):
    body = "\ufeffh\u00e9\U0001f600".encode()
    resp = client().get(server["base"] + "/bytes/" + body.hex())
    assert resp.text() == "\ufeffh\u00e9\U0001f600"


# --- limits ---------------------------------------------------------------------------

@pytest.mark.parametrize("path", ["/size/100", "/chunks/100/7", "/chunks/100/100"])
def test_body_limit(server, path):
    url = server["base"] + path
    assert len(client(max_response_body_bytes=100).get(url).body) == 100
    assert raised_text(lambda: client(max_response_body_bytes=99).get(url)) == (
        "response body too large: limit=99")
    assert raised_text(lambda: client(max_response_body_bytes=1).get(url)) == (
        "response body too large: limit=1")


def test_default_limit_and_no_limit(server):
    url = server["base"] + "/size/10485761"
    assert raised_text(lambda: client().get(url)) == "response body too large: limit=10485760"
    assert len(client(max_response_body_bytes=None).get(url).body) == 10485761


# --- failures of the exchange ---------------------------------------------------------

def test_refused_connection(server):
    text = raised_text(lambda: client().get(f"http://127.0.0.1:{server['refused']}/"))
    assert text.startswith("connection error: ")
    assert text.endswith(" (os error 111)")


def test_unresolvable_host():
    text = raised_text(lambda: client().get("http://no-such-host.invalid/"))
    assert text.startswith("connection error: ")


def test_request_timeout(server):
    c = client(request_timeout=0.3)
    assert raised_text(lambda: c.get(server["base"] + "/silent")) == "timeout: request timed out"
    # The client stays usable.
    assert c.get(server["base"] + "/size/1").body == b"x"


def test_request_timeout_covers_a_trickling_body(server):
    c = client(request_timeout=0.3)
    assert raised_text(lambda: c.get(server["base"] + "/trickle")) == "timeout: request timed out"


@pytest.mark.parametrize("size", [0, 1, 65536, 8 << 20])
def test_large_request_bodies_arrive_whole(server, size):
    # Bodies past the socket buffers are written in pieces, waiting for room.
    body = hashlib.sha256(b"seed").digest() * (size // 32) + b"z" * (size % 32)
    resp = client().post(server["base"] + "/digest", body)
    assert resp.text() == f"{size} {hashlib.sha256(body).hexdigest()}"


def test_connect_timeout(server):
    c = client(connect_timeout=0.3)
    assert raised_text(lambda: c.get(f"http://127.0.0.1:{server['blackhole']}/")) == (
        "timeout: connection timed out")


@pytest.mark.parametrize("path,text", [
    ("/close", None),
    ("/raw/partial", None),
    ("/raw/trailers", "protocol error: non-data frame in response"),
])
def test_protocol_errors(server, path, text):
    got = raised_text(lambda: client().get(server["base"] + path))
    if text is None:
        assert got.startswith("protocol error: ") and len(got) > len("protocol error: ")
    else:
        assert got == text


@pytest.mark.parametrize("make,text", [
    (lambda u: ClientRequest(ClientMethod.Get, u + "/echo", {"X-Bad": "a\x01b"}),
     "protocol error: failed to parse header value"),
    (lambda u: ClientRequest(ClientMethod.Get, u + "/echo<"), "protocol error: invalid uri character"),
    (lambda u: ClientRequest(ClientMethod.Get, u + '/echo?"'), "protocol error: invalid uri character"),
])
def test_request_refused_after_connecting(server, make, text):
    assert raised_text(lambda: client().send(make(server["base"]))) == text
    # With nowhere to connect, the connect failure comes first.
    refused = f"http://127.0.0.1:{server['refused']}"
    assert raised_text(lambda: client().send(make(refused))).startswith("connection error: ")
