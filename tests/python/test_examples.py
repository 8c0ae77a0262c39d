import ast
import os
import pathlib
import subprocess
import sys

import dururovezo

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_quickstart_runs():
    out = subprocess.run(
        [sys.executable, str(ROOT / "examples" / "quickstart.py")], capture_output=True, text=True, check=True
    ).stdout
    assert "query:" in out and "model saved and reloaded" in out


def test_type_stub_is_installed_and_matches_the_module():
    stub = pathlib.Path(os.path.dirname(dururovezo.__file__)) / "dururovezo.pyi"
    tree = ast.parse(stub.read_text(encoding="utf-8"))
    classes = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}
    assert set(classes) == {"BM25", "Jieba"}
    for name, node in classes.items():
        methods = {f.name for f in node.body if isinstance(f, ast.FunctionDef)}
        runtime = {m for m in vars(getattr(dururovezo, name)) if not m.startswith("_")} | {"__init__"}
        assert methods == runtime, name
