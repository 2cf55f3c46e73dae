"""Planning a resolved file's response (plain and conditional), turning the plan into a
BodySource and reading it, and generate_etag."""

import email.utils
import os

import pytest

import corvane._native as native
from corvane._native import SecureRoot

DATA = b"0123456789"
BSE = native.BodySourceError


@pytest.fixture
def root(tmp_path):
    (tmp_path / "data.bin").write_bytes(DATA)
    (tmp_path / "long.bin").write_bytes(DATA * 10)
    (tmp_path / "three.txt").write_bytes(b"abc")
    os.utime(tmp_path / "three.txt", ns=(7_000_000_009, 7_000_000_009))
    return SecureRoot(tmp_path)


def resolve(root, name="/data.bin"):
    return root.resolve_path(name).file


def validators(path):
    st = os.stat(path)
    etag = 'W/"%d-%d-%d"' % (st.st_size, st.st_mtime_ns // 10**9, st.st_mtime_ns % 10**9)
    return etag, email.utils.formatdate(st.st_mtime_ns // 10**9, usegmt=True)


@pytest.fixture
def tags(tmp_path, root):
    return validators(tmp_path / "data.bin")


def test_class_shapes():
    for cls in (native.ResponsePlan, native.BodySource):
        assert cls.__module__ == "builtins" and cls.__doc__ == ""
        with pytest.raises(TypeError, match="^No constructor defined for " + cls.__name__ + "$"):
            cls()
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    f = native.ResolvedFile
    assert f.plan_response.__text_signature__ == '($self, method="GET", headers=None)'
    assert f.plan_conditional_response.__text_signature__ == '($self, method="GET", headers=None)'
    assert f.body_for_plan.__text_signature__ == "($self, plan)"
    assert native.BodySource.read_all.__text_signature__ == "($self)"
    assert native.BodySource.read_range.__text_signature__ == "($self, start, end_inclusive)"
    assert native.generate_etag.__text_signature__ == "(file)"
    assert native.generate_etag.__doc__ is None


def test_full_plan(root, tags):
    etag, last_modified = tags
    plan = resolve(root).plan_response()
    assert plan.status == 200
    assert plan.headers == [
        ("content-length", "10"), ("content-type", "application/octet-stream"),
        ("accept-ranges", "bytes"), ("x-content-type-options", "nosniff"),
        ("last-modified", last_modified), ("etag", etag)]
    assert (plan.body_kind, plan.range) == ("file_full", None)
    assert repr(plan) == 'ResponsePlan(status=200, body_kind="file_full")'
    head = resolve(root).plan_response("HEAD")
    assert (head.status, head.headers, head.body_kind) == (200, plan.headers, "empty")


def test_plain_plan_ignores_conditionals(root, tags):
    headers = [("If-None-Match", tags[0]), ("Range", "bytes=0-1")]
    assert resolve(root).plan_response(headers=headers).status == 200
    assert resolve(root).plan_conditional_response(headers=headers).status == 304


# (request headers, status, body kind, range, extra header expected in the plan)
CONDITIONAL = [
    ([("Range", "bytes=0-9"), ("range", "bytes=5-9")], 206, "file_range", (5, 9),
     ("content-range", "bytes 5-9/10")),
    ([("RANGE", "bytes=-3")], 206, "file_range", (7, 9), ("content-length", "3")),
    ([("range", "bytes=10-")], 416, "empty", None, ("content-range", "bytes */10")),
    ([("range", "bytes=0-0,1-1")], 200, "file_full", None, None),
    ([("If-None-Match", "*")], 304, "empty", None, None),
    ([("if-none-match", '"nope"'), ("if-none-match", "*")], 304, "empty", None, None),
    ([("if-range", '"other"'), ("range", "bytes=0-1")], 200, "file_full", None, None),
    ([("x-other", "1")], 200, "file_full", None, None),
]


@pytest.mark.parametrize("headers,status,kind,rng,extra", CONDITIONAL)
def test_conditional_plans(root, headers, status, kind, rng, extra):
    plan = resolve(root).plan_conditional_response("GET", headers)
    assert (plan.status, plan.body_kind, plan.range) == (status, kind, rng)
    if extra:
        assert extra in plan.headers


def test_conditional_plans_with_the_files_validators(root, tags):
    etag, last_modified = tags
    not_modified = resolve(root).plan_conditional_response(headers=[("If-None-Match", etag)])
    assert (not_modified.status, not_modified.headers) == (
        304, [("etag", etag), ("last-modified", last_modified)])
    since = resolve(root).plan_conditional_response(headers=[("if-modified-since", last_modified)])
    assert since.status == 304
    for validator in (etag, last_modified):
        plan = resolve(root).plan_conditional_response(
            headers=[("If-Range", validator), ("Range", "bytes=1-2")])
        assert (plan.status, plan.range) == (206, (1, 2))
    head = resolve(root).plan_conditional_response("HEAD", [("range", "bytes=1-2")])
    assert (head.status, head.body_kind, ("content-length", "2") in head.headers) == (
        206, "empty", True)


@pytest.mark.parametrize("method", ["get", "POST", "", "HEAD "])
def test_unsupported_methods(root, method):
    for call in (resolve(root).plan_response, resolve(root).plan_conditional_response):
        with pytest.raises(native.RequestValidationError) as info:
            call(method)
        assert info.value.args == ("unsupported method: " + method, "method_not_allowed")


@pytest.mark.parametrize(
    "headers",
    [[["a", "b"]], [("a",)], [("a", "b", "c")], [("a", 1)], [("a", "b"), "c"],
     [("a", "\ud800")]],
)
def test_bad_header_elements(root, headers):
    for call in (resolve(root).plan_response, resolve(root).plan_conditional_response):
        # The headers are checked before the method.
        with pytest.raises(native.RequestValidationError) as info:
            call("DELETE", headers)
        assert info.value.args == ("headers must be a list of (name, value) tuples",
                                   "invalid_headers")


@pytest.mark.parametrize("args,kwargs", [((5,), {}), (("GET", ()), {}), ((), {"headers": {}}),
                                         ((), {"verb": "GET"})])
def test_plan_argument_errors(root, args, kwargs):
    with pytest.raises(TypeError):
        resolve(root).plan_response(*args, **kwargs)


def test_bodies_from_plans(root):
    f = resolve(root)
    body = f.body_for_plan(f.plan_response())
    assert (body.kind, body.length, body.range) == ("file_full", 10, None)
    assert repr(body) == "BodySource(kind=FileFull, length=10)"
    assert body.read_all() == DATA

    f = resolve(root)
    body = f.body_for_plan(f.plan_conditional_response(headers=[("range", "bytes=5-9")]))
    assert (body.kind, body.length, body.range) == ("file_range", 5, (5, 9))
    assert repr(body) == "BodySource(kind=FileRange, range=(5..=9))"
    assert body.read_all() == b"56789"

    f = resolve(root)
    body = f.body_for_plan(plan=f.plan_response("HEAD"))
    assert (body.kind, body.length, body.range) == ("empty", 0, None)
    assert repr(body) == "BodySource(kind=Empty, length=0)"
    assert body.read_all() == b""
    assert body.read_range(0, 5) == b""


def test_the_file_moves_on_once(root):
    res = root.resolve_path("/data.bin")
    first, second = res.file, res.file
    plan = first.plan_response()
    assert first.body_for_plan(plan).read_all() == DATA
    # The second ResolvedFile never had the file; its facts are still there.
    assert (second.length, second.content_type) == (10, "application/octet-stream")
    for f in (first, second):
        with pytest.raises(BSE) as info:
            f.body_for_plan(plan)
        assert info.value.args == ("resolved file already consumed", "already_consumed")
    # The plan is a plain value, usable again for another file.
    assert resolve(root).body_for_plan(plan).read_all() == DATA


def test_plan_that_does_not_fit_the_file(root):
    long_plan = resolve(root, "/long.bin").plan_conditional_response(
        headers=[("range", "bytes=50-60")])
    f = resolve(root)
    with pytest.raises(BSE) as info:
        f.body_for_plan(long_plan)
    assert info.value.args == ("invalid byte range", "body_source_error")
    with pytest.raises(BSE) as info:
        f.body_for_plan(long_plan)
    assert info.value.args == ("resolved file already consumed", "already_consumed")
    with pytest.raises(TypeError):
        resolve(root).body_for_plan("plan")


def full_body(root):
    f = resolve(root)
    return f.body_for_plan(f.plan_response())


def range_body(root, spec="bytes=2-5"):
    f = resolve(root)
    return f.body_for_plan(f.plan_conditional_response(headers=[("range", spec)]))


READS = [
    (full_body, 0, 9, DATA),
    (full_body, 2, 3, b"23"),
    (full_body, 5, 4, b""),
    (full_body, 0, 10, "read end exceeds file length"),
    (full_body, 10, 10, "read start exceeds file length"),
    (range_body, 0, 3, b"2345"),
    (range_body, 1, 2, b"34"),
    (range_body, 5, 4, b""),
    (range_body, 1, 4, "sub-range exceeds body range"),
    (range_body, 0, 4, "sub-range exceeds body range"),
    (range_body, 0, 2**64 - 1, "invalid range"),
    (range_body, 1, 2**64 - 1, "sub-range exceeds body range"),
]


@pytest.mark.parametrize("make,start,end,expected", READS)
def test_read_range(root, make, start, end, expected):
    body = make(root)
    if isinstance(expected, bytes):
        assert body.read_range(start, end) == expected
        assert body.read_range(start=start, end_inclusive=end) == expected
    else:
        with pytest.raises(BSE) as info:
            body.read_range(start, end)
        assert info.value.args == (expected, "body_source_error")


def test_reads_move_the_file_position(root):
    body = full_body(root)
    assert body.read_all() == DATA
    assert body.read_all() == b""
    body = full_body(root)
    assert body.read_range(0, 3) == b"0123"
    assert body.read_all() == b"456789"


def test_file_truncated_after_resolution(root, tmp_path):
    full, ranged = full_body(root), range_body(root)
    with open(tmp_path / "data.bin", "r+b") as fh:
        fh.truncate(4)
    assert full.read_all() == b"0123"
    for call in (ranged.read_all, lambda: full.read_range(0, 7)):
        with pytest.raises(BSE) as info:
            call()
        assert info.value.args == ("unexpected end of file", "body_source_error")


@pytest.mark.parametrize("args,exc", [((-1, 2), OverflowError), ((0, 2**64), OverflowError),
                                      (("0", 1), TypeError), ((0,), TypeError)])
def test_read_range_argument_errors(root, args, exc):
    with pytest.raises(exc):
        full_body(root).read_range(*args)


def test_generate_etag(root):
    f = resolve(root, "/three.txt")
    assert native.generate_etag(f) == 'W/"3-7-9"'
    assert ("etag", 'W/"3-7-9"') in f.plan_response().headers
    f.body_for_plan(f.plan_response())
    assert native.generate_etag(file=f) == 'W/"3-7-9"'  # metadata only
    with pytest.raises(TypeError):
        native.generate_etag(root.resolve_path("/three.txt"))
