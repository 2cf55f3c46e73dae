"""The plain server-API objects: Response, ServerBodySource, ServerRequestError,
StaticPolicyWrapper, ServerSecureRoot, and the class shapes of Request, RequestBody and
BodyChunkIterator (which only a running server makes; see test_request_body_objects)."""

import os
import pathlib
import re
import threading

import pytest

from corvane import _native as native

PLAIN = "text/plain; charset=utf-8"
TEN = b"0123456789"


# --- class shapes --------------------------------------------------------------------

NO_CONSTRUCTOR = ["Request", "Response", "RequestBody", "BodyChunkIterator",
                  "ServerBodySource", "ServerRequestError"]


@pytest.mark.parametrize("name", NO_CONSTRUCTOR)
def test_classes_without_constructor(name):
    cls = getattr(native, name)
    with pytest.raises(TypeError) as info:
        cls()
    assert info.value.args == (f"No constructor defined for {name}",)


ALL_CLASSES = NO_CONSTRUCTOR + ["StaticResponder", "StaticPolicyWrapper", "ServerSecureRoot"]


@pytest.mark.parametrize("name", ALL_CLASSES)
def test_class_identity(name):
    cls = getattr(native, name)
    assert cls.__module__ == "builtins"
    assert cls.__name__ == name
    assert cls.__doc__ == ""


@pytest.mark.parametrize("name", [n for n in ALL_CLASSES if n != "ServerRequestError"])
def test_classes_are_final(name):
    with pytest.raises(TypeError):
        type("Sub", (getattr(native, name),), {})


@pytest.mark.parametrize("name, signature", [
    ("StaticResponder", "(root)"),
    ("StaticPolicyWrapper",
     "(directory_listing=False, follow_symlinks=False, allow_dotfiles=False)"),
    ("ServerSecureRoot", "(path, policy=None)"),
])
def test_class_text_signatures(name, signature):
    assert getattr(native, name).__text_signature__ == signature


@pytest.mark.parametrize("owner, method, signature", [
    ("Response", "text", "(status, text, headers=None)"),
    ("Response", "bytes", "(status, data, headers=None)"),
    ("Response", "empty", "(status)"),
    ("Response", "body_source", "(status, body, headers)"),
    ("ServerBodySource", "read_all", "($self)"),
    ("ServerBodySource", "read_range", "($self, start, end_inclusive)"),
    ("ServerBodySource", "to_response", "($self, status=200)"),
    ("RequestBody", "read", "($self)"),
    ("RequestBody", "iter_chunks", "($self, chunk_size=None)"),
    ("StaticResponder", "respond",
     "($self, method, target, headers=None, has_body=False, remote_addr=None, "
     "http_version=None)"),
])
def test_method_text_signatures(owner, method, signature):
    assert getattr(getattr(native, owner), method).__text_signature__ == signature


# --- Response ------------------------------------------------------------------------

@pytest.mark.parametrize("headers, expected", [
    (None, {"content-type": PLAIN}),
    ({}, {"content-type": PLAIN}),
    ({"content-type": "text/html"}, {"content-type": "text/html"}),
    # A key with capitals is another key: both stay.
    ({"Content-Type": "text/html"}, {"Content-Type": "text/html", "content-type": PLAIN}),
    ({"x-a": "1"}, {"x-a": "1", "content-type": PLAIN}),
])
def test_text_response_headers(headers, expected):
    r = native.Response.text(200, "ok", headers)
    assert r.status == 200
    assert r.headers == expected
    assert r.body.read_all() == b"ok"


def test_text_body_is_utf8():
    r = native.Response.text(200, "h\u00e9 \u2603")
    assert r.body.read_all() == "h\u00e9 \u2603".encode()
    assert r.body.kind == "bytes"


@pytest.mark.parametrize("data, expected", [
    (b"", b""),
    (b"\x00\xffabc", b"\x00\xffabc"),
    (bytearray(b"xy"), b"xy"),
    ([0, 1, 255], b"\x00\x01\xff"),
    ((65, 66), b"AB"),
])
def test_bytes_response_data(data, expected):
    r = native.Response.bytes(201, data)
    assert r.status == 201
    assert r.headers == {}
    body = r.body
    assert (body.kind, body.length) == ("bytes", len(expected))
    assert body.read_all() == expected


def test_bytes_response_keeps_headers_unchanged():
    r = native.Response.bytes(200, b"x", {"Content-Type": "application/x"})
    assert r.headers == {"Content-Type": "application/x"}


def test_empty_response():
    r = native.Response.empty(204)
    assert (r.status, r.headers) == (204, {})
    body = r.body
    assert body is not None
    assert (body.kind, body.length, body.range) == ("empty", 0, None)
    assert repr(r) == "<Response 204>"


@pytest.mark.parametrize("status", [0, 42, 99, 1000, 65535])
def test_any_u16_status_is_stored(status):
    assert native.Response.empty(status).status == status
    assert native.Response.text(status, "x").status == status


@pytest.mark.parametrize("call, exc", [
    (lambda: native.Response.empty(70000), OverflowError),
    (lambda: native.Response.empty(-1), OverflowError),
    (lambda: native.Response.empty("200"), TypeError),
    (lambda: native.Response.empty(200.0), TypeError),
    (lambda: native.Response.text(200, b"bytes"), TypeError),
    (lambda: native.Response.text(200, "x", {"a": 1}), TypeError),
    (lambda: native.Response.text(200, "x", {1: "a"}), TypeError),
    (lambda: native.Response.text(200, "x", [("a", "b")]), TypeError),
    (lambda: native.Response.bytes(200, "text"), TypeError),
    (lambda: native.Response.bytes(200, 5), TypeError),
    (lambda: native.Response.bytes(200, [256]), OverflowError),
    (lambda: native.Response.bytes(200, ["a"]), TypeError),
    (lambda: native.Response.body_source(200, b"x", None), TypeError),
    (lambda: native.Response.text(200), TypeError),
])
def test_response_argument_errors(call, exc):
    with pytest.raises(exc):
        call()


def test_argument_errors_name_the_argument():
    with pytest.raises(TypeError, match="'headers'"):
        native.Response.text(200, "x", {"a": 1})
    with pytest.raises(TypeError, match="'data'"):
        native.Response.bytes(200, "text")
    with pytest.raises(TypeError, match="'status'"):
        native.Response.empty("200")
    with pytest.raises(TypeError, match="'body'"):
        native.Response.body_source(200, None, None)


def test_status_is_converted_first():
    # The status fails before the bad text is looked at.
    with pytest.raises(OverflowError):
        native.Response.text(70000, 5)


def test_static_methods_take_keywords():
    r = native.Response.text(status=201, text="hi", headers={"x": "y"})
    assert (r.status, r.headers["x"]) == (201, "y")
    assert native.Response.bytes(data=b"a", status=200).body.read_all() == b"a"
    assert native.Response.empty(status=204).status == 204


def test_headers_and_body_are_fresh_on_every_access():
    r = native.Response.text(200, "ok")
    h = r.headers
    h["x"] = "changed"
    assert r.headers == {"content-type": PLAIN}
    a, b = r.body, r.body
    assert a is not b
    assert a.read_all() == b"ok"
    assert a.kind == "consumed"
    assert b.read_all() == b"ok"
    assert r.body.kind == "bytes"


def test_response_is_read_only():
    r = native.Response.empty(200)
    for attr in ("status", "headers", "body"):
        with pytest.raises(AttributeError):
            setattr(r, attr, None)


def test_body_source_moves_the_source():
    src = native.Response.bytes(200, b"abc").body
    r = native.Response.body_source(202, src, {"x-k": "v"})
    assert (r.status, r.headers) == (202, {"x-k": "v"})
    assert r.body.read_all() == b"abc"
    assert src.kind == "consumed"
    with pytest.raises(ValueError) as info:
        native.Response.body_source(200, src, None)
    assert info.value.args == ("BodySource already consumed",)
    # The first Response is unaffected.
    assert r.body.read_all() == b"abc"


def test_body_source_requires_headers_and_converts_before_taking():
    src = native.Response.bytes(200, b"abc").body
    with pytest.raises(TypeError):
        native.Response.body_source(200, src)
    with pytest.raises(TypeError):
        native.Response.body_source(200, src, {"a": 1})
    with pytest.raises(OverflowError):
        native.Response.body_source(70000, src, None)
    assert src.kind == "bytes"


# --- ServerBodySource over files -----------------------------------------------------

@pytest.fixture
def root(tmp_path):
    (tmp_path / "ten.bin").write_bytes(TEN)
    return tmp_path


@pytest.fixture
def responder(root):
    return native.StaticResponder(native.ServerSecureRoot(str(root)))


def file_full(responder):
    r = responder.respond("GET", "/ten.bin")
    assert r.status == 200
    return r


def file_range(responder, first, last):
    r = responder.respond("GET", "/ten.bin", {"range": f"bytes={first}-{last}"})
    assert r.status == 206
    return r


def test_whole_file_source_take_once(responder):
    src = file_full(responder).body
    assert (src.kind, src.length, src.range) == ("file_full", 10, None)
    assert repr(src) == "<BodySource FileFull>"
    assert src.read_all() == TEN
    assert (src.kind, src.length, src.range) == ("consumed", None, None)
    assert repr(src) == "<BodySource consumed>"
    for again in (src.read_all, lambda: src.read_range(0, 0), src.to_response):
        with pytest.raises(ValueError) as info:
            again()
        assert info.value.args == ("BodySource already consumed",)


def test_copies_of_a_file_body_read_the_whole_file_each(responder):
    r = file_full(responder)
    first, second = r.body, r.body
    assert first.read_all() == TEN
    assert second.kind == "file_full"
    assert second.read_all() == TEN
    assert r.body.read_range(3, 4) == b"34"
    assert r.body.read_all() == TEN


def test_copies_read_from_several_threads_do_not_disturb_each_other(root, responder):
    # All copies share one descriptor and its position: each read positions the file
    # and reads, which must not interleave with a read of another copy.
    data = bytes(range(256)) * 4096
    (root / "big.bin").write_bytes(data)
    r = responder.respond("GET", "/big.bin")
    bad = []

    def whole():
        for _ in range(200):
            if r.body.read_all() != data:
                bad.append("read_all")

    def part():
        for _ in range(3000):
            try:
                if r.body.read_range(500001, 500003) != data[500001:500004]:
                    bad.append("read_range")
            except OSError as e:
                bad.append(str(e))

    threads = [threading.Thread(target=f) for f in (whole, part, whole)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert bad == []


@pytest.mark.parametrize("start, end, expected", [
    (2, 4, b"234"),
    (0, 9, TEN),
    (9, 9, b"9"),
    (4, 2, b""),
])
def test_whole_file_read_range(responder, start, end, expected):
    assert file_full(responder).body.read_range(start, end) == expected


@pytest.mark.parametrize("start, end, message", [
    (10, 12, "read start exceeds file length"),
    (2, 10, "read end exceeds file length"),
])
def test_whole_file_read_range_errors_consume(responder, start, end, message):
    src = file_full(responder).body
    with pytest.raises(OSError) as info:
        src.read_range(start, end)
    assert info.value.args == (message,)
    with pytest.raises(ValueError, match="BodySource already consumed"):
        src.read_all()


def test_range_source(responder):
    r = file_range(responder, 2, 5)
    src = r.body
    assert (src.kind, src.length, src.range) == ("file_range", 4, (2, 5))
    assert repr(src) == "<BodySource FileRange>"
    assert src.read_range(0, 3) == b"2345"
    assert r.body.read_all() == b"2345"
    with pytest.raises(OSError) as info:
        r.body.read_range(0, 4)
    assert info.value.args == ("sub-range exceeds body range",)


@pytest.mark.parametrize("start, end, expected", [
    (3, 100, b"de"),
    (7, 9, b""),
    (0, 0, b"a"),
    (3, 1, b""),
])
def test_bytes_read_range(start, end, expected):
    assert native.Response.bytes(200, b"abcde").body.read_range(start, end) == expected


def test_bytes_read_range_end_too_large():
    with pytest.raises(OSError) as info:
        native.Response.bytes(200, b"abcde").body.read_range(0, 2**64 - 1)
    assert info.value.args == ("end offset too large",)


@pytest.mark.parametrize("args, exc", [
    ((-1, 3), OverflowError),
    ((0, 2**64), OverflowError),
    (("0", 3), TypeError),
    ((0,), TypeError),
])
def test_read_range_argument_errors_leave_a_memory_source(args, exc):
    src = native.Response.bytes(200, b"abc").body
    with pytest.raises(exc):
        src.read_range(*args)
    assert src.read_all() == b"abc"


def test_to_response(responder):
    src = file_full(responder).body
    r = src.to_response(42)
    assert (r.status, r.headers) == (42, {})
    assert src.kind == "consumed"
    assert r.body.kind == "file_full"
    assert r.body.read_all() == TEN
    assert native.Response.empty(200).body.to_response().status == 200


@pytest.mark.parametrize("status, exc", [(70000, OverflowError), (-1, OverflowError),
                                         ("200", TypeError)])
def test_to_response_argument_errors_leave_the_source(status, exc):
    src = native.Response.bytes(200, b"abc").body
    with pytest.raises(exc):
        src.to_response(status)
    assert src.kind == "bytes"


def test_read_all_of_a_truncated_range_fails_and_consumes(root, responder):
    r = file_range(responder, 2, 8)
    (root / "ten.bin").write_bytes(b"01")  # shorter than the planned range
    src = r.body
    with pytest.raises(OSError):
        src.read_all()
    assert src.kind == "consumed"


def test_response_keeps_its_file_open_after_the_name_is_gone(root, responder):
    r = file_full(responder)
    os.unlink(root / "ten.bin")
    assert r.body.read_all() == TEN


# --- ServerRequestError --------------------------------------------------------------

E = native.ServerRequestError

VARIANTS = [
    # attr, field, match args
    ("MethodNotAllowed", "allowed", ("allowed",)),
    ("TargetInvalid", "reason", ("reason",)),
    ("PathRejected", "reason", ("reason",)),
    ("BodyNotAllowed", None, ()),
]


@pytest.mark.parametrize("attr, field, match_args", VARIANTS)
def test_variant_classes(attr, field, match_args):
    cls = getattr(E, attr)
    assert issubclass(cls, E)
    assert cls.__name__ == f"ServerRequestError_{attr}"
    assert cls.__match_args__ == match_args
    assert cls.__text_signature__ == (f"({field})" if field else "()")
    assert cls.__doc__ == ""
    obj = cls("GET, HEAD") if field else cls()
    assert isinstance(obj, E)
    if field:
        assert getattr(obj, field) == "GET, HEAD"
        with pytest.raises(AttributeError):
            setattr(obj, field, "x")
        assert getattr(cls(**{field: "kw"}), field) == "kw"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_base_class_shape():
    assert E.__text_signature__ is None
    assert E.__doc__ == ""
    assert issubclass(type("Sub", (E,), {}), E)
    # The variant classes are reached only through the base class.
    assert not [n for n in vars(native) if n.startswith("ServerRequestError_")]


@pytest.mark.parametrize("value, expected", [
    (E.MethodNotAllowed("GET, HEAD"), ("method", "GET, HEAD")),
    (E.TargetInvalid("x"), ("target", "x")),
    (E.PathRejected("y"), ("path", "y")),
    (E.BodyNotAllowed(), ("body", None)),
])
def test_match_statement(value, expected):
    match value:
        case E.MethodNotAllowed(allowed):
            got = ("method", allowed)
        case E.TargetInvalid(reason):
            got = ("target", reason)
        case E.PathRejected(reason):
            got = ("path", reason)
        case E.BodyNotAllowed():
            got = ("body", None)
        case _:
            got = None
    assert got == expected


def test_body_not_allowed_is_an_empty_tuple():
    b = E.BodyNotAllowed()
    assert len(b) == 0
    for index in (0, 5):
        with pytest.raises(IndexError) as info:
            b[index]
        assert info.value.args == ("tuple index out of range",)
    with pytest.raises(OverflowError):
        b[-1]
    with pytest.raises(TypeError):
        b["a"]


@pytest.mark.parametrize("call", [
    lambda: E(),
    lambda: E.TargetInvalid(),
    lambda: E.TargetInvalid(5),
    lambda: E.PathRejected(b"x"),
    lambda: E.MethodNotAllowed(None),
    lambda: E.BodyNotAllowed("x"),
    lambda: E.TargetInvalid("a", "b"),
])
def test_variant_constructor_errors(call):
    with pytest.raises(TypeError):
        call()


def test_variants_use_default_identity():
    a, b = E.TargetInvalid("x"), E.TargetInvalid("x")
    assert a != b
    assert a == a
    assert hash(a) != hash(b)
    assert re.match(r"<builtins\.ServerRequestError_TargetInvalid object at ", repr(a))


# --- StaticPolicyWrapper -------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, expected", [
    ((), {}, (False, False, False)),
    ((True,), {}, (True, False, False)),
    ((False, True), {}, (False, True, False)),
    ((), {"allow_dotfiles": True}, (False, False, True)),
    ((True, True, True), {}, (True, True, True)),
])
def test_static_policy_wrapper_flags(args, kwargs, expected):
    p = native.StaticPolicyWrapper(*args, **kwargs)
    assert (p.directory_listing, p.follow_symlinks, p.allow_dotfiles) == expected


@pytest.mark.parametrize("kwargs", [{"allow_dotfiles": 1}, {"directory_listing": None},
                                    {"follow_symlinks": "yes"}, {"other": True}])
def test_static_policy_wrapper_refuses_non_bools(kwargs):
    with pytest.raises(TypeError):
        native.StaticPolicyWrapper(**kwargs)


def test_static_policy_wrapper_is_immutable_with_default_identity():
    p = native.StaticPolicyWrapper(True)
    with pytest.raises(AttributeError):
        p.directory_listing = False
    assert p != native.StaticPolicyWrapper(True)


def test_the_two_policy_classes_are_not_interchangeable(tmp_path):
    # They share their flags and constructor, not their type.
    with pytest.raises(TypeError) as info:
        native.ServerSecureRoot(str(tmp_path), native.StaticPolicy(True))
    assert str(info.value) == (
        "ServerSecureRoot() argument 'policy' must be StaticPolicyWrapper, not StaticPolicy")
    with pytest.raises(TypeError) as info:
        native.SecureRoot(str(tmp_path), native.StaticPolicyWrapper(True))
    assert str(info.value) == (
        "SecureRoot() argument 'policy' must be StaticPolicy, not StaticPolicyWrapper")
    with pytest.raises(TypeError) as info:
        native.StaticPolicyWrapper(follow_symlinks=1)
    assert str(info.value) == (
        "StaticPolicyWrapper() argument 'follow_symlinks' must be bool, not int")
    assert re.match(r"<builtins\.StaticPolicyWrapper object at ",
                    repr(native.StaticPolicyWrapper()))


# --- ServerSecureRoot ----------------------------------------------------------------

def test_secure_root_path_is_canonical(tmp_path, monkeypatch):
    (tmp_path / "d").mkdir()
    os.symlink(tmp_path / "d", tmp_path / "link")
    canonical = os.path.realpath(tmp_path / "d")
    assert native.ServerSecureRoot(str(tmp_path / "link")).root_path == canonical
    monkeypatch.chdir(tmp_path)
    assert native.ServerSecureRoot("d").root_path == canonical
    assert native.ServerSecureRoot("d", native.StaticPolicyWrapper(True)).root_path == canonical
    assert native.ServerSecureRoot("d", policy=None).root_path == canonical


def test_secure_root_failures(tmp_path):
    (tmp_path / "file").write_bytes(b"x")
    with pytest.raises(ValueError) as info:
        native.ServerSecureRoot(str(tmp_path / "file"))
    assert info.value.args == ("failed to create secure root: root path is not a directory",)
    with pytest.raises(ValueError) as info:
        native.ServerSecureRoot(str(tmp_path / "missing"))
    (message,) = info.value.args
    assert message.startswith("failed to create secure root: ")
    assert os.strerror(2) in message


@pytest.mark.parametrize("args, match", [
    ((None,), "'path'"),
    ((b"/tmp",), "'path'"),
    ((pathlib.Path("/tmp"),), "'path'"),
    (("/tmp", native.StaticPolicy()), "StaticPolicyWrapper"),
    (("/tmp", "policy"), "'policy'"),
])
def test_secure_root_argument_errors(args, match):
    with pytest.raises(TypeError, match=match):
        native.ServerSecureRoot(*args)


@pytest.mark.parametrize("args, exc, message", [
    ((-1, 2), OverflowError, None),
    ((0, 2**64), OverflowError, None),
    (("0", 1), TypeError, "read_range() argument 'start' must be int, not str"),
    ((0,), TypeError, "read_range() missing required argument 'end_inclusive' (pos 2)"),
    ((0, 1, 2), TypeError, "read_range() takes at most 2 arguments (3 given)"),
])
def test_read_range_argument_errors_leave_the_source(responder, args, exc, message):
    src = file_full(responder).body
    with pytest.raises(exc) as info:
        src.read_range(*args)
    if message is not None:
        assert str(info.value) == message
    # A refused call takes nothing: the body is still there to read.
    assert src.kind == "file_full"
    assert src.read_all() == TEN
