"""The type stubs and docstrings describe the module as it is."""

import ast
import inspect
import pathlib

import vorn
from vorn import _vorn

STUB = pathlib.Path(vorn.__file__).with_name("_vorn.pyi")


def stub_members():
    """Top-level names of the stub, and each class's members."""
    tree = ast.parse(STUB.read_text())
    names, members = set(), {}
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
        if isinstance(node, ast.ClassDef):
            members[node.name] = {
                n.name if isinstance(n, ast.FunctionDef) else
                n.target.id if isinstance(n, ast.AnnAssign) else n.targets[0].id
                for n in node.body if isinstance(n, (ast.FunctionDef, ast.AnnAssign, ast.Assign))}
    return names, members


def public(names):
    return {n for n in names if not n.startswith("_")}


def test_stub_names_every_public_name_of_the_module():
    names, _ = stub_members()
    module_names = public(dir(_vorn))
    helpers = {"ArrayLike", "FloatMatrix"}
    assert module_names == names - helpers
    assert public(dir(vorn)) >= module_names


def test_stub_classes_list_every_public_member():
    _, members = stub_members()
    for name, stub in members.items():
        cls = getattr(_vorn, name)
        if issubclass(cls, Exception):
            continue
        # An enum's stub lists its values; any other class its members.
        actual = set(cls.__members__) if hasattr(cls, "__members__") else public(vars(cls))
        assert actual == public(stub), name


def test_every_function_and_class_is_documented():
    for name in public(dir(_vorn)):
        item = getattr(_vorn, name)
        if inspect.isclass(item) or callable(item):
            assert inspect.getdoc(item), name
    assert vorn.__doc__ and _vorn.__doc__
