"""Method and HttpVersion: construction, predicates, reprs, equality and hashing, and
the parse_method / parse_http_version functions."""

import sys

import pytest

import corvane._native as native

import child_process
from class_shape import assert_final_class


# --- class shape ------------------------------------------------------------------

@pytest.mark.parametrize("cls,statics", [
    (native.Method, ["get", "head", "post", "put", "delete", "patch"]),
    (native.HttpVersion, ["http10", "http11"]),
])
def test_class_shape(cls, statics):
    assert_final_class(cls, "(value)")
    for name in statics:
        assert getattr(cls, name).__text_signature__ == "()", name
    obj = getattr(cls, statics[0])()
    with pytest.raises(AttributeError):
        obj.extra = 1


# --- Method -----------------------------------------------------------------------

# (text, is_safe, is_idempotent, permits_static_resolution)
METHODS = [
    ("GET", True, True, True),
    ("HEAD", True, True, True),
    ("OPTIONS", True, True, False),
    ("TRACE", True, True, False),
    ("PUT", False, True, False),
    ("DELETE", False, True, False),
    ("POST", False, False, False),
    ("PATCH", False, False, False),
    ("CONNECT", False, False, False),
    # letter case is kept and significant
    ("get", False, False, False),
    ("Head", False, False, False),
    # every token punctuation character is allowed
    ("X-M_1.!#$%&'*+^`|~", False, False, False),
]


@pytest.mark.parametrize("text,safe,idempotent,static", METHODS)
def test_method_predicates(text, safe, idempotent, static):
    m = native.Method(text)
    assert m.as_str == text
    assert str(m) == text
    assert repr(m) == f'Method("{text}")'
    assert (m.is_safe, m.is_idempotent, m.permits_static_resolution) == (safe, idempotent, static)


@pytest.mark.parametrize("factory,text", [
    (native.Method.get, "GET"),
    (native.Method.head, "HEAD"),
    (native.Method.post, "POST"),
    (native.Method.put, "PUT"),
    (native.Method.delete, "DELETE"),
    (native.Method.patch, "PATCH"),
])
def test_method_constants(factory, text):
    m = factory()
    assert type(m) is native.Method
    assert m == native.Method(text)
    assert hash(m) == hash(native.Method(text))
    assert repr(m) == f'Method("{text}")'


@pytest.mark.parametrize("make", [native.Method, native.parse_method])
@pytest.mark.parametrize("text,message", [
    ("", "method must not be empty"),
    ("GET ", "method contains invalid characters"),
    ("G ET", "method contains invalid characters"),
    ("G\rET", "method contains invalid characters"),
    ("GET/1", "method contains invalid characters"),
    ("(GET)", "method contains invalid characters"),
    ('GE"T', "method contains invalid characters"),
    ("G@T", "method contains invalid characters"),
    ("GÉT", "method contains invalid characters"),
    ("GET\x00", "method contains invalid characters"),
])
def test_invalid_methods(make, text, message):
    with pytest.raises(native.MethodError) as info:
        make(text)
    assert info.value.args == (message, "invalid_method")


@pytest.mark.parametrize("call,message", [
    (lambda: native.Method(5), "'value' must be str, not int"),
    (lambda: native.Method(b"GET"), "'value' must be str, not bytes"),
    (lambda: native.Method(), "missing required argument 'value'"),
    (lambda: native.Method("GET", "x"), "takes at most 1 argument"),
    (lambda: native.parse_method(5), "'value' must be str, not int"),
    (lambda: native.parse_http_version(None), "'value' must be str, not None"),
    (lambda: native.HttpVersion(1.1), "'value' must be str, not float"),
    (lambda: native.Method.get(1), "takes no arguments"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_method_by_keyword():
    assert native.Method(value="PUT") == native.Method.put()
    m = native.parse_method(value="PUT")
    assert type(m) is native.Method and m.as_str == "PUT"


# --- HttpVersion ------------------------------------------------------------------

@pytest.mark.parametrize("text,factory,minor", [
    ("HTTP/1.0", native.HttpVersion.http10, 0),
    ("HTTP/1.1", native.HttpVersion.http11, 1),
])
def test_versions(text, factory, minor):
    for v in (native.HttpVersion(text), native.HttpVersion(value=text),
              native.parse_http_version(text), native.parse_http_version(value=text),
              factory()):
        assert type(v) is native.HttpVersion
        assert (v.major, v.minor) == (1, minor)
        assert str(v) == text
        assert repr(v) == f'HttpVersion("{text}")'
        assert v == factory()
        assert hash(v) == hash(factory())
    assert native.HttpVersion.http10() != native.HttpVersion.http11()


@pytest.mark.parametrize("make", [native.HttpVersion, native.parse_http_version])
@pytest.mark.parametrize("text", [
    "", "http/1.1", "HTTP/2", "HTTP/2.0", "HTTP/1.1 ", " HTTP/1.1", "HTTP/1.2", "HTTP/1",
    "HTTP/1.10", "HTTP/0.9",
])
def test_unsupported_versions(make, text):
    with pytest.raises(native.HttpVersionError) as info:
        make(text)
    assert info.value.args == ("unsupported HTTP version", "unsupported_version")
    assert str(info.value) == str(("unsupported HTTP version", "unsupported_version"))


# --- equality and hashing ---------------------------------------------------------

@pytest.mark.parametrize("a,b,equal", [
    (native.Method("GET"), native.Method.get(), True),
    (native.Method("GET"), native.Method("get"), False),
    (native.Method("GET"), native.Method("HEAD"), False),
    (native.Method("GET"), "GET", False),
    (native.Method("GET"), native.HttpVersion.http11(), False),
    (native.HttpVersion("HTTP/1.1"), native.HttpVersion.http11(), True),
    (native.HttpVersion("HTTP/1.1"), native.HttpVersion.http10(), False),
    (native.HttpVersion.http11(), "HTTP/1.1", False),
    (native.HttpVersion.http10(), 0, False),
])
def test_equality(a, b, equal):
    assert (a == b) is equal
    assert (b == a) is equal
    assert (a != b) is (not equal)
    assert (b != a) is (not equal)


@pytest.mark.parametrize("a,b", [
    (native.Method.get(), native.Method.head()),
    (native.HttpVersion.http10(), native.HttpVersion.http11()),
])
def test_no_ordering(a, b):
    for op in ("<", "<=", ">", ">="):
        with pytest.raises(TypeError):
            eval(f"a {op} b")


def test_objects_work_as_keys():
    table = {native.Method.get(): "g", native.HttpVersion.http11(): "v11"}
    assert table[native.Method("GET")] == "g"
    assert native.Method("get") not in table
    assert table[native.parse_http_version("HTTP/1.1")] == "v11"
    assert native.HttpVersion.http10() not in table
    assert len({native.Method("PUT"), native.Method.put(), native.parse_method("PUT")}) == 1


@pytest.mark.parametrize("obj,data", [
    (native.Method("GET"), b"GET\xff"),
    (native.Method("get"), b"get\xff"),
    (native.Method("X-Custom"), b"X-Custom\xff"),
    (native.HttpVersion.http10(), (0).to_bytes(8, "little")),
    (native.HttpVersion.http11(), (1).to_bytes(8, "little")),
])
def test_hash_is_the_interpreters_bytes_hash(obj, data):
    assert hash(obj) == hash(data)


def siphash13(data, k0=0, k1=0):
    """SipHash-1-3 of `data` under the key (k0, k1), as a signed hash value."""
    mask = (1 << 64) - 1

    def rotl(x, b):
        return ((x << b) | (x >> (64 - b))) & mask

    v = [k0 ^ 0x736F6D6570736575, k1 ^ 0x646F72616E646F6D,
         k0 ^ 0x6C7967656E657261, k1 ^ 0x7465646279746573]

    def sip_round():
        v[0] = (v[0] + v[1]) & mask; v[1] = rotl(v[1], 13) ^ v[0]; v[0] = rotl(v[0], 32)
        v[2] = (v[2] + v[3]) & mask; v[3] = rotl(v[3], 16) ^ v[2]
        v[0] = (v[0] + v[3]) & mask; v[3] = rotl(v[3], 21) ^ v[0]
        v[2] = (v[2] + v[1]) & mask; v[1] = rotl(v[1], 17) ^ v[2]; v[2] = rotl(v[2], 32)

    whole = len(data) - len(data) % 8
    blocks = [int.from_bytes(data[i:i + 8], "little") for i in range(0, whole, 8)]
    blocks.append(((len(data) & 0xFF) << 56) | int.from_bytes(data[whole:], "little"))
    for m in blocks:
        v[3] ^= m
        sip_round()
        v[0] ^= m
    v[2] ^= 0xFF
    for _ in range(3):
        sip_round()
    h = v[0] ^ v[1] ^ v[2] ^ v[3]
    h = h - (1 << 64) if h >= 1 << 63 else h
    return -2 if h == -1 else h


HASHES = """
import corvane._native as n
print(hash(n.Method.get()), hash(n.Method("x-long-method-name")),
      hash(n.HttpVersion.http10()), hash(n.HttpVersion.http11()))
"""


def hashes_with_seed(seed):
    result = child_process.run_python(HASHES, 60, cwd="/", PYTHONHASHSEED=str(seed))
    assert result.returncode == 0, result.stderr
    return [int(x) for x in result.stdout.split()]


def test_hash_is_keyed_by_the_interpreter():
    # The values follow the interpreter's per-process secret, so a peer choosing
    # methods cannot predict them.
    assert hashes_with_seed(1) != hashes_with_seed(2)
    assert hashes_with_seed(3) == hashes_with_seed(3)


@pytest.mark.skipif(sys.hash_info.algorithm != "siphash13", reason="bytes hash is not SipHash-1-3")
def test_hash_under_seed_zero_is_siphash13_with_zero_key():
    expected = [siphash13(b"GET\xff"), siphash13(b"x-long-method-name\xff"),
                siphash13((0).to_bytes(8, "little")), siphash13((1).to_bytes(8, "little"))]
    assert hashes_with_seed(0) == expected
