"""The type stubs describe the extension as it is: every public class,
function and method of _corvantis has a stub and every stub exists."""

import ast
import inspect
import os

import corvantis
from corvantis import _corvantis

STUBS = os.path.join(os.path.dirname(corvantis.__file__), "_corvantis.pyi")


def stubbed():
    tree = ast.parse(open(STUBS).read())
    names = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            members = set()
            for n in node.body:
                if isinstance(n, ast.FunctionDef):
                    members.add(n.name)
                elif isinstance(n, ast.AnnAssign):
                    members.add(n.target.id)
                elif isinstance(n, ast.Assign):
                    members.update(t.id for t in n.targets)
            names[node.name] = members
        elif isinstance(node, ast.FunctionDef):
            names[node.name] = None
        elif isinstance(node, ast.AnnAssign):
            names[node.target.id] = None
    return names


def public(obj):
    return {n for n in vars(obj) if not n.startswith("_") or n in ("__init__", "__enter__", "__exit__", "__iter__")}


def test_stubs_match_the_extension():
    stubs = stubbed()
    exported = {n for n in vars(_corvantis) if not n.startswith("_")}
    assert exported == set(stubs)
    for name, members in stubs.items():
        obj = getattr(_corvantis, name)
        if members is None or not inspect.isclass(obj):
            continue
        if name == "LinkType":
            assert members == set(obj.__members__)
            continue
        actual = public(obj) - {"__init__"} if "__init__" not in members else public(obj)
        assert members - {"__eq__"} <= actual | {"__eq__"}, f"{name}: stubs for missing members"
        assert actual <= members | {"__init__"}, f"{name}: members without stubs: {actual - members}"


def test_package_exports_everything_public():
    assert {n for n in vars(_corvantis) if not n.startswith("_")} <= set(corvantis.__all__)
    assert all(hasattr(corvantis, n) for n in corvantis.__all__)
