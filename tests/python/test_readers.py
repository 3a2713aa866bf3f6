"""The readers against the files' text read here with plain Python, and the files of the other programs."""

import csv
import math
import os
import shutil

import numpy as np
import pytest

import gamma_survey as gs
from conftest import FIXTURES, REAL_DATA, run

IMPORT = FIXTURES / "import" / "input"


def plain_spectrum(path):
    """A system spectrum file read value by value: times, 1024 counts, trailer, position."""
    values = path.read_text().split()
    return int(values[0]), int(values[1]), [int(v) for v in values[2:1026]], [float(v) for v in values[1030:1033]]


def test_system_spectrum_with_its_position(survey):
    name = sorted(os.listdir(survey / "det1"))[3]
    path = survey / "det1" / name
    live, real, counts, position = plain_spectrum(path)
    spectrum = gs.read_spectrum(path)
    assert (spectrum.live_time_us, spectrum.real_time_us) == (live, real)
    assert spectrum.live_time == live / 1e6
    np.testing.assert_array_equal(spectrum.counts, counts)
    assert spectrum.position == tuple(position)
    assert spectrum.format == "system" and spectrum.complete and spectrum.energy_calibration is None
    # A sum file has no position line.
    assert gs.read_spectrum(survey / "sum" / name).position is None


def test_damaged_spectrum_warns_and_reads_zeros(tmp_path):
    path = tmp_path / "short.spc"
    path.write_text("2000000\n2000000\n5\n-3\nx\n9\n")
    with pytest.warns(gs.InputWarning, match="short.spc: spectrum file is short or damaged"):
        spectrum = gs.read_spectrum(path)
    assert not spectrum.complete
    # "x" is a failed count that the C library's scan leaves in place, so every later count fails on it too.
    assert list(spectrum.counts[:2]) == [5, -3] and not spectrum.counts[2:].any()


def test_n42_every_detector_and_measurement(tmp_path):
    path = IMPORT / "survey_2011.n42"
    spectra = gs.read_spectra(path)
    assert [(s.metadata["detector"], s.metadata["measurement"]) for s in spectra] == [
        (d, m) for m in ("m1", "m2", "m3") for d in ("Aa1", "Ab1")]
    chosen = gs.read_spectrum(path, detector="Ab1", measurement="m2")
    assert chosen.format == "N42 2011"
    assert (chosen.live_time_us, chosen.real_time_us) == (998000, 1002000)
    assert chosen.position[2] is None  # m2 has no elevation
    np.testing.assert_array_equal(chosen.energy_calibration, [-10.5, 3.2, 0])
    np.testing.assert_allclose(chosen.energies()[:2], [-10.5, -7.3])
    assert chosen.metadata["measurement_class"] == "Foreground"
    # The import tool's spectrum file of the same selection holds the same counts and position.
    run("spectrum-import", path, "-o", tmp_path / "ab1.spc", "--detector", "Ab1", "--measurement", "m2", cwd=tmp_path)
    written = gs.read_spectrum(tmp_path / "ab1.spc")
    np.testing.assert_array_equal(written.counts, chosen.counts)
    assert written.position[:2] == chosen.position[:2]
    # Its sidecar gives the file's energy calibration and detector.
    np.testing.assert_array_equal(written.energy_calibration, [-10.5, 3.2, 0])
    assert written.metadata["detector"] == "Ab1"


def test_imported_survey_finds_its_sidecars(tmp_path):
    run("spectrum-import", "--survey", tmp_path / "imported", IMPORT / "survey_2011.n42", "--quiet", cwd=tmp_path)
    det2 = sorted((tmp_path / "imported" / "det2").iterdir())
    spectrum = gs.read_spectrum(det2[1])
    assert spectrum.metadata["detector"] == "Ab1" and spectrum.metadata["measurement"] == "m2"
    np.testing.assert_array_equal(spectrum.energy_calibration, [-10.5, 3.2, 0])


def test_rebin_keeps_the_total():
    spectrum = gs.read_spectrum(IMPORT / "handheld_2048_2006.n42")
    assert spectrum.channels == 2048 and spectrum.format == "N42 2006"
    rebinned = spectrum.rebin(1024)
    np.testing.assert_array_equal(rebinned.counts, spectrum.counts.reshape(-1, 2).sum(axis=1))
    assert rebinned.energy_channels == 2048


@pytest.mark.skipif(not (REAL_DATA / "nai-field").is_dir(), reason="real spectra ../shared/data/real absent")
def test_real_spe_file():
    spectrum = gs.read_spectrum(REAL_DATA / "nai-field" / "Nievenheim_DORNIE_1.spe")
    assert spectrum.format == "IAEA SPE" and spectrum.channels == 1024
    assert (spectrum.live_time_us, spectrum.real_time_us) == (3600000000, 3602000000)
    np.testing.assert_array_equal(spectrum.energy_calibration, [-11.42621, 3.169478, 0])
    assert spectrum.metadata["start_time"] == "2016-05-18T11:55:14"


def test_method_file_against_its_text(survey):
    method = gs.read_method(survey / "survey.mtd")
    words = (survey / "survey.mtd").read_text().split()
    assert method.name == words[0]
    assert method.labels == words[1:7:2] and method.units == words[2:7:2]
    activities = np.array(words[7:43], np.float32).reshape(6, 6)
    correction = np.array(words[43:49], np.float32)
    np.testing.assert_array_equal(method.standard_activities, np.maximum(activities + correction, 0)[:3, :3])
    regions = np.array(words[49:121], int).reshape(6, 6, 2)
    for k in range(3):
        pairs = [p for p in regions[k]]
        count = next((i for i, p in enumerate(pairs) if tuple(p) == (0, 0)), 6)
        np.testing.assert_array_equal(method.regions[k], np.array(pairs[:count]) // 3)
    np.testing.assert_array_equal(method.unit_divisors, np.array(words[121:124], np.float32))
    for k, label in enumerate(method.labels):
        standard = gs.read_spectrum(survey / "calib" / f"std_{label}.spc")
        np.testing.assert_array_equal(method.standards[k], standard.counts)
        assert method.standard_live_times[k] == standard.live_time_us // 10**6
    np.testing.assert_array_equal(method.local_background, gs.read_spectrum(survey / "calib" / "local_bg.spc").counts)
    assert method.regions_kev is None and method.fault == ""
    method.energy_calibration = [0.0, 3.0]
    np.testing.assert_array_equal(method.regions_kev[0], [[455.5 * 3, 523.5 * 3]])


def test_method_spectra_relative_to_the_folder_given(scratch_survey, tmp_path):
    elsewhere = tmp_path / "methods"
    elsewhere.mkdir()
    shutil.move(scratch_survey / "survey.mtd", elsewhere / "m.mtd")
    with pytest.warns(gs.InputWarning, match="cannot open the background spectrum"):
        alone = gs.read_method(elsewhere / "m.mtd")
    assert not alone.standards.any()
    before = os.getcwd()
    with_folder = gs.read_method(elsewhere / "m.mtd", folder=scratch_survey)
    assert with_folder.standards.any() and with_folder.warnings == []
    assert os.getcwd() == before


def plain_table(path, delimiter):
    with open(path, newline="") as f:
        return list(csv.reader(f, delimiter=delimiter))


def number(text):
    return float(text) if text.strip() else math.nan


def test_result_file_as_printed(survey):
    table = gs.read_result(survey / "result.txt")
    rows = plain_table(survey / "result.txt", "\t")
    header = [h.strip() for h in rows[0] if h]
    assert list(table.dtype.names) == header
    body = [r for r in rows[1:] if r]
    assert len(table) == len(body) == 40
    for i, row in enumerate(body):
        assert table["Name"][i] == row[0]
        for j, name in enumerate(header[1:], start=1):
            assert table[name][i] == number(row[j]), name


def test_details_table_typed(survey):
    table = gs.read_details(survey / "details.csv")
    rows = plain_table(survey / "details.csv", ",")
    assert list(table.dtype.names) == rows[0]
    assert table.dtype["name"].kind == "U" and table.dtype["fit_failed"] == np.bool_
    assert table.dtype["K_pct"] == np.float64
    for i, row in enumerate(rows[1:]):
        for name, cell in zip(rows[0], row):
            if table.dtype[name] == np.bool_:
                assert table[name][i] == (cell == "1")
            elif table.dtype[name].kind == "f":
                assert table[name][i] == number(cell) or (math.isnan(table[name][i]) and cell == "")
            else:
                assert table[name][i] == cell


def test_tables_as_frames(survey):
    pandas = pytest.importorskip("pandas")
    frame = gs.read_details(survey / "details.csv", frame=True)
    assert isinstance(frame, pandas.DataFrame) and len(frame) == 40
    assert frame["K_ml_pct"].dtype == np.float64 and frame["gain_at_edge"].dtype == bool
    assert list(gs.read_result(survey / "result.txt", frame=True).columns)[:4] == ["Name", "K", "U", "Th"]
    run_frame = gs.evaluate_run(survey).frame()
    assert run_frame["K_pct"].dtype == np.float32


def test_export_layer_reads_back_with_gdal(survey, tmp_path):
    ogr = pytest.importorskip("osgeo.ogr")
    summary = gs.export_layer(survey / "details.csv", tmp_path / "points.gpkg")
    assert summary == {"features": 40, "without_position": 0}
    source = ogr.Open(str(tmp_path / "points.gpkg"))
    layer = source.GetLayer("survey_points")
    assert layer.GetFeatureCount() == 40
    first = layer.GetNextFeature()
    details = gs.read_details(survey / "details.csv")
    assert first.GetField("K_pct") == details["K_pct"][0]
    assert first.GetGeometryRef().GetX() == details["longitude"][0]


@pytest.mark.parametrize("call, text", [
    (lambda d: gs.read_spectrum(d / "missing.spc"), r"missing\.spc: cannot be read \(No such file or directory\)"),
    (lambda d: gs.read_spectrum(d / "sum"), r"sum: is a folder, not a regular file"),
    (lambda d: gs.read_spectrum(IMPORT / "survey_2011.n42", detector="Zz9"), r"no detector \"Zz9\""),
    (lambda d: gs.read_spectrum(IMPORT / "survey_2011.n42", measurement="m7"), r"no measurement \"m7\""),
    (lambda d: gs.read_method(d / "missing.mtd"), r"missing\.mtd: cannot open the method file \(cannot be read"),
    (lambda d: gs.read_dose(d / "config.txt"), r"config\.txt: holds fewer than five values"),
    (lambda d: gs.read_details(d / "result.txt"), r"result\.txt: "),
    (lambda d: gs.read_result(d / "details.csv"), r"details\.csv: no header line"),
])
def test_reader_errors(survey, call, text):
    with pytest.raises(gs.SurveyError, match=text):
        call(survey)


def test_system_file_takes_no_selection(survey):
    with pytest.raises(ValueError, match="holds one spectrum"):
        gs.read_spectrum(survey / "sum" / "s000001.spc", detector="1")
