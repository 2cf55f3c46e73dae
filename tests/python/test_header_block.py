"""HeaderBlock: construction from (name, value) pairs, case-insensitive lookups,
snapshots and iteration, and its errors."""

import pytest

import corvane._native as native

from class_shape import assert_final_class

HeaderBlock = native.HeaderBlock

COOKIES = [("Set-Cookie", "a"), ("set-cookie", "b")]


class PairSequence:
    """A sequence of its own (neither list nor tuple)."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


def test_class_shape():
    assert_final_class(HeaderBlock, "(fields=None)")
    assert HeaderBlock.__qualname__ == "HeaderBlock"
    block = HeaderBlock()
    with pytest.raises(AttributeError):
        block.extra = 1
    # Identity comparison and hashing only; no ordering.
    assert HeaderBlock(COOKIES) != HeaderBlock(COOKIES)
    assert len({HeaderBlock(), HeaderBlock()}) == 2
    with pytest.raises(TypeError):
        HeaderBlock() < HeaderBlock()


@pytest.mark.parametrize("make", [
    lambda: HeaderBlock(),
    lambda: HeaderBlock(None),
    lambda: HeaderBlock(fields=None),
    lambda: HeaderBlock([]),
    lambda: HeaderBlock(()),
])
def test_empty_block(make):
    block = make()
    assert block.len == 0
    assert block.is_empty is True
    assert len(block) == 0
    assert not block
    assert repr(block) == "HeaderBlock(len=0)"
    assert block.iter() == []
    assert list(block) == []
    assert block.get_first("a") is None
    assert block.get_all("a") == []


@pytest.mark.parametrize("fields", [
    COOKIES,
    tuple(COOKIES),
    PairSequence(COOKIES),
])
def test_duplicates_keep_case_and_order(fields):
    block = HeaderBlock(fields)
    assert block.len == 2 and len(block) == 2 and block and not block.is_empty
    assert repr(block) == "HeaderBlock(len=2)"
    assert block.get_all("SET-COOKIE") == ["a", "b"]
    assert block.get_first("SET-COOKIE") == "a"
    assert block.contains("SET-COOKIE") is True
    assert block.iter() == COOKIES
    with pytest.raises(native.DuplicateHeaderError) as info:
        block.get_unique("SET-COOKIE")
    assert info.value.args == (
        "header 'SET-COOKIE' has 2 values; use get_all() to access all", "SET-COOKIE", 2)
    assert not isinstance(info.value, native.HeaderError)


def test_lookups():
    block = HeaderBlock([("Host", "example.test"), ("Accept", "*/*"), ("X-Empty", ""),
                         ("Accept", "text/html"), ("X-Space", "  v\t ")])
    # (name asked, get_all, get_first, contains)
    cases = [
        ("host", ["example.test"], "example.test", True),
        ("HOST", ["example.test"], "example.test", True),
        ("accept", ["*/*", "text/html"], "*/*", True),
        ("x-empty", [""], "", True),
        ("x-space", ["  v\t "], "  v\t ", True),
        ("missing", [], None, False),
        # asked names are never validated: they simply match nothing
        ("", [], None, False),
        ("bad name", [], None, False),
        ("hoste", [], None, False),
        ("hos", [], None, False),
    ]
    for name, all_values, first, present in cases:
        assert block.get_all(name) == all_values, name
        assert block.get_first(name) == first, name
        assert block.contains(name) is present, name
        assert block.get_all(name=name) == all_values, name
    assert block.get_unique("host") == "example.test"
    assert block.get_unique(name="missing") is None
    assert block.get_unique("x-empty") == ""
    with pytest.raises(native.DuplicateHeaderError) as info:
        block.get_unique("Accept")
    assert info.value.args[1:] == ("Accept", 2)


def test_case_folding_is_ascii_only():
    block = HeaderBlock([("K", "v")])
    # U+212A KELVIN SIGN folds to "k" under Unicode rules, not under ASCII ones.
    assert block.contains("\u212a") is False
    assert block.get_first("k") == "v"


def test_snapshots_are_independent():
    block = HeaderBlock(COOKIES)
    first = block.iter()
    first.append(("x", "y"))
    first[0] = ("changed", "c")
    assert block.iter() == COOKIES
    values = block.get_all("set-cookie")
    values.clear()
    assert block.get_all("set-cookie") == ["a", "b"]
    assert all(type(item) is tuple for item in block.iter())


def test_iteration():
    block = HeaderBlock(COOKIES + [("Host", "h")])
    seen = [(name, value) for name, value in block]
    assert seen == block.iter() == list(block)
    it = iter(block)
    assert next(it) == ("Set-Cookie", "a")
    # `in` compares against the (name, value) tuples; only contains() tests a name.
    assert ("Host", "h") in block
    assert "Host" not in block
    assert ("host", "h") not in block


@pytest.mark.parametrize("fields,exc,message", [
    ("Host: a", TypeError, "argument 'fields'"),
    ({"Host": "a"}, TypeError, "argument 'fields'"),
    ({("Host", "a")}, TypeError, "argument 'fields'"),
    ((p for p in COOKIES), TypeError, "argument 'fields'"),
    (5, TypeError, "argument 'fields'"),
    ([["Host", "a"]], TypeError, "argument 'fields'"),
    (["Host"], TypeError, "argument 'fields'"),
    ([("Host", 1)], TypeError, "argument 'fields'"),
    ([(b"Host", "a")], TypeError, "argument 'fields'"),
    ([("Host", "a", "b")], ValueError,
     r"^expected tuple of length 2, but got tuple of length 3$"),
    ([("Host",)], ValueError, r"^expected tuple of length 2, but got tuple of length 1$"),
])
def test_argument_errors(fields, exc, message):
    with pytest.raises(exc, match=message):
        HeaderBlock(fields)


def test_shape_errors_come_before_header_checks():
    # The bad name comes first, but the whole sequence is read before any field is
    # validated.
    with pytest.raises(TypeError):
        HeaderBlock([("bad name", "v"), ["x", "y"]])


@pytest.mark.parametrize("fields,message", [
    ([("", "v")], "invalid header name"),
    ([("Bad Name", "v")], "invalid header name"),
    ([("Host:", "v")], "invalid header name"),
    ([("Hôst", "v")], "invalid header name"),
    ([("a/b", "v")], "invalid header name"),
    ([("x" * 257, "v")], "header name too long"),
    ([("x y" * 100, "v")], "header name too long"),
    ([("X", "a\nb")], "invalid header value (contains CR/LF/NUL)"),
    ([("X", "a\rb")], "invalid header value (contains CR/LF/NUL)"),
    ([("X", "a\x00b")], "invalid header value (contains CR/LF/NUL)"),
    # the first refused pair is reported
    ([("Ok", "v"), ("X", "\n"), ("", "v")], "invalid header value (contains CR/LF/NUL)"),
])
def test_header_errors(fields, message):
    with pytest.raises(native.HeaderError) as info:
        HeaderBlock(fields)
    assert info.value.args == (message, "invalid_header")


def test_accepted_edges():
    name = "x" * 256
    values = ["", "\t", "  spaced  ", "caf\u00e9 \u2603", "a;b=c, d"]
    block = HeaderBlock([(name, v) for v in values] + [("!#$%&'*+-.^_`|~09aZ", "t")])
    assert block.get_all(name.upper()) == values
    assert block.contains("!#$%&'*+-.^_`|~09az")


@pytest.mark.parametrize("method", ["get_all", "get_first", "get_unique", "contains"])
def test_lookup_argument_errors(method):
    block = HeaderBlock(COOKIES)
    fn = getattr(block, method)
    assert fn.__text_signature__ == "($self, name)"
    with pytest.raises(TypeError, match="argument 'name' must be str, not bytes"):
        fn(b"set-cookie")
    with pytest.raises(TypeError, match="missing required argument 'name'"):
        fn()
