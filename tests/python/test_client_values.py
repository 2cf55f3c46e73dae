"""The client's value classes without a network: ClientConfig, ClientMethod,
ClientRequest, ClientResponse's class, the ClientError family, and the HttpClient
refusals that come before any connection."""

import math

import pytest

import corvane._native as native

from class_shape import assert_final_class

ClientConfig = native.ClientConfig
ClientMethod = native.ClientMethod
ClientRequest = native.ClientRequest
ClientResponse = native.ClientResponse
ClientError = native.ClientError
HttpClient = native.HttpClient

METHOD_NAMES = ["Get", "Head", "Post", "Put", "Delete", "Patch"]


# --- class shape --------------------------------------------------------------------

@pytest.mark.parametrize("cls,signature", [
    (ClientConfig,
     "(connect_timeout=10.0, request_timeout=30.0, max_response_body_bytes=..., verify_tls=True)"),
    (ClientRequest, "(method, url, headers=None, body=None)"),
    (HttpClient, "(config=None)"),
    (ClientMethod, None),
    (ClientResponse, None),
])
def test_final_classes(cls, signature):
    assert_final_class(cls, signature)


@pytest.mark.parametrize("cls", [ClientMethod, ClientResponse, ClientError])
def test_classes_without_constructor(cls):
    with pytest.raises(TypeError) as exc:
        cls()
    assert exc.value.args == (f"No constructor defined for {cls.__name__}",)


def test_instances_take_no_attributes():
    objects = [
        (ClientConfig(), "connect_timeout"),
        (ClientRequest(ClientMethod.Get, "http://h/"), "url"),
        (HttpClient(), "config"),
        (ClientMethod.Get, "value"),
        (ClientError.Timeout("x"), "reason"),
    ]
    for obj, field in objects:
        with pytest.raises(AttributeError):
            setattr(obj, field, 1)
        with pytest.raises(AttributeError):
            obj.extra = 1


# --- ClientConfig -----------------------------------------------------------------

def test_config_defaults():
    c = ClientConfig()
    assert (c.connect_timeout, c.request_timeout, c.max_response_body_bytes, c.verify_tls) == (
        10.0, 30.0, 10485760, True)
    assert type(c.connect_timeout) is float and type(c.max_response_body_bytes) is int
    assert repr(c) == ("ClientConfig(connect_timeout=10, request_timeout=30, "
                       "max_response_body_bytes=Some(10485760), verify_tls=true)")


class Floaty:
    def __float__(self):
        return 2.5


class Indexy:
    def __index__(self):
        return 3


@pytest.mark.parametrize("args,kwargs,expected", [
    ((5, 6, 7, False), {}, (5.0, 6.0, 7, False)),
    ((), {"max_response_body_bytes": None}, (10.0, 30.0, None, True)),
    ((), {"verify_tls": False, "connect_timeout": 0.25}, (0.25, 30.0, 10485760, False)),
    ((True, Floaty(), Indexy()), {}, (1.0, 2.5, 3, True)),
    ((Indexy(),), {"max_response_body_bytes": 2**64 - 1}, (3.0, 30.0, 2**64 - 1, True)),
    ((0, -0.0, 1), {}, (0.0, -0.0, 1, True)),
    ((1e300,), {}, (1e300, 30.0, 10485760, True)),
])
def test_config_values(args, kwargs, expected):
    c = ClientConfig(*args, **kwargs)
    got = (c.connect_timeout, c.request_timeout, c.max_response_body_bytes, c.verify_tls)
    assert got == expected
    assert math.copysign(1, c.request_timeout) == math.copysign(1, expected[1])
    # The constructor accepts what it shows, and every client takes it.
    HttpClient(c)


@pytest.mark.parametrize("connect,request_timeout,limit,text", [
    (10.0, 30.0, None, "10, request_timeout=30, max_response_body_bytes=None, verify_tls=false"),
    (0.25, 1.5, 1, "0.25, request_timeout=1.5, max_response_body_bytes=Some(1), verify_tls=false"),
    (1e-7, 1e21, 5,
     "0.0000001, request_timeout=1" + "0" * 21 + ", max_response_body_bytes=Some(5), "
     "verify_tls=false"),
    (-0.0, 0.1, 2**64 - 1,
     "-0, request_timeout=0.1, max_response_body_bytes=Some(18446744073709551615), "
     "verify_tls=false"),
    (123456.789, 5e-324, 7,
     "123456.789, request_timeout=0." + "0" * 323 + "5, max_response_body_bytes=Some(7), "
     "verify_tls=false"),
])
def test_config_repr(connect, request_timeout, limit, text):
    c = ClientConfig(connect, request_timeout, limit, False)
    assert repr(c) == "ClientConfig(connect_timeout=" + text + ")"


CONNECT_MSG = "connect_timeout must be a non-negative finite number"
REQUEST_MSG = "request_timeout must be a non-negative finite number"
LIMIT_MSG = "max_response_body_bytes must be greater than zero"


@pytest.mark.parametrize("args,kwargs,exc,message", [
    ((-1,), {}, ValueError, CONNECT_MSG),
    ((math.inf,), {}, ValueError, CONNECT_MSG),
    ((-math.inf,), {}, ValueError, CONNECT_MSG),
    ((math.nan,), {}, ValueError, CONNECT_MSG),
    ((-1e-300,), {}, ValueError, CONNECT_MSG),
    ((-1, -1), {}, ValueError, CONNECT_MSG),
    ((1, math.nan, 0), {}, ValueError, REQUEST_MSG),
    ((), {"max_response_body_bytes": 0}, ValueError, LIMIT_MSG),
    # conversion failures come before any value check
    ((-1,), {"verify_tls": 1}, TypeError, "verify_tls"),
    (("10",), {}, TypeError, "connect_timeout"),
    ((1, b"1"), {}, TypeError, "request_timeout"),
    ((1, None), {}, TypeError, "request_timeout"),
    ((), {"max_response_body_bytes": "5"}, TypeError, "max_response_body_bytes"),
    ((), {"max_response_body_bytes": 5.0}, TypeError, "max_response_body_bytes"),
    ((), {"verify_tls": None}, TypeError, "verify_tls"),
    ((), {"max_response_body_bytes": -1}, OverflowError, None),
    ((), {"max_response_body_bytes": 2**64}, OverflowError, None),
    ((10**400,), {}, OverflowError, None),
    # binding errors
    ((1, 2, 3, True, 5), {}, TypeError, None),
    ((), {"timeout": 1}, TypeError, "timeout"),
    ((1,), {"connect_timeout": 1}, TypeError, "connect_timeout"),
])
def test_config_refusals(args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        ClientConfig(*args, **kwargs)
    assert len(info.value.args) == 1
    if exc is ValueError:
        assert info.value.args == (message,)
    elif message is not None:
        assert message in str(info.value)


def test_config_float_conversion_error_propagates():
    class Bad:
        def __float__(self):
            raise ZeroDivisionError("no")

    with pytest.raises(ZeroDivisionError):
        ClientConfig(Bad())


# --- ClientMethod ------------------------------------------------------------------

def test_method_class_attributes_in_order():
    members = [k for k in vars(ClientMethod) if not k.startswith("_")]
    assert members == METHOD_NAMES


@pytest.mark.parametrize("value,name", list(enumerate(METHOD_NAMES)))
def test_method_members(value, name):
    m = getattr(ClientMethod, name)
    assert type(m) is ClientMethod
    assert m is getattr(ClientMethod, name)
    assert int(m) == value and type(int(m)) is int
    assert repr(m) == f"ClientMethod.{name}"
    assert str(m) == repr(m)
    # No truth conversion of its own, so even the value 0 is true.
    assert bool(m) is True


def test_method_identity_semantics():
    m = ClientMethod.Post
    assert m is ClientMethod.Post and m == ClientMethod.Post
    r = ClientRequest(m, "http://h/")
    assert r.method is not r.method
    assert r.method != ClientMethod.Post
    assert int(r.method) == 2 and repr(r.method) == "ClientMethod.Post"
    # hash and equality follow identity
    assert len({m, ClientMethod.Post, r.method}) == 2
    with pytest.raises(TypeError):
        ClientMethod.Get < ClientMethod.Head


# --- ClientRequest -----------------------------------------------------------------

def test_request_fields_and_repr():
    headers = {"X-A": "1", "accept": ""}
    r = ClientRequest(ClientMethod.Patch, " http://h/p?q#f ", headers, b"\x00\xff")
    assert int(r.method) == 5
    assert r.url == " http://h/p?q#f "
    assert r.headers == headers and r.headers is not r.headers
    assert r.body == b"\x00\xff" and type(r.body) is bytes
    assert repr(r) == "ClientRequest(method=Patch, url= http://h/p?q#f )"
    assert str(r) == repr(r)


def test_request_keywords_and_defaults():
    r = ClientRequest(url="not a url", method=ClientMethod.Get)
    assert r.headers == {} and r.body is None
    assert repr(r) == "ClientRequest(method=Get, url=not a url)"
    r = ClientRequest(ClientMethod.Put, "http://h/", None, None)
    assert r.headers == {} and r.body is None


@pytest.mark.parametrize("body,expected", [
    (b"abc", b"abc"),
    (bytearray(b"abc"), b"abc"),
    ([97, 98, 99], b"abc"),
    ((97, 98, 99), b"abc"),
    (memoryview(b"abc"), b"abc"),
    (range(97, 100), b"abc"),
    ([0, 255, True, Indexy()], b"\x00\xff\x01\x03"),
    (b"", b""),
    ([], b""),
])
def test_request_bodies(body, expected):
    r = ClientRequest(ClientMethod.Post, "http://h/", body=body)
    assert r.body == expected


class DictSub(dict):
    pass


def test_request_copies_its_inputs():
    headers = DictSub({"a": "1"})
    body = bytearray(b"xy")
    r = ClientRequest(ClientMethod.Post, "http://h/", headers, body)
    headers["b"] = "2"
    body[0] = 0
    got = r.headers
    got["c"] = "3"
    assert r.headers == {"a": "1"}
    assert r.body == b"xy"


@pytest.mark.parametrize("args,kwargs,exc,name", [
    (("GET", "http://h/"), {}, TypeError, "method"),
    ((0, "http://h/"), {}, TypeError, "method"),
    ((native.Method("GET"), "http://h/"), {}, TypeError, "method"),
    ((ClientMethod.Get, b"http://h/"), {}, TypeError, "url"),
    ((ClientMethod.Get, None), {}, TypeError, "url"),
    ((ClientMethod.Get, "http://h/", [("a", "b")]), {}, TypeError, "headers"),
    ((ClientMethod.Get, "http://h/", {"a": 1}), {}, TypeError, "headers"),
    ((ClientMethod.Get, "http://h/", {1: "a"}), {}, TypeError, "headers"),
    ((ClientMethod.Get, "http://h/", {"a": b"b"}), {}, TypeError, "headers"),
    ((ClientMethod.Post, "http://h/"), {"body": "text"}, TypeError, "body"),
    ((ClientMethod.Post, "http://h/"), {"body": 5}, TypeError, "body"),
    ((ClientMethod.Post, "http://h/"), {"body": {1: 2}}, TypeError, "body"),
    ((ClientMethod.Post, "http://h/"), {"body": [97, "b"]}, TypeError, "body"),
    ((ClientMethod.Post, "http://h/"), {"body": [1.0]}, TypeError, "body"),
    ((ClientMethod.Post, "http://h/"), {"body": [256]}, OverflowError, "body"),
    ((ClientMethod.Post, "http://h/"), {"body": [-1]}, OverflowError, "body"),
    ((ClientMethod.Post, "http://h/"), {"body": [2**70]}, OverflowError, "body"),
    # the order of conversion: method, url, headers, body
    ((0, 0, 0, "x"), {}, TypeError, "method"),
    ((ClientMethod.Get, 0, 0, "x"), {}, TypeError, "url"),
    ((ClientMethod.Get, "u", 0, "x"), {}, TypeError, "headers"),
    # binding
    ((ClientMethod.Get,), {}, TypeError, "url"),
    ((ClientMethod.Get, "u", None, None, None), {}, TypeError, None),
    ((ClientMethod.Get, "u"), {"method": ClientMethod.Get}, TypeError, "method"),
    ((ClientMethod.Get, "u"), {"data": b""}, TypeError, "data"),
])
def test_request_refusals(args, kwargs, exc, name):
    with pytest.raises(exc) as info:
        ClientRequest(*args, **kwargs)
    if name is not None:
        assert f"'{name}'" in str(info.value)


def test_request_url_with_lone_surrogate_is_refused():
    with pytest.raises(UnicodeEncodeError):
        ClientRequest(ClientMethod.Get, "http://h/\ud800")


# --- ClientError family ------------------------------------------------------------

# (attribute, constructor args, constructor kwargs, getters, message text)
VARIANTS = [
    ("InvalidUrl", ("empty URL",), {}, {"reason": "empty URL"}, "invalid URL: empty URL"),
    ("UnsupportedScheme", (), {"scheme": "ftp"}, {"scheme": "ftp"}, "unsupported scheme: ftp"),
    ("MissingHost", (), {}, {}, "missing host in URL"),
    ("InvalidHeader", ("bad",), {}, {"reason": "bad"}, "invalid header: bad"),
    ("BodyTooLarge", (10, 20), {}, {"limit": 10, "actual": 20},
     "request body too large: 20 bytes (limit: 10)"),
    ("Timeout", ("slow",), {}, {"reason": "slow"}, "timeout: slow"),
    ("DnsError", ("nx",), {}, {"reason": "nx"}, "DNS error: nx"),
    ("ConnectError", ("refused",), {}, {"reason": "refused"}, "connection error: refused"),
    ("TlsError", ("no",), {}, {"reason": "no"}, "TLS error: no"),
    ("ProtocolError", ("p",), {}, {"reason": "p"}, "protocol error: p"),
    ("ResponseBodyTooLarge", (), {"limit": 5}, {"limit": 5}, "response body too large: limit=5"),
    ("Io", ("x",), {}, {"reason": "x"}, "I/O error: x"),
]


def test_error_base_class():
    assert ClientError.__module__ == "builtins"
    assert ClientError.__doc__ == ""
    assert ClientError.__bases__ == (object,)
    assert not issubclass(ClientError, BaseException)
    # It may be subclassed; the module's only subclasses are the twelve variants.
    type("Mine", (ClientError,), {})
    members = [k for k in vars(ClientError) if not k.startswith("_")]
    assert members == [v[0] for v in VARIANTS]


@pytest.mark.parametrize("attr,args,kwargs,getters,message", VARIANTS)
def test_error_variants(attr, args, kwargs, getters, message):
    cls = getattr(ClientError, attr)
    assert cls is getattr(ClientError, attr)
    assert cls.__name__ == f"PyClientError_{attr}"
    assert cls.__bases__ == (ClientError,)
    assert cls.__doc__ == ""
    assert not issubclass(cls, BaseException)
    assert cls.__match_args__ == tuple(getters)
    assert cls.__text_signature__ == "(" + ", ".join(getters) + ")"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    e = cls(*args, **kwargs)
    assert isinstance(e, ClientError)
    for name, value in getters.items():
        assert getattr(e, name) == value
        with pytest.raises(AttributeError):
            setattr(e, name, value)
    assert repr(e) == f"ClientError({message})"
    assert str(e) == repr(e)
    assert not hasattr(e, "__dict__")
    assert e != cls(*args, **kwargs)
    with pytest.raises(TypeError):
        raise e


@pytest.mark.parametrize("attr,args,kwargs,getters,message", VARIANTS)
def test_error_variants_by_keyword_and_position(attr, args, kwargs, getters, message):
    cls = getattr(ClientError, attr)
    by_position = cls(*getters.values())
    by_keyword = cls(**getters)
    assert repr(by_position) == repr(by_keyword) == f"ClientError({message})"


@pytest.mark.parametrize("make,exc,name", [
    (lambda: ClientError.InvalidUrl(), TypeError, "reason"),
    (lambda: ClientError.InvalidUrl(1), TypeError, "reason"),
    (lambda: ClientError.UnsupportedScheme(reason="x"), TypeError, "scheme"),
    (lambda: ClientError.Io(b"x"), TypeError, "reason"),
    (lambda: ClientError.MissingHost(1), TypeError, None),
    (lambda: ClientError.BodyTooLarge(10), TypeError, "actual"),
    (lambda: ClientError.BodyTooLarge("a", "b"), TypeError, "limit"),
    (lambda: ClientError.BodyTooLarge(1, "b"), TypeError, "actual"),
    (lambda: ClientError.BodyTooLarge(-1, 0), OverflowError, None),
    (lambda: ClientError.BodyTooLarge(0, 2**64), OverflowError, None),
    (lambda: ClientError.ResponseBodyTooLarge(limit=1.5), TypeError, "limit"),
    (lambda: ClientError.Timeout("a", "b"), TypeError, None),
])
def test_error_variant_refusals(make, exc, name):
    with pytest.raises(exc) as info:
        make()
    if name is not None:
        assert f"'{name}'" in str(info.value)


def test_error_extreme_counts():
    e = ClientError.BodyTooLarge(2**64 - 1, 0)
    assert e.limit == 2**64 - 1 and e.actual == 0
    assert repr(e) == "ClientError(request body too large: 0 bytes (limit: 18446744073709551615))"


def test_missing_host_is_an_empty_sequence():
    e = ClientError.MissingHost()
    assert len(e) == 0
    assert not e
    assert list(e) == []
    for idx in (0, 1, 2**64 - 1):
        with pytest.raises(IndexError) as info:
            e[idx]
        assert info.value.args == ("tuple index out of range",)
    with pytest.raises(OverflowError):
        e[-1]
    with pytest.raises(OverflowError):
        e[2**64]
    with pytest.raises(TypeError) as info:
        e["0"]
    assert "'idx'" in str(info.value)


def test_other_variants_are_no_sequences():
    e = ClientError.Timeout("x")
    assert e
    with pytest.raises(TypeError):
        len(e)
    with pytest.raises(TypeError):
        e[0]
    with pytest.raises(TypeError):
        iter(e)


def test_getter_of_another_variant_refuses():
    with pytest.raises(TypeError):
        ClientError.InvalidUrl.reason.__get__(ClientError.Timeout("x"))
    with pytest.raises(TypeError):
        ClientError.BodyTooLarge.limit.__get__(ClientError.ResponseBodyTooLarge(1))


def test_match_statement():
    def describe(e):
        match e:
            case ClientError.Timeout(reason):
                return f"timeout {reason}"
            case ClientError.BodyTooLarge(limit, actual):
                return f"body {limit} {actual}"
            case ClientError.MissingHost():
                return "host"
            case ClientError():
                return "other"

    assert describe(ClientError.Timeout("slow")) == "timeout slow"
    assert describe(ClientError.BodyTooLarge(1, 2)) == "body 1 2"
    assert describe(ClientError.MissingHost()) == "host"
    assert describe(ClientError.Io("x")) == "other"


# --- HttpClient before any connection ----------------------------------------------

def test_http_client_shape():
    assert repr(HttpClient()) == "HttpClient()"
    assert repr(HttpClient(ClientConfig(1, 2, None, False))) == "HttpClient()"
    for name in ("get", "head", "delete"):
        assert getattr(HttpClient, name).__text_signature__ == "($self, url)"
        assert getattr(HttpClient, name).__doc__ is None
    for name in ("post", "put", "patch"):
        assert getattr(HttpClient, name).__text_signature__ == "($self, url, body)"
    assert HttpClient.send.__text_signature__ == "($self, request)"
    public = sorted(k for k in dir(HttpClient) if not k.startswith("_"))
    assert public == ["delete", "get", "head", "patch", "post", "put", "send"]


def test_http_client_constructor():
    HttpClient(None)
    HttpClient(config=None)
    HttpClient(ClientConfig())
    HttpClient(config=ClientConfig())
    for bad in ("config", 1, {}):
        with pytest.raises(TypeError) as info:
            HttpClient(bad)
        assert "'config'" in str(info.value)
    with pytest.raises(TypeError):
        HttpClient(None, None)


def raised_text(call):
    with pytest.raises(native.CorvaneError) as info:
        call()
    e = info.value
    assert type(e) is native.CorvaneError
    assert not isinstance(e, ClientError)
    assert len(e.args) == 1 and type(e.args[0]) is str
    assert str(e) == e.args[0]
    return e.args[0]


TLS = "TLS error: TLS support not enabled; enable the client-tls feature"


@pytest.mark.parametrize("url,text", [
    ("", "invalid URL: empty URL"),
    (" \t\r\n", "invalid URL: empty URL"),
    ("http:/h", "invalid URL: missing scheme (expected http:// or https://)"),
    ("ftp://h/", "unsupported scheme: ftp"),
    ("HTTP://h/", "unsupported scheme: HTTP"),
    ("://h/", "unsupported scheme: "),
    ("http://h/a b", "invalid URL: URL contains spaces"),
    ("http://h/\x01", "invalid URL: URL contains control characters"),
    ("http://u@h/", "invalid URL: userinfo (user:pass@) not supported"),
    ("http://", "missing host in URL"),
    ("http://:80/", "missing host in URL"),
    ("http://h:65536/", "invalid URL: invalid port number"),
    ("http://a_b/", "invalid URL: invalid characters in host: a_b"),
    ("http://[::1/", "invalid URL: unclosed bracket in IPv6 literal"),
    ("http://::1/", "invalid URL: IPv6 literals must be enclosed in brackets"),
    # https is refused before any name lookup, even for a host that cannot resolve
    ("https://no-such-host.invalid/", TLS),
    ("https://127.0.0.1:1/", TLS),
])
def test_url_refusals(url, text):
    client = HttpClient()
    assert raised_text(lambda: client.get(url)) == text
    assert raised_text(lambda: client.post(url, b"x")) == text
    assert raised_text(lambda: client.send(ClientRequest(ClientMethod.Delete, url))) == text


@pytest.mark.parametrize("call,name", [
    (lambda c: c.get(b"http://h/"), "url"),
    (lambda c: c.get(), "url"),
    (lambda c: c.head(url=1), "url"),
    (lambda c: c.post("http://h/"), "body"),
    (lambda c: c.put("http://h/", "text"), "body"),
    # the body is converted before the URL is looked at
    (lambda c: c.patch("", "text"), "body"),
    (lambda c: c.post("", [300]), "body"),
    (lambda c: c.send("http://h/"), "request"),
    (lambda c: c.send(request=None), "request"),
    (lambda c: c.get("http://h/", "x"), None),
    (lambda c: c.get(uri="http://h/"), None),
])
def test_argument_refusals(call, name):
    with pytest.raises((TypeError, OverflowError)) as info:
        call(HttpClient())
    if name is not None:
        assert f"'{name}'" in str(info.value)


@pytest.mark.parametrize("req,text", [
    (ClientRequest(ClientMethod.Get, "http://h/", body=b""),
     "protocol error: GET and HEAD requests must not have a body"),
    (ClientRequest(ClientMethod.Head, "http://h/", body=[]),
     "protocol error: GET and HEAD requests must not have a body"),
    (ClientRequest(ClientMethod.Get, "http://h/", {"Content Type": "x"}),
     "invalid header: invalid character in header name: 0x20"),
    (ClientRequest(ClientMethod.Get, "http://h/", {"X:Y": "x"}),
     "invalid header: invalid character in header name: 0x3a"),
    (ClientRequest(ClientMethod.Get, "http://h/", {"\u00e9": "x"}),
     "invalid header: invalid character in header name: 0xc3"),
    (ClientRequest(ClientMethod.Get, "http://h/", {"": "x"}),
     "invalid header: header name is empty"),
    (ClientRequest(ClientMethod.Get, "http://h/", {"a": "x\r\ny"}),
     "invalid header: header value contains CR or LF"),
    (ClientRequest(ClientMethod.Get, "http://h/", {"a": "\r\0"}),
     "invalid header: header value contains null byte"),
    # the URL is checked before the headers
    (ClientRequest(ClientMethod.Get, "not a url", {"Content Type": "x"}),
     "invalid URL: missing scheme (expected http:// or https://)"),
    # and the headers before the method-and-body check
    (ClientRequest(ClientMethod.Get, "http://h/", {"a b": "x"}, b""),
     "invalid header: invalid character in header name: 0x20"),
])
def test_send_refusals(req, text):
    assert raised_text(lambda: HttpClient().send(req)) == text
    # the request is unchanged and gives the same answer again
    assert raised_text(lambda: HttpClient().send(req)) == text
