import importlib
import sys

import corvane
import corvane._native as native


def test_module_identity_and_docstring():
    assert native.__name__ == "corvane._native"
    assert native.__doc__ == ""
    assert importlib.import_module("corvane._native") is sys.modules["corvane._native"]
    assert corvane._native is native
