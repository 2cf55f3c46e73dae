#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<target>/ (run from anywhere).

Seeds are small, readable starting points: the shapes each parser must handle and the
attacks it must refuse. The fuzzers grow their own corpora from these."""

import hashlib
import pathlib

HERE = pathlib.Path(__file__).resolve().parent

SMUGGLED = b"GET /smuggled HTTP/1.1\r\nhost: x\r\n\r\n"


def post(fields: bytes, body: bytes = b"") -> bytes:
    return b"POST /x HTTP/1.1\r\nhost: x\r\n" + fields + b"\r\n" + body


# First byte: policy bits (1 = dotfiles allowed, 2 = backslash allowed).
PATHS = [b"\x00" + t for t in [
    b"/", b"/index.html", b"/a/b/c.txt?x=1", b"/../etc/passwd", b"/%2e%2e/secret",
    b"/%2E./x", b"/.%2e/x", b"/a/%2f../b", b"/a%5c..%5cb", b"/a\\..\\b", b"//a//b/",
    b"/%c0%ae%c0%ae/x", b"/a%00.txt", b"/a?../../b", b"/a#../b", b"/.hidden",
    b"/CON", b"/a:stream", b"/C:/x", b"/%", b"/%zz", b"/%ff", b"http://h/x", b"/a@b",
    b"/\xe2\x80\xa8", b"/a/./b", b"/caf%C3%A9",
]] + [b"\x01/.well-known/x", b"\x02/a\\b", b"\x03/.a\\..\\b"]

TARGETS = [
    b"/", b"/a?b", b"/a?", b"?", b"*", b"", b"http://h/a", b"h:80", b"a@b", b"/a b",
    b"/a\xc2\xa0b", b"/a\xe3\x80\x80", b"x", b"/a??b", b"/a?b?c", b"/%2e?q#f",
]

HEADERS = [
    b"host\x00example.com\x00",
    b"Host\x00a\x00HOST\x00b\x00x-a\x00\x00",
    b"bad name\x00v\x00",
    b"x\x00a\rb\x00",
    b"x\x00a\nb\x00",
    b"\x00empty name\x00",
    b"n" * 257 + b"\x00v\x00",
    b"n" * 256 + b"\x00v\x00",
    b"x\x00\xff\xfe\x00",
    b"x\x00caf\xc3\xa9\x00X\x00two\x00",
    b"set-cookie\x00a=1\x00set-cookie\x00b=2\x00set-cookie\x00c=3\x00",
    b"t{ok}\x00v\x00!#$%&'*+-.^_`|~\x00v\x00",
]

ENGINE = [
    b"GET / HTTP/1.1\r\nhost: x\r\n\r\n",
    b"GET / HTTP/1.1\r\nhost: x\r\n\r\nGET /b HTTP/1.1\r\nhost: x\r\n\r\n",
    b"GET / HTTP/1.0\r\nconnection: keep-alive\r\n\r\nGET / HTTP/1.0\r\n\r\n",
    b"\r\nGET /x HTTP/1.1\r\n\r\n",
    b"HEAD /x HTTP/1.1\r\nhost: x\r\n\r\n",
    b"OPTIONS * HTTP/1.1\r\nhost: x\r\n\r\n",
    b"GET http://h:80/a?b HTTP/1.1\r\n\r\n",
    b"CONNECT h:443 HTTP/1.1\r\n\r\n",
    post(b"content-length: 3\r\n", b"abc"),
    post(b"content-length: 3\r\n", b"abc" + SMUGGLED),
    post(b"transfer-encoding: chunked\r\n", b"3\r\nabc\r\n0\r\n\r\n" + SMUGGLED),
    post(b"transfer-encoding: chunked\r\n", b"3;ext=1\r\nabc\r\n0\r\nx-t: 1\r\n\r\n"),
    post(b"transfer-encoding: chunked\r\ncontent-length: 3\r\n", b"abc" + SMUGGLED),
    post(b"content-length: 3\r\ntransfer-encoding: chunked\r\n", b"0\r\n\r\n" + SMUGGLED),
    post(b"transfer-encoding: chunked\r\ntransfer-encoding: chunked\r\n", b"0\r\n\r\n"),
    post(b"transfer-encoding: gzip, chunked\r\n", b"0\r\n\r\n" + SMUGGLED),
    post(b"transfer-encoding: chunked, gzip\r\n", SMUGGLED),
    post(b"transfer-encoding: ,chunked\r\n", b"0\r\n\r\n"),
    post(b"transfer-encoding: chunked;q=1\r\n", b"0\r\n\r\n"),
    post(b"transfer-encoding: xchunked\r\n", SMUGGLED),
    post(b"content-length: 3\r\ncontent-length: 4\r\n", b"abcd"),
    post(b"content-length: 3, 3\r\n", b"abc"),
    post(b"content-length: +3\r\n", b"abc"),
    post(b"content-length: 99999999999999999999999\r\n", b"abc"),
    post(b"transfer-encoding: chunked\r\n", b"ffffffffffffffffff\r\nabc\r\n0\r\n\r\n"),
    post(b"transfer-encoding: chunked\r\n", b"3\nabc\n0\n\n"),
    post(b"expect: 100-continue\r\ncontent-length: 2\r\n", b"ab"),
    b"GET / HTTP/1.1\r\nx: a\r\n b\r\n\r\n",
    b"GET / HTTP/1.1\nhost: x\n\n",
    b"GET / HTTP/1.1\rhost: x\r\r",
    b"GET / HTTP/1.1\r\nhost : x\r\n\r\n",
    b"GET / HTTP/1.1\r\nx: \x01\r\n\r\n",
    b"GET / HTTP/2.0\r\n\r\n",
    b"GET /\r\n\r\n",
    b"POST /x HTTP/1.0\r\ntransfer-encoding: chunked\r\n\r\n0\r\n\r\n",
]

# First byte: bit 0 = HEAD request, bit 1 = a body limit of (byte >> 2).
RESPONSES = [b"\x00" + r for r in [
    b"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok",
    b"HTTP/1.1 200 OK\r\n\r\nuntil close",
    b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
    b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nx-t: 1\r\n\r\n",
    b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n",
    b"HTTP/1.1 101 Switching Protocols\r\nupgrade: x\r\n\r\n",
    b"HTTP/1.0 200 OK\r\nX-A: \x01\r\nX-B: fine\r\nx-b: last\r\n\r\nbody",
    b"HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nab",
    b"HTTP/1.1 200 OK\r\ncontent-length: 2\r\ncontent-length: 3\r\n\r\nabc",
    b"HTTP/1.1 999 Odd\r\ncontent-length: 0\r\n\r\n",
    b"HTTP/1.1 20 OK\r\n\r\n",
    b"HTTP/1.1 200 OK\nx: y\n\nbody",
    b"garbage",
]] + [
    b"\x01HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\n",
    b"\x0eHTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\n0123456789",
    b"\x0aHTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\n01234\r\n0\r\n\r\n",
]

URLS = [
    b"http://example.com", b"https://example.com/", b"http://h:8080/a?b#c", b"http://h:80/",
    b"http://h:+80/", b"http://h:65536/", b"http://[::1]:9000/x", b"http://[::1]x",
    b"http://[::1", b"http://a:b:c/", b"http://u:p@h/", b"ftp://h/", b"http:///x",
    b"http://h/a b", b"http://h/\x01", b"  http://h/  ", b"http://h#f", b"HTTP://h/",
    b"http://h_x/", b"http://:80/", b"http://[]/", b"http://h/a#b#c",
]

DATES = [
    b"Sun, 06 Nov 1994 08:49:37 GMT", b"Sunday, 06-Nov-94 08:49:37 GMT",
    b"Sun Nov  6 08:49:37 1994", b"Mon, 06 Nov 1994 08:49:37 GMT",
    b"Thu, 01 Jan 1970 00:00:00 GMT", b"Fri, 31 Dec 9999 23:59:59 GMT",
    b"Mon, 01 Jan 0001 00:00:00 GMT", b"Tue, 29 Feb 2000 00:00:00 GMT",
    b"Sat, 29 Feb 1900 00:00:00 GMT", b"Thursday, 01-Jan-70 00:00:00 GMT",
    b"Wednesday, 31-Dec-69 23:59:59 GMT", b"Sun, 06 Nov 1994 08:49:60 GMT",
    b"sun, 06 Nov 1994 08:49:37 GMT", b"Sun, 06 Nov 1994 08:49:37 UTC",
    b"Sun Nov 16 08:49:37 1994", b"\x00\x00\x00\x00\x00\x00\x00\x80",
]

# First byte: the size of the pieces the second pass feeds (1 + byte % 64).
PARSER = [bytes([n]) + m for n, m in zip(range(0, 256, 7), ENGINE)]

CORPORA = {
    "fuzz_path_confine": PATHS,
    "fuzz_request_target": TARGETS,
    "fuzz_header_block": HEADERS,
    "fuzz_engine_request": ENGINE,
    "fuzz_request_parser": PARSER,
    "fuzz_client_url": URLS,
    "fuzz_client_response": RESPONSES,
    "fuzz_http_date": DATES,
}


def main() -> None:
    for target, seeds in CORPORA.items():
        out = HERE / "corpus" / target
        out.mkdir(parents=True, exist_ok=True)
        for seed in seeds:
            (out / ("seed-" + hashlib.sha1(seed).hexdigest()[:12])).write_bytes(seed)


if __name__ == "__main__":
    main()
