"""StaticResponder: one static-file answer from a pinned root, without a server."""

import email.utils
import os

import pytest

from corvane import _native as native

TEN = b"0123456789"
PLAIN = "text/plain; charset=utf-8"


@pytest.fixture
def root(tmp_path):
    (tmp_path / "ten.txt").write_bytes(TEN)
    (tmp_path / "dir").mkdir()
    (tmp_path / "dir" / "index.html").write_bytes(b"<p>index</p>")
    (tmp_path / ".secret").write_bytes(b"s")
    os.symlink("ten.txt", tmp_path / "link")
    os.mkfifo(tmp_path / "fifo")
    return tmp_path


def responder(root, **flags):
    policy = native.StaticPolicyWrapper(**flags) if flags else None
    return native.StaticResponder(native.ServerSecureRoot(str(root), policy))


@pytest.fixture
def r(root):
    return responder(root)


def assert_error_answer(resp, status, text):
    assert resp.status == status
    assert resp.headers == {"content-type": PLAIN}
    body = resp.body
    assert body.kind == "bytes"
    assert body.read_all() == text


def test_get_whole_file(r):
    resp = r.respond("GET", "/ten.txt")
    assert resp.status == 200
    assert resp.headers["content-length"] == "10"
    assert resp.headers["content-type"].startswith("text/plain")
    assert resp.headers["accept-ranges"] == "bytes"
    assert "etag" in resp.headers and "last-modified" in resp.headers
    body = resp.body
    assert (body.kind, body.length) == ("file_full", 10)
    assert body.read_all() == TEN


def test_head_has_the_get_headers_and_an_empty_body(r):
    get = r.respond("GET", "/ten.txt")
    head = r.respond("HEAD", "/ten.txt")
    assert head.status == 200
    assert head.headers == get.headers
    assert head.body.kind == "empty"


@pytest.mark.parametrize("key, value, status, kind, data, content_range", [
    ("range", "bytes=0-1", 206, "file_range", b"01", "bytes 0-1/10"),
    ("range", "bytes=-3", 206, "file_range", b"789", "bytes 7-9/10"),
    ("Range", "bytes=0-1", 200, "file_full", TEN, None),   # keys are exact
    ("range", "bytes=50-60", 416, "empty", b"", "bytes */10"),
    ("x-other", "bytes=0-1", 200, "file_full", TEN, None),
])
def test_range_requests(r, key, value, status, kind, data, content_range):
    resp = r.respond("GET", "/ten.txt", {key: value})
    assert resp.status == status
    assert resp.headers.get("content-range") == content_range
    body = resp.body
    assert body.kind == kind
    assert body.read_all() == data


def test_conditional_requests(r):
    first = r.respond("GET", "/ten.txt")
    etag = first.headers["etag"]
    last_modified = first.headers["last-modified"]
    for headers in ({"if-none-match": etag}, {"if-modified-since": last_modified}):
        resp = r.respond("GET", "/ten.txt", headers)
        assert resp.status == 304
        assert resp.body.kind == "empty"
    # Spelled with capitals the header is not found.
    assert r.respond("GET", "/ten.txt", {"If-None-Match": etag}).status == 200
    # If-Range with a non-matching validator gives the whole file.
    resp = r.respond("GET", "/ten.txt", {"range": "bytes=0-1", "if-range": '"nope"'})
    assert resp.status == 200
    resp = r.respond("GET", "/ten.txt", {"range": "bytes=0-1", "if-range": etag})
    assert resp.status == 206
    later = email.utils.formatdate(2**31, usegmt=True)
    assert r.respond("GET", "/ten.txt", {"if-modified-since": later}).status == 304


def test_query_is_ignored(r):
    resp = r.respond("GET", "/ten.txt?x=1&y")
    assert resp.status == 200
    assert resp.body.read_all() == TEN


@pytest.mark.parametrize("method, target", [
    ("GET", "/missing"),
    ("HEAD", "/missing"),
    ("GET", "/dir/missing.txt"),
    ("GET", "/fifo"),
])
def test_not_found(r, method, target):
    assert_error_answer(r.respond(method, target), 404, b"Not Found")


@pytest.mark.parametrize("target, flags", [
    ("/../etc/passwd", {}),
    ("/a/../ten.txt", {}),
    ("/./ten.txt", {}),
    ("/.secret", {}),
    ("/dir", {}),
    ("/dir/", {"directory_listing": True}),
    ("/link", {}),
    ("/a\\b", {}),
])
def test_forbidden(root, target, flags):
    assert_error_answer(responder(root, **flags).respond("GET", target), 403, b"Forbidden")


def test_policy_flags_reach_the_resolution(root):
    assert responder(root, allow_dotfiles=True).respond("GET", "/.secret").status == 200
    assert responder(root, follow_symlinks=True).respond("GET", "/link").body.read_all() == TEN


@pytest.mark.parametrize("method, target, has_body, message", [
    ("get", "/ten.txt", False, "Method not allowed; use GET, HEAD"),
    ("Head", "/ten.txt", False, "Method not allowed; use GET, HEAD"),
    ("PUT", "/ten.txt", False, "Method not allowed; use GET, HEAD"),
    ("POST", "/ten.txt", True, "Method not allowed; use GET, HEAD"),
    ("POST", "", True, "Method not allowed; use GET, HEAD"),
    ("GET", "", False, "Invalid request target: target must start with '/'"),
    ("GET", "ten.txt", True, "Invalid request target: target must start with '/'"),
    ("GET", "http://x/ten.txt", False, "Invalid request target: target must start with '/'"),
    ("GET", "/missing", True, "Request body not allowed"),
    ("GET", "/a%zz", False, "Invalid request target: malformed percent encoding"),
    ("GET", "/a%2", False, "Invalid request target: malformed percent encoding"),
    ("GET", "/a://b", False, "Invalid request target: unsupported URI form"),
    ("GET", "/a@b", False, "Invalid request target: unsupported URI form"),
    ("GET", "/ok?q=a@b", False, "Invalid request target: unsupported URI form"),
    ("GET", "/a%00b", False, "Invalid request target: NUL byte in path"),
    ("GET", "/a%ffb", False, "Invalid request target: invalid UTF-8"),
    ("GET", "/ten.txt?" + "q" * 8200, False, "Invalid request target: path too long"),
])
def test_refusals(r, method, target, has_body, message):
    with pytest.raises(ValueError) as info:
        r.respond(method, target, has_body=has_body)
    assert type(info.value) is ValueError
    assert info.value.args == (message,)


def test_remote_addr_and_http_version_change_nothing(r):
    base = r.respond("GET", "/ten.txt")
    other = r.respond("GET", "/ten.txt", None, False, "10.0.0.1:5", "HTTP/1.0")
    assert (other.status, other.headers) == (base.status, base.headers)
    with pytest.raises(ValueError, match="Method not allowed"):
        r.respond("PUT", "/x", remote_addr="junk", http_version="HTTP/9")


@pytest.mark.parametrize("kwargs, name", [
    ({"method": 1, "target": "/"}, "method"),
    ({"method": "GET", "target": None}, "target"),
    ({"method": "GET", "target": "/", "headers": {"range": 1}}, "headers"),
    ({"method": "GET", "target": "/", "headers": []}, "headers"),
    ({"method": "GET", "target": "/", "has_body": 1}, "has_body"),
    ({"method": "GET", "target": "/", "remote_addr": 1}, "remote_addr"),
    ({"method": "GET", "target": "/", "http_version": 1.1}, "http_version"),
    # Conversion comes before every check: the bad method is not reported.
    ({"method": "PUT", "target": "/", "has_body": 0}, "has_body"),
])
def test_argument_errors(r, kwargs, name):
    with pytest.raises(TypeError, match=f"'{name}'"):
        r.respond(**kwargs)


def test_constructor_wants_a_server_secure_root(root):
    with pytest.raises(TypeError, match="'root'"):
        native.StaticResponder(str(root))
    with pytest.raises(TypeError, match="'root'"):
        native.StaticResponder(native.SecureRoot(str(root)))
    with pytest.raises(TypeError):
        native.StaticResponder()


def test_responder_outlives_its_secure_root(root):
    resp = native.StaticResponder(native.ServerSecureRoot(str(root)))
    import gc
    gc.collect()
    assert resp.respond("GET", "/ten.txt").body.read_all() == TEN
