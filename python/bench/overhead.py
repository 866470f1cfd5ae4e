"""Binding overhead: the same work through the Python package and through the C interface.

    python bench/overhead.py [--runs N]

10 s of stereo 44.1 kHz music-like audio through stretch (duration 1.25, four bands), resample
(44.1 -> 48 kHz, soxr), loudness, and Limiter.process in 4096-frame blocks. The C side is
bench/overhead_driver.c, compiled here against the library the package ships and called through
ctypes in the same process; C and Python runs alternate, and each side keeps its fastest.
"""
import argparse
import ctypes
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import velotone

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
RATE, BLOCK = 44100, 4096


def signal(seconds=10.0):
    t = np.arange(int(seconds * RATE)) / RATE
    chord = sum(0.12 * np.sin(2 * np.pi * f * t) for f in (261.63, 329.63, 392.0, 523.25))
    hits = 0.9 * np.exp(-((t * 2.0) % 1.0) * 30.0) * np.sin(2 * np.pi * 90.0 * t)
    x = chord + hits + np.random.default_rng(1).standard_normal(t.size) * 0.01
    return np.ascontiguousarray(np.stack([x, 0.9 * x], axis=1), dtype=np.float32)


def build_driver(workdir):
    pkg = Path(velotone.__file__).parent
    lib = Path(workdir) / "overhead_driver.so"
    subprocess.check_call(["cc", "-O2", "-std=c99", "-shared", "-fPIC", str(HERE / "overhead_driver.c"),
                           "-I", str(ROOT / "include"), str(pkg / "libvelotone.so.0"),
                           f"-Wl,-rpath,{pkg}", "-lm", "-o", str(lib)])
    driver = ctypes.CDLL(str(lib))
    driver.bench_setup.argtypes = [ctypes.c_void_p, ctypes.c_long]
    driver.bench_run.argtypes = [ctypes.c_int]
    driver.bench_run.restype = ctypes.c_double
    return driver


def timed(f):
    t = time.perf_counter_ns()
    f()
    return time.perf_counter_ns() - t


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=15)
    args = ap.parse_args()
    x = signal()
    lim = velotone.Limiter(RATE, 2, threshold_db=-6.0)
    out = np.empty_like(x)
    blocks = [x[i:i + BLOCK] for i in range(0, len(x), BLOCK)]
    outs = [out[i:i + BLOCK] for i in range(0, len(x), BLOCK)]
    ops = {
        "stretch": lambda: velotone.stretch(x, RATE, 1.25),
        "resample": lambda: velotone.resample(x, RATE, 48000),
        "loudness": lambda: velotone.loudness(x, RATE),
        "limiter": lambda: [lim.process(b) for b in blocks],
        "limiter, out=": lambda: [lim.process(b, out=o) for b, o in zip(blocks, outs)],
    }
    c_ops = {"stretch": 0, "resample": 1, "loudness": 2, "limiter": 3, "limiter, out=": 3}
    c_best = dict.fromkeys(ops, float("inf"))
    py_best = dict.fromkeys(ops, float("inf"))
    with tempfile.TemporaryDirectory() as d:
        driver = build_driver(d)
        driver.bench_setup(x.ctypes.data, len(x))
        for _ in range(args.runs):
            for name, f in ops.items():
                c_best[name] = min(c_best[name], driver.bench_run(c_ops[name]))
                py_best[name] = min(py_best[name], timed(f))
    print(f"velotone {velotone.__version__}, 10 s stereo 44.1 kHz, best of {args.runs} alternating runs")
    print(f"| {'call':<22} | {'C':>9} | {'Python':>9} | overhead |")
    print(f"|{'-' * 24}|{'-' * 11}|{'-' * 11}|{'-' * 10}|")
    for name in ops:
        c, p = c_best[name] / 1e6, py_best[name] / 1e6
        print(f"| {name:<22} | {c:7.2f} ms | {p:7.2f} ms | {100 * (p - c) / c:+6.1f} % |")


if __name__ == "__main__":
    sys.exit(main())
