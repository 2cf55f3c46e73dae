"""The request checks of the module: validate_method, validate_request_body and
validate_request_target, and how the module functions present themselves."""

import pytest

import corvane._native as native

Refused = native.RequestValidationError

FUNCTIONS = [
    ("validate_method", "(method)"),
    ("validate_request_body", "(content_length=None, transfer_encoding=None, max_body_bytes=0)"),
    ("validate_request_target", "(target)"),
    ("parse_method", "(value)"),
    ("parse_http_version", "(value)"),
]


@pytest.mark.parametrize("name,signature", FUNCTIONS)
def test_function_shape(name, signature):
    fn = getattr(native, name)
    assert type(fn).__name__ == "builtin_function_or_method"
    assert fn.__name__ == name
    assert fn.__text_signature__ == signature
    assert fn.__doc__ is None


# --- validate_method --------------------------------------------------------------

@pytest.mark.parametrize("text", ["GET", "HEAD"])
def test_validate_method_accepts(text):
    got = native.validate_method(text)
    assert type(got) is str and got == text
    assert native.validate_method(method=text) == text


@pytest.mark.parametrize("text", ["OPTIONS", "head", "Get", "POST", "", "GET ", "G ET", "BRÜH"])
def test_validate_method_refuses(text):
    with pytest.raises(Refused) as info:
        native.validate_method(text)
    assert info.value.args == (f"unsupported method: {text}", "method_not_allowed")


def test_validate_method_argument_errors():
    with pytest.raises(TypeError, match="'method' must be str, not Method"):
        native.validate_method(native.Method.get())
    with pytest.raises(TypeError, match="missing required argument 'method'"):
        native.validate_method()


# --- validate_request_body --------------------------------------------------------

# (content_length, transfer_encoding, max_body_bytes or None for the default)
BODIES_ACCEPTED = [
    (None, None, None),
    ("0", None, None),
    ("000", None, None),
    ("10", None, 10),
    (" 10 ", None, 10),
    ("\t10\u00a0", None, 10),
    ("9", None, 10),
    ("18446744073709551615", None, 2**64 - 1),
    (None, "", None),
    (None, "  \t", None),
    (None, "\u3000", None),
]


@pytest.mark.parametrize("content_length,transfer_encoding,limit", BODIES_ACCEPTED)
def test_validate_request_body_accepts(content_length, transfer_encoding, limit):
    kwargs = {} if limit is None else {"max_body_bytes": limit}
    assert native.validate_request_body(content_length, transfer_encoding, **kwargs) is None


TOO_LARGE = "request body too large"
MALFORMED = "malformed Content-Length"
UNSUPPORTED = "unsupported Transfer-Encoding on read-only request"
CONFLICT = "both Content-Length and Transfer-Encoding present"

BODIES_REFUSED = [
    ("1", None, None, TOO_LARGE),
    ("10", None, None, TOO_LARGE),
    ("11", None, 10, TOO_LARGE),
    ("18446744073709551615", None, 2**64 - 2, TOO_LARGE),
    ("+1", None, 10, MALFORMED),
    ("-1", None, 10, MALFORMED),
    ("1e1", None, 10, MALFORMED),
    ("", None, 10, MALFORMED),
    ("   ", None, 10, MALFORMED),
    ("1,1", None, 10, MALFORMED),
    ("1 1", None, 10, MALFORMED),
    ("0x1", None, 10, MALFORMED),
    ("\u0661", None, 10, MALFORMED),  # a non-ASCII digit
    ("18446744073709551616", None, 2**64 - 1, MALFORMED),
    (None, "chunked", None, UNSUPPORTED),
    (None, " gzip ", 10, UNSUPPORTED),
    ("0", "", None, CONFLICT),
    ("", "", None, CONFLICT),
    ("5", "chunked", 10, CONFLICT),
]


@pytest.mark.parametrize("content_length,transfer_encoding,limit,message", BODIES_REFUSED)
def test_validate_request_body_refuses(content_length, transfer_encoding, limit, message):
    kwargs = {"content_length": content_length, "transfer_encoding": transfer_encoding}
    if limit is not None:
        kwargs["max_body_bytes"] = limit
    with pytest.raises(Refused) as info:
        native.validate_request_body(**kwargs)
    assert info.value.args == (message, "body_validation_error")


@pytest.mark.parametrize("kwargs,exc,message", [
    ({"max_body_bytes": -1}, OverflowError, None),
    ({"max_body_bytes": 2**64}, OverflowError, None),
    ({"max_body_bytes": None}, TypeError, "'max_body_bytes' must be int, not None"),
    ({"max_body_bytes": 1.5}, TypeError, "'max_body_bytes' must be int, not float"),
    ({"max_body_bytes": "10"}, TypeError, "'max_body_bytes' must be int, not str"),
    ({"content_length": 10}, TypeError, "'content_length' must be str or None, not int"),
    ({"transfer_encoding": b"chunked"}, TypeError, "'transfer_encoding' must be str or None"),
    ({"limit": 1}, TypeError, "unexpected keyword argument 'limit'"),
])
def test_validate_request_body_argument_errors(kwargs, exc, message):
    with pytest.raises(exc, match=message):
        native.validate_request_body(**kwargs)


def test_validate_request_body_positional():
    assert native.validate_request_body("10", None, 10) is None
    with pytest.raises(TypeError, match="takes at most 3 arguments"):
        native.validate_request_body(None, None, 0, 0)


# --- validate_request_target ------------------------------------------------------

@pytest.mark.parametrize("target", [
    "/", "/a/b", "/a?b=%zz", "/%", "/../etc/passwd", "/a?b?c", "//x", "/caf\u00e9",
])
def test_validate_request_target_accepts(target):
    assert native.validate_request_target(target) is None
    assert native.validate_request_target(target=target) is None


@pytest.mark.parametrize("target", [
    "", "a/b", "*", "http://example.test/", "?x", "/a b", "/a\tb", "/a?b c", "/a\u00a0",
    "/a\u2028", "/\n",
])
def test_validate_request_target_refuses(target):
    with pytest.raises(Refused) as info:
        native.validate_request_target(target)
    assert info.value.args == ("request target is not valid origin-form", "invalid_request_target")


def test_validate_request_target_argument_errors():
    with pytest.raises(TypeError, match="'target' must be str, not bytes"):
        native.validate_request_target(b"/")
    with pytest.raises(TypeError, match="missing required argument 'target'"):
        native.validate_request_target()


# --- the one-argument module functions --------------------------------------------

ONE_ARGUMENT = [
    ("validate_method", "method", "str", "GET", "GET"),
    ("validate_request_target", "target", "str", "/a", None),
    ("parse_method", "value", "str", "HEAD", native.Method.head()),
    ("parse_http_version", "value", "str", "HTTP/1.0", native.HttpVersion.http10()),
    ("generate_etag", "file", "ResolvedFile", None, None),
]


@pytest.mark.parametrize("name,param,expected_type,value,result", ONE_ARGUMENT)
def test_one_argument_functions_parse_alike(name, param, expected_type, value, result):
    fn = getattr(native, name)
    calls = [
        ((), f"{name}() missing required argument '{param}' (pos 1)"),
        ((1,), f"{name}() argument '{param}' must be {expected_type}, not int"),
        ((1, 2), f"{name}() takes at most 1 argument (2 given)"),
    ]
    for args, message in calls:
        with pytest.raises(TypeError) as info:
            fn(*args)
        assert str(info.value) == message, args
    if value is not None:
        assert fn(value) == result
        assert fn(**{param: value}) == result
