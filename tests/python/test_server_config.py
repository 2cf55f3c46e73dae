"""Server construction: the published signature, argument conversion (TypeError,
OverflowError), the checks in their fixed order with their fixed ValueError texts,
and the state of a server that was never started."""

import inspect
import pathlib

import pytest

import corvane._native as native
from corvane._native import Server, StaticPolicyWrapper

SIGNATURE = (
    '(root, bind="127.0.0.1", port=8000, policy=None, handler=None, public=False, '
    "max_connections=64, max_file_streams=32, max_python_callbacks=8, header_timeout_secs=10, "
    "connection_total_timeout_secs=60, handler_timeout_secs=30, "
    'graceful_shutdown_timeout_secs=10, request_body_mode="reject", max_request_body_bytes=0, '
    'body_timeout_secs=30, incomplete_body_policy="close")'
)


@pytest.fixture
def root(tmp_path):
    return str(tmp_path)


def test_class_shape():
    assert Server.__text_signature__ == SIGNATURE
    assert Server.__doc__ == ""
    assert Server.__module__ == "builtins"
    assert Server.start.__text_signature__ == "($self)"
    assert Server.force_shutdown.__text_signature__ == "($self, timeout_secs=10.0)"
    with pytest.raises(TypeError):

        class Sub(Server):  # final
            pass


def test_fresh_server_has_no_address(root):
    s = Server(root)
    assert s.addr is None
    assert s.state == "created"
    assert repr(s) == "<Server not started>"


def test_all_seventeen_by_position(root):
    s = Server(root, "127.0.0.1", 0, None, None, False, 1, 1, 1, 1, 1, 1, 1, "buffer", 1, 1,
               "close")
    assert s.state == "created"
    with pytest.raises(TypeError):
        Server(root, "127.0.0.1", 0, None, None, False, 1, 1, 1, 1, 1, 1, 1, "buffer", 1, 1,
               "close", 1)


@pytest.mark.parametrize("kwargs", [
    {"bind": "[::1]"},
    {"bind": "192.168.1.10"},
    {"bind": "0.0.0.0", "public": True},
    {"bind": "[::]", "public": True},
    {"port": 0},
    {"port": 65535},
    {"request_body_mode": "reject", "max_request_body_bytes": 1024},
    {"request_body_mode": "stream", "max_request_body_bytes": 1},
    {"handler": 42},  # not callable: each request fails instead
    {"handler": None},
    {"policy": StaticPolicyWrapper(directory_listing=True)},
    {"max_connections": 2**64 - 1, "graceful_shutdown_timeout_secs": 2**64 - 1},
])
def test_accepted(root, kwargs):
    assert Server(root, **kwargs).state == "created"


@pytest.mark.parametrize("kwargs, arg", [
    ({"root": 1}, "root"),
    ({"root": pathlib.Path("/")}, "root"),
    ({"bind": 1}, "bind"),
    ({"port": "80"}, "port"),
    ({"port": 80.0}, "port"),
    ({"policy": native.StaticPolicy()}, "policy"),
    ({"policy": True}, "policy"),
    ({"public": 1}, "public"),
    ({"max_connections": 1.5}, "max_connections"),
    ({"header_timeout_secs": 1.5}, "header_timeout_secs"),
    ({"request_body_mode": None}, "request_body_mode"),
    ({"max_request_body_bytes": "1"}, "max_request_body_bytes"),
    ({"incomplete_body_policy": b"close"}, "incomplete_body_policy"),
])
def test_wrong_types_raise_type_error_naming_the_argument(tmp_path, kwargs, arg):
    kwargs = {"root": str(tmp_path), **kwargs}
    with pytest.raises(TypeError, match=f"'{arg}'"):
        Server(**kwargs)


@pytest.mark.parametrize("kwargs", [
    {"port": 70000},
    {"port": -1},
    {"max_connections": -1},
    {"max_python_callbacks": 2**64},
    {"body_timeout_secs": -5},
])
def test_out_of_range_integers_raise_overflow_error(root, kwargs):
    with pytest.raises(OverflowError):
        Server(root, **kwargs)


def test_missing_root_and_unknown_keyword():
    with pytest.raises(TypeError):
        Server()
    with pytest.raises(TypeError, match="unexpected keyword"):
        Server(".", backlog=5)


# Each case passes the check it names and fails the later ones too, so the message
# shows which check comes first.
CHECKS = [
    ({"bind": "::1"}, "invalid bind address"),
    ({"bind": "localhost"}, "invalid bind address"),
    ({"bind": "127.0.0.1:80"}, "invalid bind address"),
    ({"bind": "0.0.0.0", "max_connections": 0},
     "binding to 0.0.0.0 or :: requires public=True"),
    ({"bind": "[::]"}, "binding to 0.0.0.0 or :: requires public=True"),
    ({"root": "/does/not/exist", "max_connections": 0}, "max_connections must be greater than zero"),
    ({"max_file_streams": 0, "max_python_callbacks": 0},
     "max_file_streams must be greater than zero"),
    ({"max_python_callbacks": 0, "header_timeout_secs": 0},
     "max_python_callbacks must be greater than zero"),
    ({"header_timeout_secs": 0, "connection_total_timeout_secs": 0},
     "header_timeout_secs must be greater than zero"),
    ({"connection_total_timeout_secs": 0, "handler_timeout_secs": 0},
     "connection_total_timeout_secs must be greater than zero"),
    ({"handler_timeout_secs": 0, "graceful_shutdown_timeout_secs": 0},
     "handler_timeout_secs must be greater than zero"),
    ({"graceful_shutdown_timeout_secs": 0, "body_timeout_secs": 0},
     "graceful_shutdown_timeout_secs must be greater than zero"),
    ({"body_timeout_secs": 0, "request_body_mode": "bogus"},
     "body_timeout_secs must be greater than zero"),
    ({"request_body_mode": "Buffer", "max_request_body_bytes": 10},
     "request_body_mode must be 'reject', 'buffer', or 'stream'"),
    ({"request_body_mode": " reject"}, "request_body_mode must be 'reject', 'buffer', or 'stream'"),
    ({"request_body_mode": "buffer", "incomplete_body_policy": "x"},
     "buffer mode requires max_request_body_bytes > 0"),
    ({"request_body_mode": "stream"}, "stream mode requires max_request_body_bytes > 0"),
    ({"incomplete_body_policy": "CLOSE", "root": "/does/not/exist"},
     "incomplete_body_policy must be 'close'"),
]


@pytest.mark.parametrize("kwargs, message", CHECKS)
def test_checks_in_order(tmp_path, kwargs, message):
    kwargs = {"root": str(tmp_path), **kwargs}
    with pytest.raises(ValueError) as info:
        Server(**kwargs)
    assert info.value.args == (message,)


def test_root_must_be_an_existing_directory(tmp_path):
    f = tmp_path / "file.txt"
    f.write_text("x")
    with pytest.raises(ValueError) as info:
        Server(str(f))
    assert info.value.args == ("failed to create secure root: root path is not a directory",)
    with pytest.raises(ValueError, match=r"^failed to create secure root: .+"):
        Server(str(tmp_path / "missing"))
    with pytest.raises(ValueError, match=r"^failed to create secure root: .*NUL"):
        Server(str(tmp_path) + "\0x")


def test_signature_binds_like_the_published_one(root):
    sig = inspect.signature(Server)
    assert list(sig.parameters)[:3] == ["root", "bind", "port"]
    assert len(sig.parameters) == 17
    s = Server(root, port=0, incomplete_body_policy="close", bind="127.0.0.1")
    assert s.state == "created"
