"""The type stub _native.pyi shipped beside the extension agrees with the module:
the same names, the same class shapes and the same call signatures."""

import ast
import inspect
import pathlib

import pytest

import corvane
import corvane._native as native

# The stub of the package actually imported (build tree or installed), so a
# stub left out of the package files fails here too.
STUB_PATH = pathlib.Path(corvane.__file__).with_name("_native.pyi")

_KINDS = {
    "posonly": inspect.Parameter.POSITIONAL_ONLY,
    "args": inspect.Parameter.POSITIONAL_OR_KEYWORD,
    "vararg": inspect.Parameter.VAR_POSITIONAL,
    "kwonly": inspect.Parameter.KEYWORD_ONLY,
    "kwarg": inspect.Parameter.VAR_KEYWORD,
}
_NO_DEFAULT = inspect.Parameter.empty


@pytest.fixture(scope="module")
def stub():
    assert STUB_PATH.is_file(), f"{STUB_PATH} missing from the package"
    return ast.parse(STUB_PATH.read_text(encoding="utf-8"), filename=str(STUB_PATH))


def _decorators(node):
    return {d.id if isinstance(d, ast.Name) else d.attr for d in node.decorator_list}


def _members(body):
    """Name -> node for the definitions of a module or class body."""
    out = {}
    for node in body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            out[node.name] = node
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            out[node.target.id] = node
        elif isinstance(node, ast.Assign):
            for target in node.targets:
                if isinstance(target, ast.Name):
                    out[target.id] = node
    return out


def _params(func, drop_first):
    """[(name, kind, default)] of a stub def, defaults evaluated as literals."""
    a = func.args
    positional = [("posonly", p) for p in a.posonlyargs] + [("args", p) for p in a.args]
    defaults = [_NO_DEFAULT] * (len(positional) - len(a.defaults)) + [
        ast.literal_eval(d) for d in a.defaults
    ]
    out = [(p.arg, _KINDS[k], d) for (k, p), d in zip(positional, defaults)]
    if a.vararg:
        out.append((a.vararg.arg, _KINDS["vararg"], _NO_DEFAULT))
    for p, d in zip(a.kwonlyargs, a.kw_defaults):
        out.append((p.arg, _KINDS["kwonly"], _NO_DEFAULT if d is None else ast.literal_eval(d)))
    if a.kwarg:
        out.append((a.kwarg.arg, _KINDS["kwarg"], _NO_DEFAULT))
    return out[1:] if drop_first else out


def _runtime_params(obj, drop_first):
    params = list(inspect.signature(obj).parameters.values())
    if drop_first:
        params = params[1:]
    return [(p.name, p.kind, p.default) for p in params]


def _is_final(cls):
    return not cls.__flags__ & (1 << 10)  # Py_TPFLAGS_BASETYPE


def _runtime_classes():
    """(qualified name, class) for every registered class and its variant classes."""
    for name in native.__all__:
        obj = getattr(native, name)
        if isinstance(obj, type) and not issubclass(obj, BaseException):
            yield name, obj
            for attr, value in vars(obj).items():
                if isinstance(value, type):
                    yield f"{name}.{attr}", value


RUNTIME_CLASSES = dict(_runtime_classes())


def _stub_class(stub, qualname):
    node = None
    body = stub.body
    for part in qualname.split("."):
        node = _members(body).get(part)
        assert isinstance(node, ast.ClassDef), f"stub has no class {qualname}"
        body = node.body
    return node


def _checked_members(cls):
    """Members a caller uses: every non-dunder attribute, __match_args__, and the
    dunder methods that carry a text signature of their own (__enter__, __exit__)."""
    for attr, value in vars(cls).items():
        if (
            attr.startswith("__")
            and attr != "__match_args__"
            and type(value).__name__ != "method_descriptor"
        ):
            continue
        yield attr, value


def test_stub_parses_and_defines_exactly_the_module_names(stub):
    top = {k: v for k, v in _members(stub.body).items() if not k.startswith("_")}
    assert set(top) == set(native.__all__)
    declared_all = ast.literal_eval(_members(stub.body)["__all__"].value)
    assert declared_all == list(native.__all__)


@pytest.mark.parametrize("name", native.__all__)
def test_stub_kind_base_and_finality(stub, name):
    obj = getattr(native, name)
    node = _members(stub.body)[name]
    if not isinstance(obj, type):
        assert isinstance(node, ast.FunctionDef)
        return
    assert isinstance(node, ast.ClassDef)
    if issubclass(obj, BaseException):
        assert [ast.unparse(b) for b in node.bases] == [obj.__base__.__name__]
        return
    for qualname, cls in RUNTIME_CLASSES.items():
        if qualname != name and not qualname.startswith(name + "."):
            continue
        cnode = _stub_class(stub, qualname)
        assert ("final" in _decorators(cnode)) == _is_final(cls), qualname
        if "." in qualname:
            assert [ast.unparse(b) for b in cnode.bases] == [name]


@pytest.mark.parametrize("qualname", sorted(RUNTIME_CLASSES))
def test_stub_constructor_matches_text_signature(stub, qualname):
    cls = RUNTIME_CLASSES[qualname]
    members = _members(_stub_class(stub, qualname).body)
    ctors = [members[n] for n in ("__new__", "__init__") if n in members]
    if cls.__text_signature__ is None:
        # No constructor: calling the class raises TypeError.
        assert ctors == [], f"{qualname} declares a constructor it does not have"
        return
    assert len(ctors) == 1, f"{qualname} needs exactly one of __new__/__init__"
    assert _params(ctors[0], drop_first=True) == _runtime_params(cls, drop_first=False)


@pytest.mark.parametrize("qualname", sorted(RUNTIME_CLASSES))
def test_stub_members_match_runtime(stub, qualname):
    cls = RUNTIME_CLASSES[qualname]
    members = _members(_stub_class(stub, qualname).body)
    for attr, value in _checked_members(cls):
        node = members.get(attr)
        where = f"{qualname}.{attr}"
        assert node is not None, f"stub lacks {where}"
        if isinstance(value, type):
            assert isinstance(node, ast.ClassDef), where
        elif attr == "__match_args__":
            # ClassVar[tuple[Literal["a"], ...]] or ClassVar[tuple[()]]
            tup = node.annotation.slice.slice
            elts = tup.elts if isinstance(tup, ast.Tuple) else [tup]
            assert tuple(ast.literal_eval(e.slice) for e in elts) == value, where
        elif inspect.isgetsetdescriptor(value):
            assert isinstance(node, ast.FunctionDef) and "property" in _decorators(node), where
        elif isinstance(value, staticmethod):
            assert isinstance(node, ast.FunctionDef) and "staticmethod" in _decorators(node), where
            assert _params(node, False) == _runtime_params(value.__func__, False), where
        elif inspect.ismethoddescriptor(value):
            assert isinstance(node, ast.FunctionDef) and not _decorators(node), where
            assert _params(node, True) == _runtime_params(getattr(cls, attr), True), where
        else:
            # A class constant such as ClientMethod.Get.
            assert isinstance(node, ast.AnnAssign), where
            assert ast.unparse(node.annotation) == f"ClassVar[{type(value).__name__}]", where


@pytest.mark.parametrize(
    "name", [n for n in native.__all__ if not isinstance(getattr(native, n), type)]
)
def test_stub_function_signatures(stub, name):
    node = _members(stub.body)[name]
    assert _params(node, False) == _runtime_params(getattr(native, name), False)
