"""The shape every final class of the extension has, as Python sees it."""

import pytest


def assert_final_class(cls, signature):
    """`cls` is a builtins class without a docstring, with `signature` as its text
    signature (None: none), and cannot be subclassed."""
    assert cls.__module__ == "builtins"
    assert cls.__qualname__ == cls.__name__
    assert cls.__doc__ == ""
    assert cls.__text_signature__ == signature
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
