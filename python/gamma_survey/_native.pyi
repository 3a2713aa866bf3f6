"""The compiled part of gamma_survey: spectra, method files, fits and tables."""

from __future__ import annotations

import os
from typing import Callable, Dict, Iterable, List, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

_Path = Union[str, "os.PathLike[str]"]

class SurveyError(Exception):
    """An input or a run that cannot go on.

    str() is the programs' own line, 'FILE: PROBLEM'; ``file`` and
    ``problem`` hold its two parts.
    """

    file: str
    problem: str

class InputWarning(UserWarning):
    """A problem of an input that the reading goes on past (a short or damaged
    file, a label cut), as the programs warn of it on stderr."""

class Spectrum:
    """One measured spectrum: counts per channel, times, position and what its
    file says about itself."""

    def __init__(self, counts: npt.ArrayLike, live_time_us: int, real_time_us: int, *,
                 latitude: Optional[float] = None, longitude: Optional[float] = None,
                 altitude: Optional[float] = None,
                 energy_calibration: Optional[Sequence[float]] = None) -> None:
        """A spectrum from counts (one per channel) and its live and real time in
        microseconds; latitude and longitude in degrees, altitude in metres."""
    @property
    def counts(self) -> npt.NDArray[np.int64]:
        """Counts per channel (int64 array; a view, so writing to it changes the spectrum)."""
    @property
    def channels(self) -> int:
        """Number of channels."""
    @property
    def live_time_us(self) -> int:
        """Live time in microseconds, as the file states it."""
    @property
    def real_time_us(self) -> int:
        """Real (clock) time in microseconds."""
    @property
    def live_time(self) -> float:
        """Live time in seconds (float)."""
    @property
    def real_time(self) -> float:
        """Real time in seconds (float)."""
    @property
    def position(self) -> Optional[Tuple[float, float, Optional[float]]]:
        """(latitude, longitude, altitude): degrees, degrees, metres (altitude None
        when unknown); None without a position."""
    @property
    def energy_calibration(self) -> Optional[npt.NDArray[np.float64]]:
        """Polynomial coefficients c0, c1, ... of E = c0 + c1 x + c2 x^2 in keV at
        channel number x, or None when unknown."""
    @property
    def energy_unit(self) -> str:
        """Unit of the energy calibration (keV)."""
    @property
    def energy_channels(self) -> int:
        """Channel count of the scale the energy polynomial is on (0: that of the counts)."""
    def energies(self) -> Optional[npt.NDArray[np.float64]]:
        """Energy in keV at each channel (float64 array), or None without a calibration."""
    @property
    def path(self) -> str:
        """The file it was read from ('' when made from counts)."""
    @property
    def format(self) -> str:
        """'system', 'IAEA SPE', 'N42 2006', 'N42 2011' or 'array'."""
    @property
    def complete(self) -> bool:
        """False when the file was short or damaged (its missing values read as 0)."""
    @property
    def metadata(self) -> Dict[str, object]:
        """What the file says about itself: source, format, detector, measurement,
        measurement_index, measurement_class, start_time, instrument, times
        (microseconds), channels."""
    def rebin(self, channels: int = 1024) -> Spectrum:
        """A copy spread over ``channels`` channels by channel-edge overlap in
        integers (the total is kept exactly); the energy polynomial stays on the
        file's channel scale."""

class Method:
    """A method file: labels and units of its components, the standards with
    their activities, the regions of interest, the limits and the backgrounds.
    Activities are in the unit of each label after the unit divisor."""

    @property
    def path(self) -> str:
        """The method file."""
    @property
    def folder(self) -> str:
        """The folder its spectra's names are relative to."""
    @property
    def name(self) -> str:
        """The method's name (its first word)."""
    @property
    def component_count(self) -> int:
        """Number of components."""
    @property
    def labels(self) -> List[str]:
        """Component names, e.g. ['K', 'U', 'Th']."""
    @property
    def units(self) -> List[str]:
        """Unit of each component's activity, e.g. ['%', 'ppm', 'ppm']."""
    @property
    def standard_activities(self) -> npt.NDArray[np.float32]:
        """(n, n) float32: row c is the standard of component c, entry j the
        activity of component j in it (unit of component j, correction applied)."""
    @property
    def standards(self) -> npt.NDArray[np.int64]:
        """(n, 1024) int64: the counts of each component's standard spectrum."""
    @property
    def standard_live_times(self) -> npt.NDArray[np.float64]:
        """Live time of each standard in whole seconds."""
    @property
    def background(self) -> npt.NDArray[np.int64]:
        """(1024,) int64: the background measured with the standards."""
    @property
    def background_live_time(self) -> float:
        """Live time of the background in whole seconds."""
    @property
    def local_background(self) -> npt.NDArray[np.int64]:
        """(1024,) int64: the local background taken off the measured samples."""
    @property
    def local_background_live_time(self) -> float:
        """Live time of the local background in whole seconds."""
    @property
    def regions(self) -> List[npt.NDArray[np.int32]]:
        """Regions of interest per component: (m, 2) int32 arrays of first and last
        channel (both included), on the 1024-channel scale."""
    @property
    def energy_calibration(self) -> Optional[npt.NDArray[np.float64]]:
        """Energy scale of the 1024 channels (coefficients of E = c0 + c1 x + ... in
        keV), or None: the method file has none of its own."""
    @energy_calibration.setter
    def energy_calibration(self, value: Optional[Sequence[float]]) -> None: ...
    @property
    def regions_kev(self) -> Optional[List[npt.NDArray[np.float64]]]:
        """The regions in keV, from the lower edge of their first channel to the
        upper edge of their last, or None without an energy_calibration."""
    @property
    def unit_divisors(self) -> npt.NDArray[np.float32]:
        """Divisor of each activity and sd before output (0: none)."""
    @property
    def detection_limits(self) -> npt.NDArray[np.float32]:
        """Detection limit of each component (before the divisor)."""
    @property
    def activity_limits(self) -> npt.NDArray[np.float32]:
        """Activity limit of each component (the over-limit flags)."""
    @property
    def fault(self) -> str:
        """A cause in the method that fails every fit alike ('' when there is none)."""
    @property
    def options(self) -> Dict[str, object]:
        """The options of the analysis its evaluations use (the program's unless
        with_options() changed them)."""
    def with_options(self, *, two_pass: bool = False, compression: str = "pairs", sum_limit: bool = False,
                     ratio_limit: bool = False, channel_count: int = 1024,
                     extra_regions: Optional[Sequence[Tuple[int, int]]] = None) -> Method:
        """The same method evaluated with other options of the analysis; the
        defaults are the program's. two_pass: a second pass without the
        components below their detection limit; compression: 'pairs' (512
        fitted channels), 'graded' (282) or 'none'; sum_limit, ratio_limit: the
        summary limit checks; channel_count: channels 0 .. channel_count-1 take
        part; extra_regions: up to ten (first, last) channel pairs pooled with the
        regions of every pass. ValueError for options that cannot be evaluated."""
    @property
    def console(self) -> str:
        """The reader's trace, as the program prints it."""
    @property
    def warnings(self) -> List[str]:
        """What the reader warned of, one 'FILE: PROBLEM' each."""

class DoseCalibration:
    """The dose-rate calibration (dose.txt): the dose factor, the dead-time
    correction and the conversion table."""

    def __init__(self, dose_factor: float, dead_time_cubic: float = 0.0, dead_time_quadratic: float = 0.0,
                 dead_time_linear: float = 0.0, table: int = 0) -> None: ...
    @property
    def dose_factor(self) -> float:
        """Multiplies the weighted channel sum into nGy/h."""
    @property
    def dead_time_cubic(self) -> float:
        """Cubic dead-time coefficient, in thousandths of the dead-time percentage cubed."""
    @property
    def dead_time_quadratic(self) -> float:
        """Quadratic dead-time coefficient, in thousandths of the percentage squared."""
    @property
    def dead_time_linear(self) -> float:
        """Linear dead-time coefficient, in thousandths of the percentage."""
    @property
    def table(self) -> int:
        """Conversion table (1 selects the second, anything else the first)."""
    @property
    def path(self) -> str:
        """The file it was read from."""

class FittedModel:
    """The fit on the fitted channel scale (channel pairs: 512 channels), as the
    analysis library computes it, in counts per fitted channel."""

    @property
    def channels(self) -> int:
        """Fitted channels (512 for channel pairs)."""
    @property
    def gain(self) -> float:
        """The gain, as the result shows it."""
    @property
    def gain_factor(self) -> float:
        """The trial factor of the best fit, with which ``observed`` is corrected."""
    @property
    def observed(self) -> npt.NDArray[np.float64]:
        """Gain-corrected sample counts per fitted channel."""
    @property
    def background(self) -> npt.NDArray[np.float64]:
        """The local background scaled to the sample's live time, counts per fitted channel."""
    @property
    def components(self) -> npt.NDArray[np.float64]:
        """(6, channels): each component's response times its fitted coefficient,
        by component (rows of dropped or absent components are 0)."""
    @property
    def responses(self) -> npt.NDArray[np.float64]:
        """(6, channels): counts per unit coefficient of each component (nan where
        its decomposition is singular)."""
    @property
    def regions(self) -> npt.NDArray[np.int32]:
        """(m, 2): the fitted regions, first and last fitted channel (both included)."""
    @property
    def total(self) -> npt.NDArray[np.float64]:
        """The whole model: the background plus every component, counts per fitted channel."""

class PoissonFit:
    """The Poisson maximum-likelihood fit of the same sample."""

    @property
    def failed(self) -> bool:
        """True when it was not fitted: the defined fit failed, its gain lies at the
        edge of a search pass, or the likelihood has no maximum."""
    @property
    def gain(self) -> float:
        """The gain at which it fitted (the defined search's)."""
    @property
    def deviance(self) -> float:
        """Poisson deviance of the fitted region channels."""
    @property
    def iterations(self) -> int:
        """Newton steps taken."""

class FitResult:
    """One sample's evaluation: activities and sd in the unit of each label
    (after the unit divisor and the sample weight, as result.txt shows them),
    qfit, gain, the dose rate in nGy/h, count rates in counts per minute, the
    flags, and on request the fitted model and the Poisson fit. Values a failed
    fit does not give are nan."""

    @property
    def labels(self) -> List[str]:
        """Component names."""
    @property
    def units(self) -> List[str]:
        """Unit of each activity and sd."""
    @property
    def failed(self) -> bool:
        """True when the fit failed."""
    @property
    def result(self) -> int:
        """The analysis result code: 0, or -1 when the fit failed."""
    @property
    def activity(self) -> npt.NDArray[np.float32]:
        """Activity of each component in its unit (nan after a failed fit)."""
    @property
    def sd(self) -> npt.NDArray[np.float32]:
        """Standard deviation of each activity, same unit."""
    @property
    def qfit(self) -> float:
        """Fit quality: the weighted residual variance of the best gain trial (smaller is better)."""
    @property
    def gain(self) -> float:
        """Stretch of the sample's channel scale that lines it up with the standards (1: none)."""
    @property
    def dose_rate(self) -> float:
        """Dose rate in nGy/h (nan without a dose calibration)."""
    @property
    def count_rate(self) -> npt.NDArray[np.float32]:
        """Counts per minute of live time in each component's first region."""
    @property
    def live_time(self) -> float:
        """Live time in whole seconds, as the fit uses it."""
    @property
    def real_time(self) -> float:
        """Real time in whole seconds."""
    @property
    def weight(self) -> float:
        """The sample weight the activities were divided by."""
    @property
    def over_limit(self) -> npt.NDArray[np.bool_]:
        """Per component: activity + sd above the activity limit."""
    @property
    def not_detected(self) -> npt.NDArray[np.bool_]:
        """Per component: below the detection limit, below its own sd, or not fitted."""
    @property
    def partial_limit(self) -> bool:
        """Some component is over its activity limit."""
    @property
    def summary_limit(self) -> bool:
        """The summary limit checks' flag."""
    @property
    def unknown_radiation(self) -> bool:
        """A peak that no component explains."""
    @property
    def gain_at_edge(self) -> bool:
        """The best gain lies at the edge of the search range."""
    @property
    def dead_time_over_limit(self) -> bool:
        """The dead time exceeds 85 % (the dose rate is then negative)."""
    @property
    def damaged_input(self) -> bool:
        """The spectrum file read was short or damaged."""
    @property
    def source(self) -> str:
        """The spectrum file it was read from ('' for a Spectrum)."""
    @property
    def model(self) -> Optional[FittedModel]:
        """The FittedModel (None unless asked for, or when the fit failed)."""
    @property
    def poisson(self) -> Optional[PoissonFit]:
        """The PoissonFit (None unless asked for)."""
    @property
    def ml_activity(self) -> Optional[npt.NDArray[np.float32]]:
        """Poisson fit: activity of each component in its unit (None unless asked
        for, nan when not fitted)."""
    @property
    def ml_sd(self) -> Optional[npt.NDArray[np.float32]]:
        """Poisson fit: sd of each activity from the Fisher information, same unit."""

def read_spectra(path: _Path) -> List[Spectrum]:
    """Every spectrum of a file: a system spectrum file gives one, an N42 file one
    per detector and measurement in file order."""

def read_dose(path: _Path) -> DoseCalibration:
    """Reads a dose-rate calibration (dose.txt)."""

def evaluate(spectrum: Union[Spectrum, _Path], method: Method, dose: Optional[DoseCalibration] = None, *,
             poisson: bool = False, weight: float = 1.0, model: bool = True) -> FitResult:
    """Evaluates one spectrum with a method exactly as the program evaluates a point.

    spectrum: a Spectrum of 1024 channels, or the name of a spectrum file (read
    as the program reads it). dose: for the dose rate in nGy/h (nan without).
    poisson: also fit by Poisson maximum likelihood. weight: the sample weight
    the activities are divided by. model: also give the fitted model, from the same evaluation.
    """

def evaluate_many(spectra: Iterable[Union[Spectrum, _Path]], method: Method,
                  dose: Optional[DoseCalibration] = None, *, poisson: bool = False,
                  weights: Optional[Sequence[float]] = None, model: bool = False, threads: int = 0,
                  progress: Optional[Callable[[int, int], object]] = None) -> List[FitResult]:
    """Evaluates many spectra (Spectrum objects or file names) on every core.

    One FitResult per spectrum, in order. The GIL is released while the fits
    run; progress(done, total) is called about ten times a second and at the
    end. threads: 0 for every CPU this process may use.
    """

def export_layer(details: _Path, output: _Path) -> Dict[str, int]:
    """Writes a details table as a GIS layer of points in EPSG:4326, every column a
    typed field; the format follows the output's extension (.gpkg, .geojson,
    .json, .kml, .shp, .csv). Returns {'features': ..., 'without_position': ...}."""
