"""Session checks shared by every test: the module under test is the one just built,
and no test can hang the run."""

import faulthandler
import os
import pathlib

import pytest

CHECKOUT = pathlib.Path(__file__).resolve().parents[2]
HOW_TO_RUN = (
    "run the tests against the build tree:\n"
    "    make test-python [PYTEST_ARGS='-k name']\n"
    "or\n"
    "    CORVANE_BUILD_DIR=$PWD/build PYTHONPATH=$PWD/build/python "
    ".venv/bin/python -m pytest tests/python"
)

# Beyond pytest-timeout's limit: when a test does not answer its timeout (stuck where
# no signal handler runs), dump every thread's stack and end the run.
BACKSTOP_EXTRA_SECS = 30


def _build_dir():
    return pathlib.Path(os.environ.get("CORVANE_BUILD_DIR") or CHECKOUT / "build").resolve()


def pytest_configure(config):
    build = _build_dir()
    try:
        import corvane
        import corvane._native as native
    except ImportError as e:
        raise pytest.UsageError(f"cannot import corvane._native ({e}); {HOW_TO_RUN}")
    for mod in (corvane, native):
        where = pathlib.Path(mod.__file__).resolve()
        if not where.is_relative_to(build):
            raise pytest.UsageError(
                f"{mod.__name__} was imported from {where}, not from the build tree "
                f"{build}; {HOW_TO_RUN}")


@pytest.fixture(autouse=True)
def _hang_backstop(request):
    marker = request.node.get_closest_marker("timeout")
    try:
        limit = float(marker.args[0] if marker and marker.args
                      else request.config.getini("timeout"))
    except (TypeError, ValueError):  # no pytest-timeout, or no limit set
        limit = 0.0
    if limit <= 0:
        yield
        return
    faulthandler.dump_traceback_later(limit + BACKSTOP_EXTRA_SECS, exit=True)
    try:
        yield
    finally:
        faulthandler.cancel_dump_traceback_later()
