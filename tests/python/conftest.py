"""Shared fixtures: the built programs and a survey evaluated by them."""

import os
import pathlib
import shutil
import subprocess

import pytest

SOURCE_DIR = pathlib.Path(os.environ.get("SURVEY_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
BUILD_DIR = pathlib.Path(os.environ.get("SURVEY_BUILD_DIR", SOURCE_DIR / "build"))
BIN_DIR = pathlib.Path(os.environ.get("SURVEY_BIN_DIR", BUILD_DIR / "bin"))
FIXTURES = SOURCE_DIR / "tests" / "fixtures"
REAL_DATA = SOURCE_DIR.parent / "shared" / "data" / "real"


def run(program, *args, cwd, statuses=(0,)):
    """Runs a built program; returns its completed process, checked for `statuses`."""
    done = subprocess.run([str(BIN_DIR / program), *map(str, args)], cwd=cwd, capture_output=True, text=True)
    assert done.returncode in statuses, f"{program} {args}: {done.returncode}\n{done.stderr}"
    return done


def make_run(folder, count, seed, *corvane_args):
    """A generated survey in `folder`, summed and evaluated by the programs."""
    run("make_survey", "-n", count, "-s", seed, "-o", folder, cwd=folder.parent)
    run("Tesmoconvertor_v2", "--quiet", cwd=folder, statuses=(1,))
    run("corvane", "--quiet", *corvane_args, cwd=folder)
    return folder


@pytest.fixture(scope="session")
def survey(tmp_path_factory):
    """40 measurements evaluated with the details table and the Poisson fit. Read only."""
    return make_run(tmp_path_factory.mktemp("survey") / "survey", 40, 5, "--details", "details.csv", "--fit", "poisson")


@pytest.fixture
def scratch_survey(survey, tmp_path):
    """A copy of the survey that a test may change."""
    copy = tmp_path / "survey"
    shutil.copytree(survey, copy)
    return copy
