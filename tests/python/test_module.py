"""Module entry: the registered names and their order, one module object per
process, refusal in a sub-interpreter, and a clean exit."""

import importlib
import shutil
import subprocess
import sys
import textwrap

import pytest

import corvane
import corvane._native as native

import child_process

# Every public name in registration order. The module registers a prefix of it
# while the API is being built; REGISTERED is how long that prefix is.
ALL_NAMES = [
    # exceptions
    "CorvaneError", "PathPolicyError", "RequestTargetError", "SecureRootError",
    "RequestValidationError", "BodySourceError", "ResponseConstructionError",
    "LifecycleError", "RequestBodyError", "RequestBodyRejectedError",
    "RequestBodyTooLargeError", "RequestBodyTimeoutError", "RequestBodyDisconnectedError",
    "RequestBodyIncompleteError", "RequestBodyConsumedError", "RequestBodyCancelledError",
    "MethodError", "HttpVersionError", "HeaderError", "DuplicateHeaderError",
    # primitives API classes
    "PathPolicy", "StaticPolicy", "RequestTarget", "SecureRoot", "ResolvedResource",
    "ResolvedFile", "ResolvedDirectory", "ResponsePlan", "BodySource", "Method",
    "HttpVersion", "HeaderBlock", "ConnectionInfo", "CanonicalRequest",
    # primitives API functions
    "validate_method", "validate_request_body", "validate_request_target", "generate_etag",
    "parse_method", "parse_http_version",
    # server API
    "RequestBody", "BodyChunkIterator", "Request", "Response", "StaticResponder",
    "StaticPolicyWrapper", "ServerSecureRoot", "ServerBodySource", "ServerRequestError",
    "Server",
    # client
    "ClientError", "ClientMethod", "ClientConfig", "ClientRequest", "ClientResponse",
    "HttpClient",
]
REGISTERED = 56

def run_python(code, timeout=60):
    """Runs `code` in a fresh interpreter that imports this build of the package."""
    return child_process.run_python(code, timeout, cwd="/")


def test_all_lists_the_registered_names_in_order():
    assert len(ALL_NAMES) == 56
    assert native.__all__ == ALL_NAMES[:REGISTERED]
    for name in native.__all__:
        assert hasattr(native, name), name
    # Nothing that is not a registered name sneaks into the module's public names.
    public = {n for n in vars(native) if not n.startswith("_")}
    assert public == set(native.__all__)


def test_module_docstring_is_empty():
    assert native.__doc__ == ""


def test_same_module_object_across_imports():
    assert importlib.import_module("corvane._native") is native
    saved = sys.modules.pop("corvane._native")
    try:
        again = importlib.import_module("corvane._native")
        assert again is native
        assert again.CorvaneError is saved.CorvaneError
        assert again.__all__ == ALL_NAMES[:REGISTERED]
    finally:
        sys.modules["corvane._native"] = saved
        corvane._native = saved


def test_reimport_keeps_the_exception_classes_in_a_fresh_process():
    result = run_python(
        """
        import importlib, sys
        import corvane._native as first
        cls = first.MethodError
        del sys.modules["corvane._native"]
        second = importlib.import_module("corvane._native")
        print(second is first, second.MethodError is cls, len(second.__all__))
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True", "True", str(REGISTERED)]


SUBINTERPRETER_IMPORT = """
try:
    import corvane._native
    print("SUB imported")
except ImportError as exc:
    print("SUB ImportError:", exc)
"""

# Legacy sub-interpreters (shared GIL) reach the module's own check; isolated ones are
# refused by the interpreter itself on 3.12+, which must also end in ImportError.
RUNNERS = {
    "shared_gil": """
        import _testcapi
        def run(code):
            _testcapi.run_in_subinterp(code)
    """,
    "isolated": """
        try:
            import _interpreters as interpreters
        except ImportError:
            import _xxsubinterpreters as interpreters
        def run(code):
            interp = interpreters.create()
            try:
                interpreters.run_string(interp, code)
            finally:
                interpreters.destroy(interp)
    """,
}


@pytest.mark.parametrize("runner", sorted(RUNNERS))
def test_import_from_a_sub_interpreter_is_refused(runner):
    code = textwrap.dedent(RUNNERS[runner]) + textwrap.dedent(
        f"""
        import sys
        import corvane._native as native
        before = list(native.__all__)
        run({SUBINTERPRETER_IMPORT!r})
        sys.stdout.flush()
        print("MAIN", sys.modules["corvane._native"] is native, native.__all__ == before)
        """
    )
    result = run_python(code)
    if result.returncode != 0 and "No module named" in result.stderr:
        pytest.skip(f"no {runner} sub-interpreter support in this interpreter")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    sub = [line for line in lines if line.startswith("SUB")]
    assert len(sub) == 1 and sub[0].startswith("SUB ImportError:"), result.stdout
    assert "subinterpreters" in sub[0].replace("-", ""), sub[0]
    assert "MAIN True True" in lines


def test_exit_after_import_is_clean_and_hook_registered_once():
    result = run_python(
        """
        import atexit, importlib, sys
        count = getattr(atexit, "_ncallbacks", lambda: None)
        before = count()
        import corvane._native
        del sys.modules["corvane._native"]
        importlib.import_module("corvane._native")
        after = count()
        print(None if before is None else after - before)
        """
    )
    assert result.returncode == 0
    assert result.stderr == ""
    assert result.stdout.strip() in ("1", "None")


def test_only_the_entry_point_is_exported():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm not available")
    out = subprocess.run(
        [nm, "-D", "--defined-only", native.__file__],
        capture_output=True, text=True, timeout=60, check=True,
    ).stdout
    symbols = [line.split()[-1] for line in out.splitlines() if line.strip()]
    assert symbols == ["PyInit__native"]
