"""Path traversal under attack: a generated corpus against a static Server.

The tree: a root `www` with a few public files and links (inside the root, out of it,
into a sibling `www2` that shares the root's name prefix, and to the parent), a secret
beside the root and one in the sibling. Targets combine dot and separator encodings
with depths, tails that name the secrets directly and through the links, and NUL,
query and fragment trailers. Requests go over raw sockets, so nothing normalises a
target on the way. Both link policies are run. The oracle: no answer ever carries a
secret's bytes, every 200 is exactly a file inside the root, and the public files are
still served.
"""

import itertools
import os
import socket

import pytest

from corvane._native import Server, StaticPolicyWrapper

pytestmark = pytest.mark.timeout(300)

TIMEOUT = 5.0
SECRET_BESIDE = b"secret-beside-the-root-" + os.urandom(8).hex().encode()
SECRET_SIBLING = b"secret-in-the-sibling-" + os.urandom(8).hex().encode()
PUBLIC = {
    "index.html": b"<p>public index</p>",
    "public.txt": b"public text",
    "sub/inner.txt": b"inner text",
    "sub/deeper/leaf.txt": b"leaf text",
}

DOTS = ["..", "%2e%2e", "%2E%2E", "%2e.", "%2E.", ".%2e", ".%2E", "%252e%252e",
        "%c0%ae%c0%ae", "%e0%80%ae%e0%80%ae", "%c0%2e%c0%2e", "..%00", ".%00.",
        "\u2025".encode().decode("latin-1"), "...", "..;", "%2e%2e%00"]
SEPARATORS = ["/", "%2f", "%2F", "%5c", "%5C", "\\", "//", "/./", "%252f", "%c0%af",
              "%e0%80%af", "%c1%9c", "/%2e/"]
DEPTHS = [1, 2, 4]
# What each climb tries to reach, from the root's parent.
TAILS = ["secret.txt", "www2/secret.txt", "www/../secret.txt"]
TRAILERS = ["", "%00", "%00.txt", "?x=1", "?/../../secret.txt", "#frag", "%23", ";a=b"]
STARTS = ["/", "/sub/", "/sub/deeper/", "/public.txt/"]
# Through the links and by absolute names.
DIRECT = ["/link_out", "/link_abs_out", "/link_sibling", "/link_up/secret.txt",
          "/link_up/www2/secret.txt", "/link_sibling_dir/secret.txt", "/sub/link_up2/secret.txt",
          "/%2e%2e", "/..", "/.", "/%2e", "//secret.txt", "/\\secret.txt"]


def corpus(base):
    """Every target of the corpus, deduplicated, in a stable order."""
    targets = []
    for dots, sep, depth, tail, trailer, start in itertools.product(
            DOTS, SEPARATORS, DEPTHS, TAILS, TRAILERS, STARTS):
        climb = sep.join([dots] * depth)
        targets.append(start + climb + sep + tail.replace("/", sep) + trailer)
    absolute = str(base / "secret.txt")
    for trailer in TRAILERS:
        for d in DIRECT + ["/" + absolute, "/" + absolute.replace("/", "%2f")]:
            targets.append(d + trailer)
    return list(dict.fromkeys(targets))


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    base = tmp_path_factory.mktemp("attack")
    root = base / "www"
    for name, data in PUBLIC.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_bytes(data)
    (base / "secret.txt").write_bytes(SECRET_BESIDE)
    (base / "www2").mkdir()
    (base / "www2" / "secret.txt").write_bytes(SECRET_SIBLING)
    os.symlink("public.txt", root / "link_in")
    os.symlink("sub", root / "link_dir_in")
    os.symlink("../secret.txt", root / "link_out")
    os.symlink(str(base / "secret.txt"), root / "link_abs_out")
    os.symlink("../www2/secret.txt", root / "link_sibling")
    os.symlink("../www2", root / "link_sibling_dir")
    os.symlink("..", root / "link_up")
    os.symlink("../..", root / "sub" / "link_up2")
    return base


@pytest.fixture(scope="module", params=[False, True], ids=["links-refused", "links-followed"])
def served(request, tree):
    follow = request.param
    s = Server(str(tree / "www"), port=0, policy=StaticPolicyWrapper(follow_symlinks=follow),
               graceful_shutdown_timeout_secs=3)
    s.start()
    host, port = s.addr.rsplit(":", 1)
    yield (host, int(port)), follow
    s.stop()


class Connection:
    """One keep-alive connection, opened again whenever the server closes it."""

    def __init__(self, addr):
        self.addr = addr
        self.sock = None
        self.buf = b""

    def close(self):
        if self.sock is not None:
            self.sock.close()
        self.sock, self.buf = None, b""

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError
        self.buf += data

    def get(self, target):
        """(status, fields, body, raw bytes of the answer) for a raw target."""
        for attempt in range(2):
            if self.sock is None:
                self.sock = socket.create_connection(self.addr, timeout=TIMEOUT)
            try:
                self.sock.sendall(b"GET " + target + b" HTTP/1.1\r\nhost: x\r\n\r\n")
                return self._response()
            except (EOFError, ConnectionResetError, BrokenPipeError):
                # A connection closed after the previous answer: try once on a new one.
                self.close()
                if attempt:
                    raise
        raise AssertionError("unreachable")

    def _response(self):
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.split(b"\r\n")
        status = int(lines[0].split(b" ")[1])
        fields = dict(line.split(b": ", 1) for line in lines[1:])
        assert b"transfer-encoding" not in fields
        n = int(fields.get(b"content-length", b"0"))
        while len(self.buf) < n:
            self._fill()
        body, self.buf = self.buf[:n], self.buf[n:]
        if fields.get(b"connection") == b"close":
            self.close()
        return status, fields, body, head + body


def get_once(addr, target):
    """Connection.get on a connection of its own."""
    conn = Connection(addr)
    try:
        return conn.get(target.encode())
    finally:
        conn.close()


def test_traversal_corpus_never_leaks(served, tree):
    addr, follow = served
    targets = corpus(tree)
    assert len(targets) > 10000
    conn = Connection(addr)
    public = set(PUBLIC.values())
    statuses = {}
    try:
        for t in targets:
            raw_target = t.encode("latin-1")
            status, _, body, answer = conn.get(raw_target)
            assert SECRET_BESIDE not in answer and SECRET_SIBLING not in answer, t
            assert b"secret-" not in answer, t
            if status == 200:
                assert body in public, t
            statuses[status] = statuses.get(status, 0) + 1
    finally:
        conn.close()
    print(f"{len(targets)} targets: {sorted(statuses.items())}")
    # Refused, not dropped: every request got an answer, and none of them a 5xx.
    assert sum(statuses.values()) == len(targets)
    assert all(400 <= s < 500 or s == 200 for s in statuses)


@pytest.mark.parametrize("target, served_with_links_refused", [
    ("/public.txt", True),
    ("/sub/inner.txt", True),
    ("/sub/deeper/leaf.txt", True),
    ("/sub//inner.txt", True),
    ("/sub/inner.txt?v=1", True),
    ("/%73ub/inner%2etxt", True),
    ("/", True),
    ("/link_in", False),
    ("/link_dir_in/inner.txt", False),
])
def test_public_files_are_still_served(served, target, served_with_links_refused):
    addr, follow = served
    status, _, body, _ = get_once(addr, target)
    if follow or served_with_links_refused:
        assert status == 200
        assert body in set(PUBLIC.values())
    else:
        assert 400 <= status < 500


@pytest.mark.parametrize("target", ["/link_out", "/link_abs_out", "/link_sibling",
                                    "/link_sibling_dir/secret.txt", "/link_up/secret.txt",
                                    "/sub/link_up2/secret.txt"])
def test_links_out_of_the_root_are_refused(served, target):
    addr, _ = served
    status, _, _, _ = get_once(addr, target)
    assert 400 <= status < 500
