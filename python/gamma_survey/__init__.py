"""The gamma-ray survey chain's readers and fits, for numpy and pandas.

Built from the same C++ libraries as the programs, so a spectrum evaluated
here gives the very bits the evaluation program writes.

Readers
    read_spectrum, read_spectra   a spectrum file of the system, IAEA SPE, N42
    read_method                   a method file (labels, units, standards, regions)
    read_dose                     the dose-rate calibration (dose.txt)
    read_result, read_details     result.txt and the details table as numpy
                                  structured arrays (frame=True: pandas DataFrames)

Fits
    evaluate        one spectrum with a method (the defined fit, optionally the
                    Poisson fit, and the fitted model per component)
    evaluate_many   a list of spectra on every core
    evaluate_run    a whole run folder (config.txt, dose.txt, the method file)
                    as the evaluation program evaluates it

Units: times in seconds (``*_us``: microseconds), activities in the unit of
each label of the method (``Method.units``), the dose rate in nGy/h, count
rates in counts per minute, positions in degrees and metres.
"""

from __future__ import annotations

import json
import os
import warnings as _warnings
from typing import Callable, List, Optional, Sequence, Union

import numpy as np

from . import _native
from ._native import (
    DoseCalibration,
    FitResult,
    FittedModel,
    InputWarning,
    Method,
    PoissonFit,
    Spectrum,
    SurveyError,
    evaluate,
    evaluate_many,
)

__all__ = [
    "DoseCalibration",
    "FitResult",
    "FittedModel",
    "InputWarning",
    "Method",
    "PoissonFit",
    "RunResult",
    "Spectrum",
    "SurveyError",
    "evaluate",
    "evaluate_many",
    "evaluate_run",
    "export_layer",
    "read_details",
    "read_dose",
    "read_method",
    "read_result",
    "read_spectra",
    "read_spectrum",
    "to_frame",
]

__version__: str = _native.__version__

PathLike = Union[str, "os.PathLike[str]"]


def read_spectra(path: PathLike) -> List[Spectrum]:
    """Every spectrum of a file: a system spectrum file gives one, an SPE file its
    one, an N42 file one per detector and measurement in file order."""
    return _native.read_spectra(os.fspath(path))


def read_dose(path: PathLike) -> DoseCalibration:
    """Reads a dose-rate calibration (dose.txt): raises SurveyError with the
    program's message when it cannot be read or holds fewer than five values."""
    return _native.read_dose(os.fspath(path))


def export_layer(details: PathLike, output: PathLike) -> dict:
    """Writes a details table as a GIS layer of points in EPSG:4326, every column a
    typed field, as ``survey-export`` does; the format follows the output's
    extension (.gpkg, .geojson, .json, .kml, .shp, .csv). Returns
    {'features': rows written, 'without_position': rows kept without a geometry}."""
    return _native.export_layer(os.fspath(details), os.fspath(output))


def read_spectrum(path: PathLike, *, detector: Optional[Union[str, int]] = None,
                  measurement: Optional[Union[str, int]] = None) -> Spectrum:
    """Reads one spectrum.

    A spectrum file of the system is read as the evaluation program reads it
    (times in microseconds, 1024 counts, the position line when there is
    one); its ``NAME.meta.json`` sidecar, beside it or in an imported
    survey's ``meta/det1/`` (``meta/det2/``), adds the energy calibration and
    what the source file said. An SPE file gives its
    one spectrum; in an N42 file ``detector`` (name, or 1-based number) and
    ``measurement`` (id, or 1-based number) choose one, the first of each
    by default.
    """
    path = os.fspath(path)
    spectrum = _native._read_spectrum(path, "" if detector is None else str(detector),
                                      "" if measurement is None else str(measurement))
    if spectrum.format == "system":
        sidecar = path + ".meta.json"
        # An imported survey keeps them apart: DIR/det1/NAME beside DIR/meta/det1/NAME.meta.json.
        detector_folder = os.path.dirname(os.path.abspath(path))
        in_survey = os.path.join(os.path.dirname(detector_folder), "meta", os.path.basename(detector_folder),
                                 os.path.basename(path) + ".meta.json")
        _attach_sidecar(spectrum, sidecar if os.path.isfile(sidecar) else in_survey)
    return spectrum


def _attach_sidecar(spectrum: Spectrum, sidecar: str) -> None:
    if not os.path.isfile(sidecar):
        return
    try:
        with open(sidecar, encoding="utf-8") as f:
            meta = json.load(f)
    except (OSError, ValueError) as error:
        _warnings.warn(f"{sidecar}: cannot be read as the spectrum's sidecar ({error}); it is left out",
                       InputWarning, stacklevel=3)
        return
    calibration = meta.get("energy_calibration")
    energy, unit, channels = None, "keV", 0
    if isinstance(calibration, dict) and calibration.get("coefficients"):
        energy = [float(c) for c in calibration["coefficients"]]
        unit = str(calibration.get("unit", "keV"))
        channels = int(calibration.get("channels", 0))
    _native._attach_sidecar(spectrum, energy, unit, channels, meta)


def read_method(path: PathLike, *, folder: Optional[PathLike] = None,
                energy_calibration: Optional[Sequence[float]] = None) -> Method:
    """Reads a method file.

    The spectra it names (``1#calib/std_K.spc``) are relative to ``folder``,
    by default the method file's own folder (in a run folder the two are the
    same). ``energy_calibration`` (coefficients of E = c0 + c1 x + ... in keV
    at channel x) gives ``Method.regions_kev``; the method file has no energy
    scale of its own. Raises SurveyError when the file cannot be read;
    warnings of the reader come as InputWarning.
    """
    path = os.path.abspath(os.fspath(path))
    folder = os.path.abspath(os.fspath(folder)) if folder is not None else os.path.dirname(path)
    method = _native._read_method(path, folder)
    if energy_calibration is not None:
        method.energy_calibration = [float(c) for c in energy_calibration]
    return method


def _structured(names: List[str], types: List[str], columns: list) -> np.ndarray:
    count = len(columns[0]) if columns else 0
    # Two components of one label give two columns of one name: the later ones get a number.
    seen = {}
    unique = []
    for name in names:
        seen[name] = seen.get(name, 0) + 1
        unique.append(name if seen[name] == 1 else f"{name}_{seen[name]}")
    names = unique
    dtype = []
    for name, kind, column in zip(names, types, columns):
        if kind == "str":
            width = max((len(v) for v in column), default=1)
            dtype.append((name, f"U{max(width, 1)}"))
        else:
            dtype.append((name, {"bool": "?", "f4": "f4", "f8": "f8"}[kind]))
    table = np.empty(count, dtype=dtype)
    for name, column in zip(names, columns):
        table[name] = column
    return table


def to_frame(table: np.ndarray):
    """A pandas DataFrame of a structured array, column for column, types kept."""
    try:
        import pandas
    except ImportError as error:
        raise ImportError("pandas is not installed: the tables stay numpy structured arrays "
                          "(Debian: apt-get install python3-pandas)") from error
    return pandas.DataFrame({name: table[name] for name in table.dtype.names})


def read_result(path: PathLike, *, frame: bool = False):
    """Reads result.txt into a structured array (frame=True: a DataFrame).

    The columns are named as the file's header names them: ``Name`` (the
    run-list word, its ``*`` included), one per component (its activity in
    the unit of its label), ``sdNAME[UNIT]``, ``qfit``, ``gain``,
    ``longitude``, ``latitude``, ``altitude``, ``weightF``, ``DRate``
    (nGy/h) and ``NAME[cpm]``; reals as printed there (two decimals), nan for
    a failed fit.
    """
    read = _native._read_result(os.fspath(path))
    names = read["names"]
    types = ["str"] + ["f8"] * (len(names) - 1)
    table = _structured(names, types, read["columns"])
    return to_frame(table) if frame else table


def read_details(path: PathLike, *, frame: bool = False):
    """Reads a details table (``corvane --details``) into a structured array.

    Columns by their header names, typed by the ``.csvt`` beside it: the name
    a string, reals float64 (an empty field is nan), flags bool.
    frame=True gives a DataFrame.
    """
    read = _native._read_details(os.fspath(path))
    table = _structured(read["names"], read["types"], read["columns"])
    return to_frame(table) if frame else table


class RunResult:
    """The evaluation of a run folder, point by point in run-list order.

    ``table`` is a structured array with the columns of the details table
    (same names, same values; single-precision results as float32, positions,
    times and the deviance as float64, flags bool, nan where the table has an
    empty field). ``frame()`` gives it as a DataFrame.
    """

    def __init__(self, read: dict, folder: str):
        self.folder = folder
        self.table: np.ndarray = _structured(read["names"], read["types"], read["columns"])
        self.method: Method = read["method"]
        self.method_file: str = read["method_file"]
        self.warnings: List[str] = list(read["warnings"])
        self.header: Optional[str] = read.get("header")
        self.result_lines: Optional[List[str]] = read.get("result_lines")

    @property
    def labels(self) -> List[str]:
        """Component names."""
        return self.method.labels

    @property
    def units(self) -> List[str]:
        """Unit of each component's activity."""
        return self.method.units

    def __len__(self) -> int:
        return len(self.table)

    def frame(self):
        """The table as a pandas DataFrame."""
        return to_frame(self.table)

    def result_text(self) -> str:
        """result.txt as the program writes it (needs result_lines=True)."""
        if self.result_lines is None:
            raise ValueError("evaluate_run(..., result_lines=True) keeps the result lines")
        return self.header + "".join(self.result_lines)

    def __repr__(self) -> str:
        return f"<RunResult {len(self)} points of {self.folder}, {self.method!r}>"


def evaluate_run(folder: PathLike = ".", *, poisson: bool = False, threads: int = 0,
                 progress: Optional[Callable[[int, int], None]] = None,
                 result_lines: bool = False) -> RunResult:
    """Evaluates every point of a run folder as the evaluation program does.

    Reads ``dose.txt``, the run list ``config.txt`` and the method file it
    names in ``folder``, and evaluates every point on ``threads`` threads
    (0: every CPU this process may use) with the GIL released; nothing is written. ``poisson``
    adds the Poisson fit's columns. ``progress(done, total)`` is called
    about ten times a second and at the end (``*`` entries of the run list).
    ``result_lines`` keeps result.txt's lines (``RunResult.result_text()``).
    Raises SurveyError with the program's message when an input stops the
    run; the run's warnings are in ``RunResult.warnings``.
    """
    folder = os.fspath(folder)
    read = _native._evaluate_run(folder, poisson, threads, progress, result_lines)
    result = RunResult(read, folder)
    if result.warnings:
        _warnings.warn(f"{len(result.warnings)} warnings of the run (RunResult.warnings); the first: "
                       f"{result.warnings[0]}", InputWarning, stacklevel=2)
    return result
