"""RequestTarget.parse (decoding and confinement with each rejection's message, code
and class) and validate_request_target (the origin-form check without decoding)."""

import pytest

import corvane._native as native
from corvane._native import PathPolicy, RequestTarget

PPE = native.PathPolicyError
RTE = native.RequestTargetError


def test_class_shape():
    assert RequestTarget.__module__ == "builtins"
    assert RequestTarget.__doc__ == ""
    assert RequestTarget.parse.__text_signature__ == "(raw, policy=None)"
    with pytest.raises(TypeError, match="^No constructor defined for RequestTarget$"):
        RequestTarget()
    with pytest.raises(TypeError):
        type("Sub", (RequestTarget,), {})


@pytest.mark.parametrize(
    "raw,decoded,components",
    [
        ("/", "/", []),
        ("//a///b/", "//a///b/", ["a", "b"]),
        ("/docs/a%20b.txt", "/docs/a b.txt", ["docs", "a b.txt"]),
        ("/a%2Fb", "/a/b", ["a", "b"]),
        ("/a%41?x=%zz", "/aA", ["aA"]),
        ("/%2500", "/%00", ["%00"]),
        ("/caf%C3%A9/#frag", "/café/#frag", ["café", "#frag"]),
        ("/COM0/CON1", "/COM0/CON1", ["COM0", "CON1"]),
    ],
)
def test_parse_accepts(raw, decoded, components):
    t = RequestTarget.parse(raw)
    assert t.decoded_path == decoded
    assert str(t) == decoded
    assert t.components == components


def test_components_is_a_fresh_copy():
    t = RequestTarget.parse("/a/b")
    t.components.append("c")
    assert t.components == ["a", "b"]


# Every rejection the parser produces: (target, message, code, class).
REJECTIONS = [
    ("", "empty path", "empty_path", PPE),
    ("/" + "a" * 8192, "path too long", "path_too_long", RTE),
    ("a/b", "unsupported URI form", "unsupported_uri_form", PPE),
    ("/x?next=http://evil", "unsupported URI form", "unsupported_uri_form", PPE),
    ("/a?mail=me@host", "unsupported URI form", "unsupported_uri_form", PPE),
    ("/a%", "malformed percent encoding", "malformed_percent_encoding", PPE),
    ("/a%zz", "malformed percent encoding", "malformed_percent_encoding", PPE),
    ("/%C3%28", "invalid UTF-8", "invalid_utf8", RTE),
    ("/a%00b", "NUL byte in path", "nul_byte", PPE),
    ("/a\0b", "NUL byte in path", "nul_byte", PPE),
    ("/a/%2e%2e/b", "parent component (..)", "traversal_denied", PPE),
    ("/%252E%252E", "parent component (..)", "traversal_denied", PPE),
    ("/a/./b", "current component (.)", "current_component", RTE),
    ("/a\\b", "separator ambiguity", "separator_ambiguity", PPE),
    ("/.env", "dotfile denied", "dotfile_denied", PPE),
    ("/C:", "Windows prefix denied", "windows_prefix_denied", RTE),
    ("/con.txt", "Windows reserved name denied", "windows_reserved_name_denied", RTE),
    ("/lpt9.log", "Windows reserved name denied", "windows_reserved_name_denied", RTE),
    ("/ab:c", "Windows alternate stream denied", "windows_alternate_stream_denied", RTE),
]


@pytest.mark.parametrize("raw,message,code,cls", REJECTIONS, ids=[r[2] + ":" + r[0][:12] for r in REJECTIONS])
def test_parse_rejections(raw, message, code, cls):
    with pytest.raises(cls) as info:
        RequestTarget.parse(raw)
    assert type(info.value) is cls
    assert info.value.args == (message, code)


def test_length_limit_counts_the_query():
    ok = "/a?" + "q" * (8192 - 3)
    assert RequestTarget.parse(ok).decoded_path == "/a"
    with pytest.raises(RTE, match="path too long"):
        RequestTarget.parse(ok + "q")


@pytest.mark.parametrize(
    "raw,policy,components",
    [
        ("/.env", PathPolicy(allow_dotfiles=True), [".env"]),
        ("/a\\b", PathPolicy(reject_backslash=False), ["a\\b"]),
        ("/.env", None, None),
    ],
)
def test_policy_flags(raw, policy, components):
    if components is None:
        with pytest.raises(PPE):
            RequestTarget.parse(raw, policy=policy)
    else:
        assert RequestTarget.parse(raw, policy).components == components


def test_dot_dot_hidden_behind_a_dot_is_still_traversal():
    with pytest.raises(PPE) as info:
        RequestTarget.parse("/.%252E", PathPolicy(allow_dotfiles=True))
    assert info.value.args == ("parent component (..)", "traversal_denied")


@pytest.mark.parametrize("args,kwargs", [((5,), {}), (("/", "strict"), {}), ((), {"policy": None})])
def test_parse_argument_errors(args, kwargs):
    with pytest.raises(TypeError):
        RequestTarget.parse(*args, **kwargs)


@pytest.mark.parametrize(
    "raw,text",
    [
        ("/docs/a%20b.txt", 'RequestTarget("/docs/a b.txt")'),
        ('/a"b%5C', 'RequestTarget("/a\\"b\\\\")'),
        ("/t%09r%0Dn%0A", 'RequestTarget("/t\\tr\\rn\\n")'),
        ("/x%7F%C2%A0", 'RequestTarget("/x\\u{7f}\\u{a0}")'),
        ("/e%CC%81", 'RequestTarget("/e\\u{301}")'),
        ("/日本", 'RequestTarget("/日本")'),
    ],
)
def test_repr_uses_the_quoted_form(raw, text):
    assert repr(RequestTarget.parse(raw, PathPolicy(reject_backslash=False))) == text


def test_no_value_comparison():
    a, b = RequestTarget.parse("/a"), RequestTarget.parse("/a")
    assert a != b
    assert len({a, b}) == 2


@pytest.mark.parametrize("target", ["/", "/a?b=%zz", "/%", "/a/../b", "/x?y=z#w"])
def test_validate_request_target_accepts(target):
    assert native.validate_request_target(target) is None


@pytest.mark.parametrize("target", ["", "a/b", "/a b", "/a?b c", "/a\u00a0b", "/a\tb", "*"])
def test_validate_request_target_refuses(target):
    with pytest.raises(native.RequestValidationError) as info:
        native.validate_request_target(target)
    assert info.value.args == ("request target is not valid origin-form", "invalid_request_target")


def test_validate_request_target_signature():
    f = native.validate_request_target
    assert f.__text_signature__ == "(target)"
    assert f.__doc__ is None
    assert f(target="/") is None
    with pytest.raises(TypeError):
        f(b"/")
