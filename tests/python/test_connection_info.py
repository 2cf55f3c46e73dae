"""ConnectionInfo and CanonicalRequest: plain value classes describing a request
outside a running server."""

import pytest

import corvane._native as native

from class_shape import assert_final_class

ConnectionInfo = native.ConnectionInfo
CanonicalRequest = native.CanonicalRequest


@pytest.mark.parametrize("cls,signature", [
    (ConnectionInfo,
     '(local_addr, remote_addr, scheme="http", tls_protocol_version=None, tls_server_name=None)'),
    (CanonicalRequest,
     '(method, path, version="HTTP/1.1", headers=None, query=None, remote_addr=None, '
     'local_addr=None, scheme="http")'),
])
def test_class_shape(cls, signature):
    assert_final_class(cls, signature)
    a, b = cls("x", "/"), cls("x", "/")
    assert a != b and a == a
    assert len({a, b}) == 2
    with pytest.raises(AttributeError):
        a.extra = 1


# --- ConnectionInfo ---------------------------------------------------------------

# (kwargs, scheme, tls_protocol_version, tls_server_name, is_tls)
CONNECTIONS = [
    ({}, "http", None, None, False),
    ({"scheme": "https"}, "https", None, None, False),
    ({"scheme": "http", "tls_server_name": "example.test"}, "http", None, "example.test", True),
    ({"tls_protocol_version": "TLSv1.3"}, "http", "TLSv1.3", None, True),
    ({"scheme": "https", "tls_protocol_version": "TLSv1.3", "tls_server_name": "a"},
     "https", "TLSv1.3", "a", True),
    ({"tls_protocol_version": None, "tls_server_name": None}, "http", None, None, False),
    # an empty text is present, not absent
    ({"tls_server_name": ""}, "http", None, "", True),
]


@pytest.mark.parametrize("kwargs,scheme,proto,sni,is_tls", CONNECTIONS)
def test_connection_info(kwargs, scheme, proto, sni, is_tls):
    info = ConnectionInfo("127.0.0.1:8000", "127.0.0.1:50000", **kwargs)
    assert info.local_addr == "127.0.0.1:8000"
    assert info.remote_addr == "127.0.0.1:50000"
    assert info.scheme == scheme
    assert info.tls_protocol_version == proto
    assert info.tls_server_name == sni
    assert info.is_tls is is_tls
    assert repr(info) == (
        f'ConnectionInfo(local_addr="127.0.0.1:8000", remote_addr="127.0.0.1:50000", '
        f'scheme="{scheme}", is_tls={"true" if is_tls else "false"})')


def test_connection_info_positional_and_unparsed_addresses():
    info = ConnectionInfo("not an address", "", "https", "TLSv1.2", "sni")
    assert (info.local_addr, info.remote_addr, info.scheme) == ("not an address", "", "https")
    assert (info.tls_protocol_version, info.tls_server_name) == ("TLSv1.2", "sni")


def test_connection_info_repr_quotes_texts():
    info = ConnectionInfo('a"b\\c', "line\nbreak\t\x00\r\u0301")
    assert repr(info) == (
        'ConnectionInfo(local_addr="a\\"b\\\\c", remote_addr="line\\nbreak\\t\\0\\r\\u{301}", '
        'scheme="http", is_tls=false)')


@pytest.mark.parametrize("scheme", ["HTTPS", "Http", "ftp", "", " http", "https "])
def test_connection_info_scheme_refused(scheme):
    with pytest.raises(ValueError) as info:
        ConnectionInfo("a", "b", scheme=scheme)
    assert info.value.args == ("scheme must be 'http' or 'https'",)


@pytest.mark.parametrize("call,exc,message", [
    (lambda: ConnectionInfo("a"), TypeError, "missing required argument 'remote_addr'"),
    (lambda: ConnectionInfo(1, "b"), TypeError, "'local_addr' must be str, not int"),
    (lambda: ConnectionInfo("a", None), TypeError, "'remote_addr' must be str, not None"),
    (lambda: ConnectionInfo("a", "b", None), TypeError, "'scheme' must be str, not None"),
    (lambda: ConnectionInfo("a", "b", tls_server_name=1), TypeError, "'tls_server_name'"),
    (lambda: ConnectionInfo("a", "b", tls_protocol_version=b"x"), TypeError,
     "'tls_protocol_version'"),
    # argument errors come before the scheme check
    (lambda: ConnectionInfo("a", "b", "ftp", 5), TypeError, "'tls_protocol_version'"),
])
def test_connection_info_argument_errors(call, exc, message):
    with pytest.raises(exc, match=message):
        call()


# --- CanonicalRequest -------------------------------------------------------------

def test_canonical_request_defaults():
    r = CanonicalRequest("GET", "/index.html")
    assert (r.method, r.path, r.version, r.scheme) == ("GET", "/index.html", "HTTP/1.1", "http")
    assert (r.query, r.remote_addr, r.local_addr) == (None, None, None)
    assert r.headers == []
    assert r.is_get is True and r.is_head is False
    assert repr(r) == 'CanonicalRequest(method="GET", path="/index.html", version="HTTP/1.1")'
    block = r.header_block()
    assert type(block) is native.HeaderBlock and block.len == 0


def test_canonical_request_all_fields():
    headers = [("Host", "a"), ("Set-Cookie", "1"), ("set-cookie", "2")]
    r = CanonicalRequest("HEAD", "/a?b=c", "HTTP/1.0", headers, "x=1", "10.0.0.1:5", "10.0.0.2:80",
                         "whatever")
    assert (r.method, r.path, r.version) == ("HEAD", "/a?b=c", "HTTP/1.0")
    assert (r.query, r.remote_addr, r.local_addr, r.scheme) == (
        "x=1", "10.0.0.1:5", "10.0.0.2:80", "whatever")
    assert r.is_get is False and r.is_head is True
    assert r.headers == headers
    block = r.header_block()
    assert block.iter() == headers
    assert block.get_all("SET-COOKIE") == ["1", "2"]
    # Every call gives a fresh block.
    assert r.header_block() is not block


def test_canonical_request_keywords_and_tuple_headers():
    r = CanonicalRequest(method="get", path="/", headers=(("A", "1"),), scheme="https",
                         query=None, remote_addr=None, local_addr=None, version="HTTP/1.1")
    assert r.method == "get"
    assert r.is_get is False
    assert r.headers == [("A", "1")]
    assert r.scheme == "https"


def test_canonical_request_headers_are_copied():
    headers = [("A", "1")]
    r = CanonicalRequest("GET", "/", headers=headers)
    headers.append(("B", "2"))
    got = r.headers
    got.clear()
    assert r.headers == [("A", "1")]


def test_canonical_request_repr_quotes_texts():
    r = CanonicalRequest("GET", '/a "b"\\\t\u200b')
    assert repr(r) == (
        'CanonicalRequest(method="GET", path="/a \\"b\\"\\\\\\t\\u{200b}", version="HTTP/1.1")')


# (args, kwargs, exception class, args of the exception)
REFUSED = [
    (("", "/"), {}, native.MethodError, ("method must not be empty", "invalid_method")),
    (("GET ", "/"), {}, native.MethodError,
     ("method contains invalid characters", "invalid_method")),
    (("GÉT", "/"), {}, native.MethodError,
     ("method contains invalid characters", "invalid_method")),
    (("GET", "/", "HTTP/2"), {}, native.HttpVersionError,
     ("unsupported HTTP version", "unsupported_version")),
    (("GET", "/", "http/1.1"), {}, native.HttpVersionError,
     ("unsupported HTTP version", "unsupported_version")),
    (("GET", "/", "HTTP/1.1 "), {}, native.HttpVersionError,
     ("unsupported HTTP version", "unsupported_version")),
    (("GET", "index.html"), {}, ValueError, ("path must start with '/'",)),
    (("GET", "http://example.test/"), {}, ValueError, ("path must start with '/'",)),
    (("GET", ""), {}, ValueError, ("path must start with '/'",)),
    # the first failing check wins: method, then version, then path
    (("", "/", "HTTP/2"), {}, native.MethodError, ("method must not be empty", "invalid_method")),
    (("GET", "x", "HTTP/2"), {}, native.HttpVersionError,
     ("unsupported HTTP version", "unsupported_version")),
]


@pytest.mark.parametrize("args,kwargs,exc,exc_args", REFUSED)
def test_canonical_request_refusals(args, kwargs, exc, exc_args):
    with pytest.raises(exc) as info:
        CanonicalRequest(*args, **kwargs)
    assert type(info.value) is exc
    assert info.value.args == exc_args


@pytest.mark.parametrize("kwargs,exc,message", [
    ({"headers": "Host: a"}, TypeError, r"^Can't extract `str` to `Vec`$"),
    ({"headers": {"Host": "a"}}, TypeError, "argument 'headers'"),
    ({"headers": [["Host", "a"]]}, TypeError, "argument 'headers'"),
    ({"headers": [("Host", 1)]}, TypeError, "argument 'headers'"),
    ({"headers": [("a", "b", "c")]}, ValueError,
     r"^expected tuple of length 2, but got tuple of length 3$"),
    ({"query": 1}, TypeError, "'query' must be str or None, not int"),
    ({"scheme": None}, TypeError, "'scheme' must be str, not None"),
    ({"version": None}, TypeError, "'version' must be str, not None"),
    ({"remote_addr": b"x"}, TypeError, "'remote_addr'"),
    # argument errors come before the method check
    ({"method": "", "local_addr": 5}, TypeError, "'local_addr'"),
])
def test_canonical_request_argument_errors(kwargs, exc, message):
    args = {"method": "GET", "path": "/"}
    args.update(kwargs)
    with pytest.raises(exc, match=message):
        CanonicalRequest(**args)


@pytest.mark.parametrize("headers,message", [
    ([("X", "a\rb")], "invalid header value (contains CR/LF/NUL)"),
    ([("Ok", "1"), ("", "v")], "invalid header name"),
    ([("x" * 257, "v")], "header name too long"),
])
def test_header_block_validates_the_pairs(headers, message):
    r = CanonicalRequest("GET", "/", headers=headers)
    # The constructor keeps the pairs unchecked.
    assert r.headers == headers
    with pytest.raises(native.HeaderError) as info:
        r.header_block()
    assert info.value.args == (message, "invalid_header")


def test_header_block_method_signature():
    r = CanonicalRequest("GET", "/")
    assert r.header_block.__text_signature__ == "($self)"
    with pytest.raises(TypeError):
        r.header_block(1)
