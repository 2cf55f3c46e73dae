"""StaticPolicy, SecureRoot and the resolved resources over a temporary tree: files,
directories, links on both routes, dot names, special files, listings, child
lookups, and directories that change after they were resolved."""

import os
import re

import pytest

import corvane._native as native
from corvane._native import PathPolicy, RequestTarget, SecureRoot, StaticPolicy

import child_process


NOFOLLOW = StaticPolicy()
FOLLOW = StaticPolicy(follow_symlinks=True)


def make_tree(base):
    """root/ with files, directories, dot names, links and a FIFO; siblings outside."""
    root = base / "root"
    (root / "sub" / "deeper").mkdir(parents=True)
    (root / "hello.txt").write_bytes(b"hello world\n")
    (root / "sub" / "inner.txt").write_bytes(b"inner")
    (root / ".env").write_bytes(b"SECRET=1")
    (root / ".config").mkdir()
    (root / ".config" / "settings.json").write_bytes(b"{}")
    for odd in ("a%2Fb", "q?x"):
        (root / odd).mkdir()
        (root / odd / "child.txt").write_bytes(b"odd")
    (base / "outside.txt").write_bytes(b"outside")
    (base / "root2").mkdir()
    (base / "root2" / "f.txt").write_bytes(b"sibling")
    os.symlink("hello.txt", root / "link_in")
    os.symlink("sub", root / "link_dir")
    os.symlink("../outside.txt", root / "link_out")
    os.symlink("../root2/f.txt", root / "link_sibling")
    os.mkfifo(root / "fifo")
    return root


@pytest.fixture
def tree(tmp_path):
    return make_tree(tmp_path)


def run_python(code, timeout=60):
    return child_process.run_python(code, timeout)


def outcome(res):
    """kind, plus the denial's (message, code) for a denied resource."""
    return (res.kind, res.denied_reason) if res.is_denied else (res.kind,)


# --- StaticPolicy ---------------------------------------------------------------------

def test_static_policy():
    assert StaticPolicy.__text_signature__ == (
        "(directory_listing=False, follow_symlinks=False, allow_dotfiles=False)")
    assert StaticPolicy.__module__ == "builtins"
    p = StaticPolicy()
    assert (p.directory_listing, p.follow_symlinks, p.allow_dotfiles) == (False, False, False)
    assert repr(p) == (
        "StaticPolicy(directory_listing=false, follow_symlinks=false, allow_dotfiles=false)")
    q = StaticPolicy(True, allow_dotfiles=True)
    assert (q.directory_listing, q.follow_symlinks, q.allow_dotfiles) == (True, False, True)
    assert repr(q) == (
        "StaticPolicy(directory_listing=true, follow_symlinks=false, allow_dotfiles=true)")
    assert StaticPolicy() != StaticPolicy()
    for bad in ({"directory_listing": 1}, {"follow_symlinks": None}, {"allow_dotfiles": "x"}):
        with pytest.raises(TypeError, match=next(iter(bad))):
            StaticPolicy(**bad)
    with pytest.raises(TypeError):
        type("Sub", (StaticPolicy,), {})


# --- SecureRoot -----------------------------------------------------------------------

def test_secure_root_shape(tree):
    assert SecureRoot.__text_signature__ == "(path, policy=None)"
    assert SecureRoot.__module__ == "builtins"
    assert SecureRoot.resolve.__text_signature__ == "($self, target)"
    assert SecureRoot.resolve_path.__text_signature__ == "($self, raw_path, path_policy=None)"
    root = SecureRoot(str(tree))
    assert repr(root) == 'SecureRoot("%s")' % os.path.realpath(tree)
    policy = root.policy
    assert isinstance(policy, StaticPolicy) and policy is not root.policy
    assert repr(policy) == repr(StaticPolicy())
    assert repr(SecureRoot(tree, StaticPolicy(True, True, True)).policy) == repr(
        StaticPolicy(True, True, True))


def test_secure_root_shows_the_canonical_path(tree, tmp_path):
    os.symlink(tree, tmp_path / "alias")
    assert repr(SecureRoot(tmp_path / "alias" / "sub" / "..")) == (
        'SecureRoot("%s")' % os.path.realpath(tree))


def test_secure_root_shows_undecodable_bytes(tmp_path):
    odd = os.path.join(os.fsencode(tmp_path), b"r\xff\"")
    os.mkdir(odd)
    expected = 'SecureRoot("%s/r\\xFF\\"")' % os.path.realpath(tmp_path)
    assert repr(SecureRoot(os.fsdecode(odd))) == expected


@pytest.mark.parametrize(
    "make,message",
    [
        (lambda t: t / "missing", r"^No such file or directory \(os error 2\)$"),
        (lambda t: t / "hello.txt", r"^root path is not a directory$"),
        (lambda t: str(t) + "\0x", r"NUL"),
    ],
)
def test_secure_root_refusals(tree, make, message):
    with pytest.raises(native.SecureRootError) as info:
        SecureRoot(make(tree))
    text, code = info.value.args
    assert re.search(message, text) and code == "io_error"


@pytest.mark.parametrize(
    "args",
    [(5,), (b"/tmp",), ("/tmp", "policy"), ("/tmp", PathPolicy())],
)
def test_secure_root_argument_errors(args):
    with pytest.raises(TypeError):
        SecureRoot(*args)


# Resolution on both routes: path -> (outcome without links followed, with links followed).
SYMLINK = ("denied", ("symlink denied", "symlink_denied"))
ESCAPE = ("denied", ("root escape denied", "root_escape_denied"))
RESOLUTIONS = [
    ("/hello.txt", ("file",), ("file",)),
    ("/", ("directory",), ("directory",)),
    ("/sub/", ("directory",), ("directory",)),
    ("/sub/inner.txt", ("file",), ("file",)),
    ("/missing.txt", ("not_found",), ("not_found",)),
    ("/hello.txt/x", ("not_found",), ("not_found",)),
    ("/link_in", SYMLINK, ("file",)),
    ("/link_dir/inner.txt", SYMLINK, ("file",)),
    ("/link_out", SYMLINK, ESCAPE),
    ("/link_sibling", SYMLINK, ESCAPE),
    ("/a%252Fb/child.txt", ("file",), ("file",)),
]


@pytest.mark.parametrize("path,plain,follow", RESOLUTIONS, ids=[r[0] for r in RESOLUTIONS])
def test_resolution_on_both_routes(tree, path, plain, follow):
    assert outcome(SecureRoot(tree).resolve_path(path)) == plain
    assert outcome(SecureRoot(tree, FOLLOW).resolve_path(path)) == follow
    target = RequestTarget.parse(path)
    assert outcome(SecureRoot(tree).resolve(target)) == plain
    assert outcome(SecureRoot(tree, FOLLOW).resolve(target)) == follow


def test_special_files_come_back_at_once(tree):
    # Opening a FIFO for reading would block until a writer comes; bounded here.
    proc = run_python(f"""
        from corvane._native import SecureRoot, StaticPolicy
        for policy in (StaticPolicy(), StaticPolicy(follow_symlinks=True)):
            root = SecureRoot({str(tree)!r}, policy)
            print(root.resolve_path("/fifo").kind,
                  root.resolve_path("/").directory.resolve_child("fifo").kind)
    """, timeout=30)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["not_found"] * 4


def test_dot_names(tree):
    root = SecureRoot(tree)
    with pytest.raises(native.PathPolicyError) as info:
        root.resolve_path("/.env")
    assert info.value.args == ("dotfile denied", "dotfile_denied")
    # The path policy lets the name through; the root's own rule still refuses it.
    res = root.resolve_path("/.env", PathPolicy(allow_dotfiles=True))
    assert outcome(res) == ("denied", ("dotfile denied", "dotfile_denied"))
    assert repr(res) == "ResolvedResource(kind='denied', reason=\"dotfile denied\")"
    assert outcome(root.resolve(RequestTarget.parse("/.env", PathPolicy(True)))) == outcome(res)
    for policy in (StaticPolicy(allow_dotfiles=True), StaticPolicy(follow_symlinks=True,
                                                                   allow_dotfiles=True)):
        assert SecureRoot(tree, policy).resolve_path("/.env").kind == "file"
    # The link-following route judges every name before touching the file system.
    assert outcome(SecureRoot(tree).resolve_path("/missing/.env", PathPolicy(True))) == (
        "not_found",)
    assert outcome(SecureRoot(tree, FOLLOW).resolve_path("/missing/.env", PathPolicy(True))) == (
        "denied", ("dotfile denied", "dotfile_denied"))


def test_resolve_path_applies_confinement(tree):
    root = SecureRoot(tree)
    with pytest.raises(native.PathPolicyError) as info:
        root.resolve_path("/a/../hello.txt")
    assert info.value.args == ("parent component (..)", "traversal_denied")
    # Backslashes are refused without a path policy, whatever the root allows.
    with pytest.raises(native.PathPolicyError, match="separator ambiguity"):
        SecureRoot(tree, StaticPolicy(allow_dotfiles=True)).resolve_path("/a\\b")
    assert root.resolve_path("/a\\b", PathPolicy(reject_backslash=False)).kind == "not_found"
    with pytest.raises(TypeError):
        root.resolve("/hello.txt")
    with pytest.raises(TypeError):
        root.resolve_path("/hello.txt", StaticPolicy())


def test_resource_accessors(tree):
    root = SecureRoot(tree)
    kinds = {
        "file": root.resolve_path("/hello.txt"),
        "directory": root.resolve_path("/sub"),
        "not_found": root.resolve_path("/missing.txt"),
        "denied": root.resolve_path("/link_in"),
    }
    for kind, res in kinds.items():
        assert res.kind == kind
        assert [res.is_file, res.is_directory, res.is_not_found, res.is_denied] == [
            kind == k for k in ("file", "directory", "not_found", "denied")]
    assert repr(kinds["file"]) == "ResolvedResource(kind='file')"
    assert repr(kinds["directory"]) == "ResolvedResource(kind='directory')"
    assert repr(kinds["not_found"]) == "ResolvedResource(kind='not_found')"
    assert repr(kinds["denied"]) == "ResolvedResource(kind='denied', reason=\"symlink denied\")"
    errors = [
        ("file", "resource is not a file", "not_a_file"),
        ("directory", "resource is not a directory", "not_a_directory"),
        ("denied_reason", "resource is not denied", "not_denied"),
    ]
    for attr, message, code in errors:
        for kind, res in kinds.items():
            if attr.startswith(kind):
                continue
            with pytest.raises(native.CorvaneError) as info:
                getattr(res, attr)
            assert type(info.value) is native.CorvaneError
            assert info.value.args == (message, code)
    for cls in (native.ResolvedResource, native.ResolvedFile, native.ResolvedDirectory):
        with pytest.raises(TypeError, match="^No constructor defined for " + cls.__name__):
            cls()


def test_resolved_file(tree):
    f = SecureRoot(tree).resolve_path("/sub/inner.txt").file
    st = os.stat(tree / "sub" / "inner.txt")
    assert f.length == 5
    assert f.modified == pytest.approx(st.st_mtime_ns / 1e9)
    assert f.content_type == "text/plain; charset=utf-8"
    assert f.safe_relative_components == ["sub", "inner.txt"]
    assert repr(f) == 'ResolvedFile(length=5, content_type="text/plain; charset=utf-8")'


def test_modified_before_the_epoch_is_none(tree):
    os.utime(tree / "hello.txt", ns=(0, -5_000_000_000))
    f = SecureRoot(tree).resolve_path("/hello.txt").file
    assert f.modified is None
    assert native.generate_etag(f) is None


def test_listing(tree):
    d = SecureRoot(tree).resolve_path("/").directory
    assert native.ResolvedDirectory.list.__text_signature__ == "($self)"
    assert d.safe_relative_components == []
    assert repr(d) == "ResolvedDirectory(components=[])"
    assert d.list() == [("a%2Fb", True), ("fifo", False), ("hello.txt", False), ("q?x", True),
                        ("sub", True)]
    # Links are listed (as non-directories) only where they may be followed.
    follow = SecureRoot(tree, FOLLOW).resolve_path("/").directory.list()
    assert ("link_dir", False) in follow and ("link_out", False) in follow
    dots = SecureRoot(tree, StaticPolicy(allow_dotfiles=True)).resolve_path("/").directory
    assert [name for name, _ in dots.list()][:2] == [".config", ".env"]


def test_listing_order_is_by_name_bytes(tmp_path):
    for name in ("b", "B", "a.txt", "é", "Z"):
        (tmp_path / name).write_bytes(b"")
    (tmp_path / "a").mkdir()
    assert SecureRoot(tmp_path).resolve_path("/").directory.list() == [
        ("B", False), ("Z", False), ("a", True), ("a.txt", False), ("b", False), ("é", False)]


CHILDREN = [
    ("inner.txt", ("file",)),
    ("deeper", ("directory",)),
    ("missing", ("not_found",)),
    ("..", ("denied", ("parent component (..)", "traversal_denied"))),
    (".", ("denied", ("current component (.)", "current_component"))),
    ("a/b", ("denied", ("separator ambiguity", "separator_ambiguity"))),
    ("a\\b", ("denied", ("separator ambiguity", "separator_ambiguity"))),
    ("", ("denied", ("empty path", "empty_path"))),
    ("a\0b", ("denied", ("NUL byte in path", "nul_byte"))),
    (".hidden", ("denied", ("dotfile denied", "dotfile_denied"))),
]


@pytest.mark.parametrize("policy", [NOFOLLOW, FOLLOW], ids=["nofollow", "follow"])
@pytest.mark.parametrize("child,expected", CHILDREN, ids=[repr(c[0]) for c in CHILDREN])
def test_resolve_child(tree, policy, child, expected):
    d = SecureRoot(tree, policy).resolve_path("/sub").directory
    assert outcome(d.resolve_child(child)) == expected


def test_resolve_child_results_are_usable(tree):
    d = SecureRoot(tree).resolve_path("/sub").directory
    assert repr(d) == 'ResolvedDirectory(components=["sub"])'
    deeper = d.resolve_child("deeper").directory
    assert deeper.safe_relative_components == ["sub", "deeper"]
    assert deeper.list() == []
    f = d.resolve_child(child="inner.txt").file
    assert f.safe_relative_components == ["sub", "inner.txt"]
    with pytest.raises(TypeError):
        d.resolve_child(5)


@pytest.mark.parametrize("policy", [StaticPolicy(allow_dotfiles=True),
                                    StaticPolicy(follow_symlinks=True, allow_dotfiles=True)])
def test_directory_behind_a_dot_name(tree, policy):
    config = SecureRoot(tree, policy).resolve_path("/").directory.resolve_child(".config").directory
    assert config.list() == [("settings.json", False)]
    assert config.resolve_child("settings.json").kind == "file"


@pytest.mark.parametrize("policy", [NOFOLLOW, FOLLOW], ids=["nofollow", "follow"])
@pytest.mark.parametrize("raw,name", [("/a%252Fb", "a%2Fb"), ("/q%3Fx", "q?x")])
def test_directory_names_are_never_decoded_again(tree, policy, raw, name):
    d = SecureRoot(tree, policy).resolve_path(raw).directory
    assert d.safe_relative_components == [name]
    assert d.list() == [("child.txt", False)]
    assert d.resolve_child("child.txt").kind == "file"


NOT_A_DIRECTORY = ("path does not resolve to a directory", "not_a_directory")


@pytest.mark.parametrize("policy", [NOFOLLOW, FOLLOW], ids=["nofollow", "follow"])
def test_removed_directory(tree, policy):
    (tree / "gone").mkdir()
    d = SecureRoot(tree, policy).resolve_path("/gone").directory
    os.rmdir(tree / "gone")
    for call in (d.list, lambda: d.resolve_child("x")):
        with pytest.raises(native.SecureRootError) as info:
            call()
        assert info.value.args == NOT_A_DIRECTORY


def test_directory_moved_out_of_the_root(tree):
    (tree / "moving").mkdir()
    (tree / "moving" / "f.txt").write_bytes(b"f")
    d = SecureRoot(tree).resolve_path("/moving").directory
    os.rename(tree / "moving", tree.parent / "moved")
    with pytest.raises(native.SecureRootError) as info:
        d.list()
    assert info.value.args == NOT_A_DIRECTORY


def test_directory_moved_within_the_root_keeps_working(tree):
    (tree / "m").mkdir()
    (tree / "m" / "f.txt").write_bytes(b"f")
    d = SecureRoot(tree).resolve_path("/m").directory
    os.rename(tree / "m", tree / "sub" / "m")
    (tree / "m").mkdir()  # a different directory now has the old name
    assert d.list() == [("f.txt", False)]
    assert d.resolve_child("f.txt").kind == "file"


def test_out_of_descriptors_is_an_io_error(tree):
    proc = run_python(f"""
        import resource
        from corvane._native import SecureRoot, SecureRootError
        root = SecureRoot({str(tree)!r})
        d = root.resolve_path("/sub").directory
        resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))
        held = []
        try:
            while True:
                held.append(open("/dev/null"))
        except OSError:
            pass
        for call in (lambda: d.resolve_child("inner.txt"), d.list):
            try:
                call()
                print("no error")
            except SecureRootError as e:
                print(e.args[1], "os error 24" in e.args[0])
    """, timeout=30)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["io_error", "True", "io_error", "True"]


def test_root_keeps_serving_after_the_path_is_renamed(tree):
    root = SecureRoot(tree)
    os.rename(tree, tree.parent / "renamed")
    assert root.resolve_path("/hello.txt").kind == "file"
    assert repr(root) == 'SecureRoot("%s")' % os.path.realpath(tree)
