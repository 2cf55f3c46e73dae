"""Child interpreters for what can hang: each imports the package under test and is
killed, failing the test, when it outlives its time limit."""

import os
import subprocess
import sys
import textwrap

import pytest

import corvane

PACKAGE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(corvane.__file__)))
LIMIT = 60


def child_env(**extra):
    """The environment in which a child imports the same corvane as the tests, with
    `extra` added."""
    env = dict(os.environ)
    env["PYTHONPATH"] = PACKAGE_DIR + os.pathsep + env.get("PYTHONPATH", "")
    env.update(extra)
    return env


def spawn(code, *args, env=None):
    """Starts `code` (dedented) with `args` as sys.argv[1:], stdout and stderr piped;
    `env` is added to the child's environment."""
    return subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env=child_env(**(env or {})),
    )


def finish(p, limit=LIMIT):
    """The child's (returncode, stdout, stderr); a child still running after `limit`
    seconds is killed and the test fails with what it printed."""
    try:
        out, err = p.communicate(timeout=limit)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
        pytest.fail(f"child hung\nstdout:\n{out}\nstderr:\n{err}")
    return p.returncode, out, err


def run(code, *args, limit=LIMIT, env=None):
    return finish(spawn(code, *args, env=env), limit)


def run_python(code, timeout=LIMIT, cwd=None, **env):
    """Runs `code` to its end in a fresh interpreter with `env` added to its environment;
    subprocess.TimeoutExpired when it outlives `timeout`."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=timeout, env=child_env(**env), cwd=cwd)
