"""Fits from Python give the program's own bits: result.txt and the details table of corvane."""

import os

import numpy as np
import pytest

import gamma_survey as gs
from conftest import run


def assert_same_as_details(table, details):
    """Every column of an evaluated table equals the details table's, in the table's precision."""
    assert table.dtype.names == details.dtype.names
    for name in table.dtype.names:
        mine, theirs = table[name], details[name]
        if mine.dtype == np.float32:
            # %.9g text gives a float back exactly.
            theirs = theirs.astype(np.float32)
        np.testing.assert_array_equal(mine, theirs, err_msg=name)


@pytest.mark.parametrize("threads", [1, 3, 0])
def test_run_folder_gives_corvanes_result_and_details(survey, threads):
    seen = []
    result = gs.evaluate_run(survey, poisson=True, threads=threads, result_lines=True,
                             progress=lambda done, total: seen.append((done, total)))
    assert seen[-1] == (40, 40)
    assert result.result_text() == (survey / "result.txt").read_text()
    assert_same_as_details(result.table, gs.read_details(survey / "details.csv"))
    assert result.warnings == []
    assert result.labels == ["K", "U", "Th"] and result.units == ["%", "ppm", "ppm"]


def test_run_without_poisson_has_the_defined_columns(survey, tmp_path):
    run("corvane", "--quiet", "-C", survey, "--details", tmp_path / "defined.csv", cwd=tmp_path)
    result = gs.evaluate_run(survey, threads=2)
    assert_same_as_details(result.table, gs.read_details(tmp_path / "defined.csv"))


def test_hand_written_run_list_chains_points_as_corvane(scratch_survey):
    """Weights, added and replacing entries, a `*` file that is missing and a damaged one."""
    folder = scratch_survey
    (folder / "short.spc").write_text("1000000\n1000000\n5\n7\n")
    (folder / "config.txt").write_text(
        "survey.mtd\n"
        "*sum/s000001.spc 16.1 49.1 300\n"
        "^2.5\n"
        "+sum/s000002.spc\n"
        "*sum/s000003.spc 16.2 49.2\n"
        "*sum/missing.spc\n"
        "*sum/s000004.spc\n"
        "sum/s000005.spc 16.3\n"
        "*sum/s000006.spc\n"
        "*short.spc\n"
        "+sum/s000007.spc\n")
    corvane = run("corvane", "--quiet", "--details", "details.csv", "--fit", "poisson", cwd=folder)
    with pytest.warns(gs.InputWarning, match="3 warnings of the run"):
        result = gs.evaluate_run(folder, poisson=True, threads=4, result_lines=True)
    assert result.result_text() == (folder / "result.txt").read_text()
    assert_same_as_details(result.table, gs.read_details(folder / "details.csv"))
    assert list(result.table["damaged_input"]) == [False, False, False, False, True]
    # The same warnings, in the same order; only the file names carry the folder here.
    problems = [line.split(": ", 2)[2] for line in corvane.stderr.splitlines()]
    assert [w.split(": ", 1)[1] for w in result.warnings] == problems
    assert any("missing.spc" in w for w in result.warnings)


def test_one_spectrum_fits_as_the_run(survey):
    details = gs.read_details(survey / "details.csv")
    method = gs.read_method(survey / "survey.mtd")
    dose = gs.read_dose(survey / "dose.txt")
    for row in (0, 7, 39):
        path = survey / details["name"][row]
        by_file = gs.evaluate(path, method, dose, poisson=True)
        by_spectrum = gs.evaluate(gs.read_spectrum(path), method, dose, poisson=True, model=False)
        for fit in (by_file, by_spectrum):
            np.testing.assert_array_equal(fit.activity, [np.float32(details[c][row]) for c in ("K_pct", "U_ppm", "Th_ppm")])
            np.testing.assert_array_equal(fit.sd, [np.float32(details[c][row]) for c in ("K_sd_pct", "U_sd_ppm", "Th_sd_ppm")])
            np.testing.assert_array_equal(fit.ml_activity, [np.float32(details[c][row]) for c in ("K_ml_pct", "U_ml_ppm", "Th_ml_ppm")])
            np.testing.assert_array_equal(fit.count_rate, [np.float32(details[c][row]) for c in ("K_cpm", "U_cpm", "Th_cpm")])
            assert fit.gain == np.float32(details["gain"][row])
            assert fit.qfit == np.float32(details["qfit"][row])
            assert fit.dose_rate == np.float32(details["dose_rate_nGy_h"][row])
            assert fit.poisson.deviance == details["ml_deviance"][row]
            assert fit.live_time == details["live_time_s"][row]
            assert not fit.failed and not fit.poisson.failed


def test_fitted_model_belongs_to_the_fit(survey):
    method = gs.read_method(survey / "survey.mtd")
    fit = gs.evaluate(survey / "sum" / "s000010.spc", method)
    model = fit.model
    assert model.channels == 512 and model.gain == fit.gain
    assert model.components.shape == (6, 512)
    # Each component is its response times one coefficient, zero for the slots without a component.
    for k in range(3):
        fitted = np.isfinite(model.responses[k]) & (model.responses[k] != 0)
        ratio = model.components[k][fitted] / model.responses[k][fitted]
        assert np.allclose(ratio, ratio[0], rtol=1e-12)
    assert not model.components[3:].any()
    np.testing.assert_allclose(model.total, model.background + model.components.sum(axis=0), rtol=1e-12)
    # The fitted regions hold the model close to the measured counts.
    inside = np.zeros(512, bool)
    for first, last in model.regions:
        inside[first:last + 1] = True
    assert abs(model.total[inside].sum() / model.observed[inside].sum() - 1) < 0.05
    assert gs.evaluate(survey / "sum" / "s000010.spc", method, model=False).model is None


def test_many_spectra_on_every_core_as_one_by_one(survey):
    method = gs.read_method(survey / "survey.mtd")
    names = sorted(os.listdir(survey / "sum"))
    paths = [survey / "sum" / n for n in names]
    spectra = [gs.read_spectrum(p) for p in paths[:5]]
    seen = []
    fits = gs.evaluate_many(paths + spectra, method, poisson=True, threads=4, progress=lambda d, t: seen.append((d, t)))
    assert len(fits) == len(paths) + 5
    assert seen[-1] == (len(fits), len(fits))
    assert all(a[0] <= b[0] for a, b in zip(seen, seen[1:]))
    for i in (0, 13, len(paths) - 1):
        single = gs.evaluate(paths[i], method, poisson=True, model=False)
        np.testing.assert_array_equal(fits[i].activity, single.activity)
        np.testing.assert_array_equal(fits[i].ml_sd, single.ml_sd)
    for i in range(5):
        np.testing.assert_array_equal(fits[len(paths) + i].activity, fits[i].activity)
    # The sample weight divides the activities as a `^` entry does.
    weighted = gs.evaluate_many(paths[:2], method, weights=[2.5, 1.0])
    assert weighted[0].weight == np.float32(2.5)
    np.testing.assert_allclose(weighted[0].activity * 2.5, fits[0].activity, rtol=1e-5)


def test_progress_error_stops_and_is_raised(survey):
    def broken(done, total):
        raise RuntimeError("stop here")

    with pytest.raises(RuntimeError, match="stop here"):
        gs.evaluate_run(survey, progress=broken)
    method = gs.read_method(survey / "survey.mtd")
    with pytest.raises(RuntimeError, match="stop here"):
        gs.evaluate_many([survey / "sum" / "s000001.spc"], method, progress=broken)


def test_spectrum_from_counts_fits_as_the_file(survey):
    method = gs.read_method(survey / "survey.mtd")
    read = gs.read_spectrum(survey / "sum" / "s000002.spc")
    for counts in (read.counts.tolist(), read.counts.astype(np.float64), read.counts.astype(np.uint32)):
        made = gs.Spectrum(counts, read.live_time_us, read.real_time_us)
        np.testing.assert_array_equal(gs.evaluate(made, method, model=False).activity,
                                      gs.evaluate(read, method, model=False).activity)


def test_failed_fit_shows_nan_and_its_flags(survey):
    method = gs.read_method(survey / "survey.mtd")
    empty = gs.Spectrum(np.zeros(1024, np.int64), 1_000_000, 1_000_000)
    fit = gs.evaluate(empty, method, poisson=True)
    assert fit.failed and fit.result == -1
    assert np.isnan(fit.activity).all() and np.isnan(fit.sd).all() and np.isnan(fit.gain) and np.isnan(fit.qfit)
    assert fit.poisson.failed and np.isnan(fit.ml_activity).all()
    assert fit.model is None
    assert np.isnan(fit.dose_rate)  # no dose calibration given


@pytest.mark.parametrize("call, error, text", [
    (lambda m: gs.evaluate(gs.Spectrum(np.ones(2048, np.int64), 10**6, 10**6), m), ValueError, "2048 channels"),
    (lambda m: gs.evaluate(gs.Spectrum(np.full(1024, 2**31, np.int64), 10**6, 10**6), m), ValueError, "channel 0"),
    (lambda m: gs.Spectrum(np.full(1024, 1.5), 10**6, 10**6), ValueError, "channel 0 holds 1.5.* not a whole count"),
    (lambda m: gs.Spectrum(["a"] * 1024, 10**6, 10**6), TypeError, "whole numbers"),
    (lambda m: gs.evaluate("no/such.spc", m), gs.SurveyError, r"no/such\.spc: cannot be read \(No such file"),
    (lambda m: gs.evaluate_many(["no/such.spc"], m), gs.SurveyError, r"no/such\.spc: cannot be read"),
    (lambda m: gs.evaluate_many(["a.spc", "b.spc"], m, weights=[1.0]), ValueError, "weights has 1 values"),
    (lambda m: gs.evaluate("x.spc", m, None, True), TypeError, "incompatible function arguments"),
])
def test_fit_errors(survey, call, error, text):
    method = gs.read_method(survey / "survey.mtd")
    with pytest.raises(error, match=text):
        call(method)


@pytest.mark.parametrize("remove, write", [
    ("dose.txt", None),
    (None, ("dose.txt", "0.5 0 0\n")),
    ("config.txt", None),
    (None, ("config.txt", "  \n")),
    ("survey.mtd", None),
])
def test_run_errors_carry_corvanes_message(scratch_survey, remove, write):
    if remove:
        (scratch_survey / remove).unlink()
    if write:
        (scratch_survey / write[0]).write_text(write[1])
    corvane = run("corvane", "--quiet", cwd=scratch_survey, statuses=(2,))
    file, problem = corvane.stderr.splitlines()[-1].split(": ", 2)[1:]
    with pytest.raises(gs.SurveyError) as raised:
        gs.evaluate_run(scratch_survey)
    assert raised.value.file == str(scratch_survey / file)
    assert raised.value.problem.startswith(problem.split(";")[0])
    assert raised.value.problem.endswith("nothing is evaluated")
    assert str(raised.value) == f"{raised.value.file}: {raised.value.problem}"


def test_method_fault_named_once_as_corvane(scratch_survey):
    """A missing standard fails every fit alike: one warning at the end, with the count."""
    (scratch_survey / "calib" / "std_Th.spc").unlink()
    corvane = run("corvane", "--quiet", "--details", "details.csv", cwd=scratch_survey)
    with pytest.warns(gs.InputWarning):
        result = gs.evaluate_run(scratch_survey, result_lines=True)
    assert result.result_text() == (scratch_survey / "result.txt").read_text()
    assert_same_as_details(result.table, gs.read_details(scratch_survey / "details.csv"))
    assert result.table["fit_failed"].all()
    assert [w.split(": ", 1)[1] for w in result.warnings] == [l.split(": ", 2)[2] for l in corvane.stderr.splitlines()]
    assert result.warnings[-1].endswith("the fit failed for 40 entries: the standard of component Th is missing; "
                                        "their activity, sd, qfit and gain print as nan")
    assert result.method.fault == "the standard of component Th is missing"


def test_options_of_the_analysis(survey):
    method = gs.read_method(survey / "survey.mtd")
    spectrum = gs.read_spectrum(survey / "sum" / "s000003.spc")
    plain = gs.evaluate(spectrum, method, poisson=True)
    same = gs.evaluate(spectrum, method.with_options(), poisson=True)
    np.testing.assert_array_equal(same.activity, plain.activity)
    np.testing.assert_array_equal(same.ml_activity, plain.ml_activity)
    for compression, channels in (("graded", 282), ("none", 1024)):
        other = method.with_options(compression=compression)
        assert other.options["compression"] == compression and method.options["compression"] == "pairs"
        fit = gs.evaluate(spectrum, other)
        assert fit.model.channels == channels and not fit.failed
        assert not np.array_equal(fit.activity, plain.activity)
    with pytest.raises(ValueError, match="compression is 'pairs', 'graded' or 'none'"):
        method.with_options(compression="quads")
    with pytest.raises(ValueError, match="at most 10 extra regions"):
        method.with_options(extra_regions=[(1, 2)] * 11)
