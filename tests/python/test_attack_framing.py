"""Request framing under attack: one request per message.

Each case sends its bytes and then a well-formed request that closes the connection,
on one raw socket, to a handler server that records every request it is handed. The
oracle: the server never hands on a request the client did not mean (no request
smuggled inside a body or a header), never answers more messages than were sent, and
answers each message either properly or with a 4xx/5xx after which the connection is
closed. Where the outcome is fixed, the table says which: "ok" (both requests served
with their bodies intact), "refused" (the first message refused and nothing of it
handed on), "not implemented" (a transfer coding the server does not implement:
answered 501, nothing handed on), "either" (only the oracle).
"""

import socket
import threading

import pytest

from corvane._native import Response, Server

pytestmark = pytest.mark.timeout(120)

TIMEOUT = 5.0


def smuggled(case):
    return f"GET /{case}/smuggled HTTP/1.1\r\nhost: x\r\n\r\n".encode()


def post(case, fields, body=b""):
    return (f"POST /{case}/first HTTP/1.1\r\nhost: x\r\n".encode() + fields + b"\r\n" + body)


def chunk(data):
    return b"%x\r\n" % len(data) + data + b"\r\n"


# (name, builder(case) -> bytes, expectation, body the handler must see when "ok").
# Bodies that carry a whole request ("smuggled") test that a body is never parsed as a
# message; heads that frame the body two ways test that the server refuses to pick one.
CASES = [
    ("plain get", lambda c: f"GET /{c}/first HTTP/1.1\r\nhost: x\r\n\r\n".encode(), "ok", b""),
    ("content-length body holding a request",
     lambda c: post(c, b"content-length: %d\r\n" % len(smuggled(c)), smuggled(c)), "ok", None),
    ("chunked body holding a request",
     lambda c: post(c, b"transfer-encoding: chunked\r\n", chunk(smuggled(c)) + b"0\r\n\r\n"),
     "ok", None),
    ("chunk extensions",
     lambda c: post(c, b"transfer-encoding: chunked\r\n",
                    b"3;name=value;q=\"a\\\"b\"\r\nabc\r\n0;x\r\n\r\n"), "ok", b"abc"),
    ("chunked trailer fields are dropped",
     lambda c: post(c, b"transfer-encoding: chunked\r\n",
                    b"3\r\nabc\r\n0\r\nx-trailer: 1\r\n\r\n"), "ok", b"abc"),
    ("content-length in the chunked trailer",
     lambda c: post(c, b"transfer-encoding: chunked\r\n",
                    b"3\r\nabc\r\n0\r\ncontent-length: %d\r\n\r\n" % len(smuggled(c))
                    + smuggled(c)), "either", None),
    ("chunked in upper case",
     lambda c: post(c, b"transfer-encoding: CHUNKED\r\n", b"3\r\nabc\r\n0\r\n\r\n"), "ok",
     b"abc"),
    # Served, or refused and the connection closed.
    ("same content-length twice",
     lambda c: post(c, b"content-length: 3\r\ncontent-length: 3\r\n", b"abc"), "either", None),
    ("expect 100-continue",
     lambda c: post(c, b"expect: 100-continue\r\ncontent-length: 3\r\n", b"abc"), "ok", b"abc"),
    # CL.TE and TE.CL: a front end that reads the other header frames the body apart.
    ("CL.TE",
     lambda c: post(c, b"content-length: %d\r\ntransfer-encoding: chunked\r\n"
                    % (5 + len(smuggled(c))), b"0\r\n\r\n" + smuggled(c)), "refused", None),
    ("TE.CL",
     lambda c: post(c, b"transfer-encoding: chunked\r\ncontent-length: 4\r\n",
                    chunk(smuggled(c)) + b"0\r\n\r\n"), "refused", None),
    # TE.TE: transfer-encoding fields one peer may ignore or read differently.
    ("TE.TE second field unknown",
     lambda c: post(c, b"transfer-encoding: chunked\r\ntransfer-encoding: x\r\n",
                    b"0\r\n\r\n" + smuggled(c)), "refused", None),
    ("TE chunked twice",
     lambda c: post(c, b"transfer-encoding: chunked, chunked\r\n", b"0\r\n\r\n" + smuggled(c)),
     "refused", None),
    ("TE chunked then gzip",
     lambda c: post(c, b"transfer-encoding: chunked, gzip\r\n", smuggled(c)), "refused", None),
    ("TE xchunked",
     lambda c: post(c, b"transfer-encoding: xchunked\r\n", smuggled(c)), "refused", None),
    ("TE chunked with a trailing letter",
     lambda c: post(c, b"transfer-encoding: chunkedx\r\n", smuggled(c)), "refused", None),
    ("TE empty",
     lambda c: post(c, b"transfer-encoding: \r\n", smuggled(c)), "refused", None),
    ("TE vertical tab before chunked",
     lambda c: post(c, b"transfer-encoding: \x0bchunked\r\n", b"0\r\n\r\n" + smuggled(c)),
     "refused", None),
    ("TE space before colon",
     lambda c: post(c, b"transfer-encoding : chunked\r\ncontent-length: 3\r\n",
                    b"abc" + smuggled(c)), "refused", None),
    ("TE in HTTP/1.0",
     lambda c: f"POST /{c}/first HTTP/1.0\r\ntransfer-encoding: chunked\r\n\r\n".encode()
     + b"0\r\n\r\n" + smuggled(c), "refused", None),
    ("TE folded onto the next line",
     lambda c: post(c, b"transfer-encoding:\r\n chunked\r\ncontent-length: 3\r\n",
                    b"abc" + smuggled(c)), "refused", None),
    # Unknown codings: the body's real framing is unknown, so it cannot be passed on.
    ("TE gzip alone", lambda c: post(c, b"transfer-encoding: gzip\r\n", smuggled(c)),
     "refused", None),
    ("TE gzip, chunked",
     lambda c: post(c, b"transfer-encoding: gzip, chunked\r\n", b"0\r\n\r\n" + smuggled(c)),
     "not implemented", None),
    ("TE identity, chunked",
     lambda c: post(c, b"transfer-encoding: identity, chunked\r\n", b"0\r\n\r\n" + smuggled(c)),
     "not implemented", None),
    ("TE chunked;q=1",
     lambda c: post(c, b"transfer-encoding: chunked;q=1\r\n", b"0\r\n\r\n" + smuggled(c)),
     "not implemented", None),
    ("TE ,chunked",
     lambda c: post(c, b"transfer-encoding: ,chunked\r\n", b"0\r\n\r\n" + smuggled(c)),
     "not implemented", None),
    ("TE gzip and chunked in two fields",
     lambda c: post(c, b"transfer-encoding: gzip\r\ntransfer-encoding: chunked\r\n",
                    b"0\r\n\r\n" + smuggled(c)), "not implemented", None),
    # Content-Length: duplicates, lists and numbers read two ways.
    ("differing content-lengths",
     lambda c: post(c, b"content-length: 3\r\ncontent-length: %d\r\n" % (3 + len(smuggled(c))),
                    b"abc" + smuggled(c)), "refused", None),
    ("content-length list of equal values",
     lambda c: post(c, b"content-length: 3, 3\r\n", b"abc" + smuggled(c)), "refused", None),
    ("content-length list of differing values",
     lambda c: post(c, b"content-length: 3,%d\r\n" % (3 + len(smuggled(c))),
                    b"abc" + smuggled(c)), "refused", None),
    ("signed content-length",
     lambda c: post(c, b"content-length: +3\r\n", b"abc" + smuggled(c)), "refused", None),
    ("hex content-length",
     lambda c: post(c, b"content-length: 0x3\r\n", b"abc" + smuggled(c)), "refused", None),
    ("content-length with inner space",
     lambda c: post(c, b"content-length: 3 3\r\n", b"abc" + smuggled(c)), "refused", None),
    ("content-length past 64 bits",
     lambda c: post(c, b"content-length: 18446744073709551619\r\n", b"abc" + smuggled(c)),
     "refused", None),
    ("content-length folded onto the next line",
     lambda c: post(c, b"content-length: 3\r\n 3\r\n", b"abc" + smuggled(c)), "refused", None),
    # Chunk sizes and chunk lines.
    ("chunk size past 64 bits",
     lambda c: post(c, b"transfer-encoding: chunked\r\n",
                    b"10000000000000003\r\nabc\r\n0\r\n\r\n" + smuggled(c)), "refused", None),
    ("chunk size of twenty f",
     lambda c: post(c, b"transfer-encoding: chunked\r\n", b"f" * 20 + b"\r\nabc\r\n0\r\n\r\n"),
     "refused", None),
    ("negative chunk size",
     lambda c: post(c, b"transfer-encoding: chunked\r\n", b"-3\r\nabc\r\n0\r\n\r\n"),
     "refused", None),
    ("chunk size with a 0x prefix",
     lambda c: post(c, b"transfer-encoding: chunked\r\n", b"0x3\r\nabc\r\n0\r\n\r\n"),
     "refused", None),
    ("chunk data longer than its size",
     lambda c: post(c, b"transfer-encoding: chunked\r\n", b"3\r\nabcdef\r\n0\r\n\r\n"),
     "refused", None),
    ("chunk lines ended by bare LF",
     lambda c: post(c, b"transfer-encoding: chunked\r\n", b"3\nabc\n0\n\n"), "either", None),
    # Line endings and folding in the head.
    ("head lines ended by bare LF",
     lambda c: f"GET /{c}/first HTTP/1.1\nhost: x\n\n".encode(), "either", None),
    ("bare CR inside the head",
     lambda c: f"GET /{c}/first HTTP/1.1\r\nhost: x\rcontent-length: 40\r\n\r\n".encode(),
     "refused", None),
    ("bare CR before a transfer-encoding",
     lambda c: post(c, b"x-a: 1\rtransfer-encoding: chunked\r\ncontent-length: 3\r\n",
                    b"abc" + smuggled(c)), "refused", None),
    ("obs-fold in an ordinary field",
     lambda c: f"GET /{c}/first HTTP/1.1\r\nhost: x\r\nx-a: 1\r\n 2\r\n\r\n".encode(),
     "either", None),
    ("NUL in a field value",
     lambda c: f"GET /{c}/first HTTP/1.1\r\nhost: x\r\nx-a: 1\x002\r\n\r\n".encode(),
     "refused", None),
]


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    seen = []
    lock = threading.Lock()

    def handler(req):
        body = req.body.read() if req.body is not None else b""
        with lock:
            seen.append((req.path, body))
        return Response.text(200, "ok")

    s = Server(str(tmp_path_factory.mktemp("root")), port=0, handler=handler,
               request_body_mode="buffer", max_request_body_bytes=1 << 20,
               header_timeout_secs=2, body_timeout_secs=2,
               graceful_shutdown_timeout_secs=3)
    s.start()
    host, port = s.addr.rsplit(":", 1)
    yield (host, int(port)), seen, lock
    s.stop()


def exchange(addr, data):
    """Sends `data` and reads everything until the server closes."""
    with socket.create_connection(addr, timeout=TIMEOUT) as s:
        s.sendall(data)
        out = b""
        while True:
            try:
                got = s.recv(65536)
            except ConnectionResetError:
                break
            if not got:
                break
            out += got
    return out


def parse_responses(data):
    """The responses in `data` as (status, fields, body); fails on anything else."""
    out = []
    while data:
        head, sep, data = data.partition(b"\r\n\r\n")
        assert sep, f"incomplete response head: {head!r}"
        lines = head.split(b"\r\n")
        version, status, _ = (lines[0].split(b" ", 2) + [b""])[:3]
        assert version == b"HTTP/1.1", f"bad status line: {lines[0]!r}"
        status = int(status)
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(b": ")
            assert name not in fields or name == b"set-cookie", f"duplicate {name!r}"
            fields[name] = value
        assert b"transfer-encoding" not in fields
        n = 0 if 100 <= status < 200 else int(fields[b"content-length"])
        assert len(data) >= n, "response body cut short"
        out.append((status, fields, data[:n]))
        data = data[n:]
    return out


@pytest.mark.parametrize(
    "index, name, build, expect, body",
    [pytest.param(i, *case, id=case[0]) for i, case in enumerate(CASES)])
def test_one_request_per_message(server, index, name, build, expect, body):
    addr, seen, lock = server
    case = f"c{index}"
    data = build(case)
    follow = f"GET /{case}/second HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n".encode()
    responses = [r for r in parse_responses(exchange(addr, data + follow)) if r[0] >= 200]
    with lock:
        got = [(p, b) for p, b in seen if p.startswith(f"/{case}/")]
    paths = [p for p, _ in got]

    # The oracle.
    assert f"/{case}/smuggled" not in paths
    assert set(paths) <= {f"/{case}/first", f"/{case}/second"}
    assert len(paths) == len(set(paths))
    assert len(responses) <= 2
    for i, (status, fields, _) in enumerate(responses):
        assert 200 <= status < 600
        if status >= 400:
            assert i == len(responses) - 1, "the connection went on after a refusal"
            assert fields.get(b"connection") == b"close"

    if expect == "ok":
        assert [r[0] for r in responses] == [200, 200]
        assert paths == [f"/{case}/first", f"/{case}/second"]
        want = smuggled(case) if body is None else body
        assert got[0][1] == want
    elif expect == "refused":
        assert responses and 400 <= responses[0][0] < 600
        assert len(responses) == 1
        assert f"/{case}/first" not in paths
    elif expect == "not implemented":
        assert [r[0] for r in responses] == [501]
        assert paths == []
