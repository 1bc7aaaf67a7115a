"""The README's Python example parses and names only what the package has,
so that what a newcomer copies does not rot with a rename."""

import ast
import os

import corvantis

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../README.md")


def example():
    text = open(README).read()
    section = text.index("## Using the library from Python")
    begin = text.index("```python\n", section) + len("```python\n")
    return text[begin:text.index("```\n", begin)]


def test_readme_example_uses_existing_names():
    tree = ast.parse(example())
    used = {node.attr for node in ast.walk(tree)
            if isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name) and node.value.id == "corvantis"}
    assert used and all(hasattr(corvantis, name) for name in used), used
    methods = {node.func.attr for node in ast.walk(tree)
               if isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute)
               and not (isinstance(node.func.value, ast.Name) and node.func.value.id == "corvantis")}
    known = set()
    for cls in (corvantis.Module, corvantis.System, corvantis.Entity, corvantis.LinkSpec):
        known |= set(dir(cls))
    assert methods <= known, methods - known
