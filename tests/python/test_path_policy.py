"""PathPolicy: the two confinement flags, their defaults, strict bool arguments, repr
and identity semantics."""

import pytest

import corvane._native as native
from corvane._native import PathPolicy

from class_shape import assert_final_class


def test_class_shape():
    assert_final_class(PathPolicy, "(allow_dotfiles=False, reject_backslash=True)")
    assert PathPolicy.__qualname__ == "PathPolicy"


@pytest.mark.parametrize(
    "args,kwargs,dotfiles,backslash,text",
    [
        ((), {}, False, True, "PathPolicy(allow_dotfiles=false, reject_backslash=true)"),
        ((True,), {}, True, True, "PathPolicy(allow_dotfiles=true, reject_backslash=true)"),
        ((True, False), {}, True, False, "PathPolicy(allow_dotfiles=true, reject_backslash=false)"),
        ((), {"reject_backslash": False}, False, False,
         "PathPolicy(allow_dotfiles=false, reject_backslash=false)"),
        ((False,), {"reject_backslash": True}, False, True,
         "PathPolicy(allow_dotfiles=false, reject_backslash=true)"),
    ],
)
def test_constructor_getters_and_repr(args, kwargs, dotfiles, backslash, text):
    p = PathPolicy(*args, **kwargs)
    assert p.allow_dotfiles is dotfiles
    assert p.reject_backslash is backslash
    assert repr(p) == text


@pytest.mark.parametrize(
    "kwargs,name",
    [
        ({"allow_dotfiles": 1}, "allow_dotfiles"),
        ({"allow_dotfiles": 0}, "allow_dotfiles"),
        ({"allow_dotfiles": None}, "allow_dotfiles"),
        ({"reject_backslash": "yes"}, "reject_backslash"),
    ],
)
def test_only_bool_is_accepted(kwargs, name):
    with pytest.raises(TypeError, match=name):
        PathPolicy(**kwargs)


@pytest.mark.parametrize(
    "args,kwargs",
    [((True, True, True), {}), ((), {"other": True}), ((True,), {"allow_dotfiles": True})],
)
def test_argument_errors(args, kwargs):
    with pytest.raises(TypeError):
        PathPolicy(*args, **kwargs)


def test_flags_are_read_only():
    p = PathPolicy()
    with pytest.raises(AttributeError):
        p.allow_dotfiles = True
    with pytest.raises(AttributeError):
        p.extra = 1


def test_identity_comparison_and_hash():
    a, b = PathPolicy(), PathPolicy()
    assert a == a
    assert a != b
    assert len({a: 1, b: 2}) == 2


def test_policy_is_used_by_parse():
    assert native.RequestTarget.parse("/.env", PathPolicy(allow_dotfiles=True)).components == [".env"]
