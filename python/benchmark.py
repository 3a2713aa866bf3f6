#!/usr/bin/env python3
"""Speed of the Python module against the programs and the C++ call.

Generates a survey (build/bin/make_survey), sums it with the convertor, then
prints for each thread count the wall time of `corvane -j T` and of
gamma_survey.evaluate_run(threads=T) on the same folder (the best of
--repeats runs each), and the time of one spectrum's fit from Python against
the same C++ evaluation called in a loop from C++.

    PYTHONPATH=build/python /usr/bin/python3 python/benchmark.py -n 20000
"""

import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time


def best_of(repeats, work):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        work()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    here = pathlib.Path(__file__).resolve().parents[1]
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-n", "--count", type=int, default=20000, help="measurements (default 20000)")
    parser.add_argument("-s", "--seed", type=int, default=1)
    parser.add_argument("-j", "--threads", default="1,0", help="thread counts, 0 for every core (default 1,0)")
    parser.add_argument("-r", "--repeats", type=int, default=3, help="runs of each, the best counts (default 3)")
    parser.add_argument("-f", "--fits", type=int, default=2000, help="single fits timed (default 2000)")
    parser.add_argument("--bin", default=str(here / "build" / "bin"), help="the built programs")
    parser.add_argument("-k", "--keep", action="store_true", help="keep the survey folder")
    options = parser.parse_args()

    # The sources' package beside this script has no compiled part: the built one is imported.
    sys.path = [p for p in sys.path if pathlib.Path(p or ".").resolve() != pathlib.Path(__file__).resolve().parent]
    import gamma_survey as gs
    from gamma_survey import _native

    bin_dir = pathlib.Path(options.bin)
    work = pathlib.Path(tempfile.mkdtemp(prefix="gamma_survey_bench_"))
    folder = work / "survey"
    try:
        subprocess.run([bin_dir / "make_survey", "-n", str(options.count), "-s", str(options.seed), "-o", folder],
                       check=True, stdout=subprocess.DEVNULL)
        done = subprocess.run([bin_dir / "Tesmoconvertor_v2", "--quiet"], cwd=folder, stdout=subprocess.DEVNULL)
        if done.returncode != 1:
            sys.exit(f"benchmark: the convertor failed in {folder} (status {done.returncode})")
        print(f"survey: {options.count} measurements in {folder}")
        cores = len(os.sched_getaffinity(0)) or 1
        for threads in (int(t) for t in options.threads.split(",")):
            shown = threads if threads > 0 else cores
            # Taken in turns, so that a change in the machine's load meets both alike.
            program = module = float("inf")
            for _ in range(options.repeats):
                program = min(program, best_of(1, lambda: subprocess.run(
                    [bin_dir / "corvane", "--quiet", "-j", str(shown)], cwd=folder, check=True,
                    stdout=subprocess.DEVNULL)))
                module = min(module, best_of(1, lambda: gs.evaluate_run(folder, threads=shown)))
            print(f"run folder, {shown:2d} threads: corvane {program:.3f} s, evaluate_run {module:.3f} s, "
                  f"speed {program / module:.3f} of corvane's")

        method = gs.read_method(folder / "survey.mtd")
        spectrum = gs.read_spectrum(folder / "sum" / "s000001.spc")
        for model in (False, True):
            native = python = float("inf")
            for _ in range(options.repeats):
                native = min(native, _native._time_native_fit(spectrum, method, options.fits, model))
                python = min(python, best_of(1, lambda: [gs.evaluate(spectrum, method, model=model)
                                                         for _ in range(options.fits)]) / options.fits)
            print(f"one fit{' with its model' if model else ''}: C++ {native * 1e6:.1f} us, Python "
                  f"{python * 1e6:.1f} us ({(python / native - 1) * 100:+.1f} %)")
    finally:
        if options.keep:
            print(f"kept {folder}")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
