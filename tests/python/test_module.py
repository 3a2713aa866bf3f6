"""The module as a user meets it: its stub, its help, its install and the walk-through of docs/python.md."""

import ast
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

import gamma_survey as gs
from gamma_survey import _native
from conftest import BUILD_DIR, SOURCE_DIR

STUB = pathlib.Path(_native.__file__).with_name("_native.pyi")


def stub_tree():
    return ast.parse(STUB.read_text())


def test_stub_names_every_public_name_with_a_docstring():
    tree = stub_tree()
    stubbed = {node.name: node for node in tree.body if isinstance(node, (ast.ClassDef, ast.FunctionDef))}
    public = {name for name in dir(_native) if not name.startswith("_")}
    assert public == set(stubbed)
    for name, node in stubbed.items():
        assert ast.get_docstring(node), name
        if not isinstance(node, ast.ClassDef):
            continue
        native = getattr(_native, name)
        members = {m.name: m for m in node.body if isinstance(m, ast.FunctionDef)}
        for member in vars(native):
            if member.startswith("_"):
                continue
            assert member in members, f"{name}.{member} is not in the stub"
            decorators = [ast.unparse(d) for d in members[member].decorator_list]
            if not any(d.endswith(".setter") for d in decorators):
                assert ast.get_docstring(members[member]), f"{name}.{member}"


def test_stub_keywords_match_the_module():
    """Keyword names and defaults of the functions as the module takes them."""
    for node in stub_tree().body:
        if not isinstance(node, ast.FunctionDef):
            continue
        signature = getattr(_native, node.name).__doc__.splitlines()[0]
        for arg in node.args.kwonlyargs + node.args.args:
            assert re.search(rf"\b{arg.arg}:", signature), f"{node.name}({arg.arg})"


@pytest.mark.parametrize("subject, words", [
    (gs.Spectrum, ["live_time", "seconds", "microseconds", "degrees", "metres", "keV"]),
    (gs.FitResult, ["nGy/h", "counts per minute", "unit of each label"]),
    (gs.Method, ["regions_kev", "keV", "whole seconds"]),
    (gs.evaluate_run, ["threads", "progress", "GIL"]),
])
def test_help_shows_units(subject, words):
    import pydoc
    text = " ".join(w for w in pydoc.render_doc(subject, renderer=pydoc.plaintext).split() if w != "|")
    for word in words:
        assert word in text, word


def test_version_is_the_projects():
    cmake_lists = (SOURCE_DIR / "CMakeLists.txt").read_text()
    assert re.search(rf"project\(\w+ VERSION {re.escape(gs.__version__)}\b", cmake_lists)


def test_install_into_a_prefix(tmp_path):
    cmake = os.environ.get("CMAKE_COMMAND_BIN", shutil.which("cmake"))
    site = os.environ.get("SURVEY_PYTHON_SITE_DIR")
    if cmake is None or site is None or not (BUILD_DIR / "cmake_install.cmake").is_file():
        pytest.skip("run by ctest from the build, which names cmake and the site folder")
    subprocess.run([cmake, "--install", str(BUILD_DIR), "--prefix", str(tmp_path), "--component", "python"],
                   check=True, capture_output=True)
    environment = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    environment["PYTHONPATH"] = str(tmp_path / site)
    done = subprocess.run([sys.executable, "-c", "import gamma_survey; print(gamma_survey.__file__)"],
                          cwd=tmp_path, env=environment, capture_output=True, text=True, check=True)
    assert done.stdout.strip().startswith(str(tmp_path / site / "gamma_survey"))
    assert (tmp_path / site / "gamma_survey" / "_native.pyi").is_file()
    assert (tmp_path / site / "gamma_survey" / "py.typed").is_file()


def test_walkthrough_runs(survey, tmp_path, monkeypatch):
    text = (SOURCE_DIR / "docs" / "python.md").read_text()
    blocks = re.findall(r"```python\n(.*?)```", text, re.S)
    assert len(blocks) >= 5
    shutil.copytree(survey, tmp_path / "survey")
    monkeypatch.chdir(tmp_path)
    namespace = {}
    with _no_warnings():
        for block in blocks:
            exec(compile(block, "docs/python.md", "exec"), namespace)
    assert (tmp_path / "survey_export.gpkg").is_file()
    try:
        import matplotlib  # noqa: F401
        assert (tmp_path / "spectrum_with_model.png").stat().st_size > 10000
    except ImportError:
        pass
    try:
        import geopandas
        assert len(geopandas.read_file(tmp_path / "survey.gpkg")) == 40
    except ImportError:
        pass


class _no_warnings:
    """The walk-through warns of nothing of its own."""

    def __enter__(self):
        import warnings
        self.catcher = warnings.catch_warnings(record=True)
        self.caught = self.catcher.__enter__()
        warnings.simplefilter("always", gs.InputWarning)

    def __exit__(self, *exc):
        self.catcher.__exit__(*exc)
        assert not [w for w in self.caught if issubclass(w.category, gs.InputWarning)]
