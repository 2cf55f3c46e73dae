"""The module's exception classes: names, bases, docstrings and how they behave."""

import pytest

import corvane._native as native

# (name, base name or None for Exception, docstring), in registration order.
EXCEPTIONS = [
    ("CorvaneError", None, "Base exception for corvane native primitives."),
    ("PathPolicyError", "CorvaneError", "Path validation or confinement error."),
    ("RequestTargetError", "CorvaneError", "Malformed or unsupported request target."),
    ("SecureRootError", "CorvaneError", "Secure root initialization or resolution error."),
    ("RequestValidationError", "CorvaneError", "Request validation error."),
    ("BodySourceError", "CorvaneError", "Body source conversion error."),
    ("ResponseConstructionError", "CorvaneError", "Response construction or validation error."),
    ("LifecycleError", "CorvaneError",
     "Server lifecycle error (double start, stop before start, etc.)."),
    ("RequestBodyError", "CorvaneError", "Request body consumption error."),
    ("RequestBodyRejectedError", "RequestBodyError", "Request body rejected by policy."),
    ("RequestBodyTooLargeError", "RequestBodyError", "Request body too large."),
    ("RequestBodyTimeoutError", "RequestBodyError", "Request body read timed out."),
    ("RequestBodyDisconnectedError", "RequestBodyError", "Client disconnected during body read."),
    ("RequestBodyIncompleteError", "RequestBodyError", "Request body incomplete."),
    ("RequestBodyConsumedError", "RequestBodyError", "Request body already consumed."),
    ("RequestBodyCancelledError", "RequestBodyError", "Request body consumption cancelled."),
    ("MethodError", "CorvaneError", "Invalid HTTP method."),
    ("HttpVersionError", "CorvaneError", "Unsupported HTTP version."),
    ("HeaderError", "CorvaneError", "Invalid header name or value."),
    ("DuplicateHeaderError", "CorvaneError", "Duplicate header encountered on unique access."),
]

NAMES = [name for name, _, _ in EXCEPTIONS]


@pytest.mark.parametrize("name,base,doc", EXCEPTIONS)
def test_class_shape(name, base, doc):
    cls = getattr(native, name)
    assert isinstance(cls, type)
    assert cls.__name__ == name
    assert cls.__qualname__ == name
    assert cls.__module__ == "_native"
    assert cls.__doc__ == doc
    expected_base = Exception if base is None else getattr(native, base)
    assert cls.__bases__ == (expected_base,)
    # Nothing of its own beyond the docstring and module name.
    assert set(vars(cls)) <= {"__doc__", "__module__", "__weakref__"}
    assert cls.__init__ is Exception.__init__


def test_every_class_is_caught_as_corvane_error():
    for name in NAMES:
        with pytest.raises(native.CorvaneError):
            raise getattr(native, name)("message", "code")


@pytest.mark.parametrize(
    "raised,caught,is_caught",
    [
        ("DuplicateHeaderError", "HeaderError", False),
        ("HeaderError", "HeaderError", True),
        ("RequestBodyTooLargeError", "RequestBodyError", True),
        ("RequestBodyCancelledError", "RequestBodyError", True),
        ("RequestBodyError", "RequestBodyTooLargeError", False),
        ("LifecycleError", "RequestBodyError", False),
        ("PathPolicyError", "RequestTargetError", False),
    ],
)
def test_hierarchy(raised, caught, is_caught):
    assert issubclass(getattr(native, raised), getattr(native, caught)) is is_caught


def test_instances_carry_only_args():
    err = native.HttpVersionError("unsupported HTTP version", "unsupported_version")
    assert err.args == ("unsupported HTTP version", "unsupported_version")
    # Two arguments: str() is the tuple's text, not the message alone.
    assert str(err) == "('unsupported HTTP version', 'unsupported_version')"
    assert not hasattr(err, "code")
    dup = native.DuplicateHeaderError("header 'host' has 2 values", "host", 2)
    assert dup.args == ("header 'host' has 2 values", "host", 2)
    assert str(native.LifecycleError("Server already started")) == "Server already started"


def test_python_code_can_subclass_and_raise_with_own_arguments():
    class Mine(native.RequestBodyError):
        pass

    with pytest.raises(native.CorvaneError) as info:
        raise Mine(1, None, [2])
    assert info.value.args == (1, None, [2])
    assert isinstance(info.value, native.RequestBodyError)

