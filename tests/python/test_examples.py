import ast
import os
import pathlib
import subprocess
import sys
from importlib import metadata

import dururovezo
import dururovezo_tools

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_quickstart_runs():
    out = subprocess.run(
        [sys.executable, str(ROOT / "examples" / "quickstart.py")], capture_output=True, text=True, check=True
    ).stdout
    assert "query:" in out and "model saved and reloaded" in out


def test_type_stub_is_installed_and_matches_the_module():
    site = pathlib.Path(os.path.dirname(dururovezo.__file__))
    stub = site / "dururovezo.pyi"
    # The same stub as a stub package (PEP 561), and the companion's marker.
    assert (site / "dururovezo-stubs" / "__init__.pyi").read_bytes() == stub.read_bytes()
    assert (pathlib.Path(dururovezo_tools.__file__).parent / "py.typed").is_file()
    tree = ast.parse(stub.read_text(encoding="utf-8"))
    classes = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}
    assert set(classes) == {"BM25", "Jieba"}
    for name, node in classes.items():
        methods = {f.name for f in node.body if isinstance(f, ast.FunctionDef)}
        runtime = {m for m in vars(getattr(dururovezo, name)) if not m.startswith("_")} | {"__init__"}
        assert methods == runtime, name


def test_version_and_licence_files_come_with_the_distribution():
    distribution = metadata.distribution("dururovezo")
    assert dururovezo_tools.__version__ == distribution.version == metadata.version("dururovezo")
    assert not hasattr(dururovezo, "__version__")
    licences = {pathlib.PurePosixPath(str(f)).name: f for f in distribution.files if "licenses" in str(f)}
    assert "Apache License" in licences["LICENSE"].read_text()
    assert "CC BY-SA 4.0" in licences["ATTRIBUTION.md"].read_text()
    assert distribution.metadata["License-Expression"] == "Apache-2.0 AND CC-BY-SA-4.0"
