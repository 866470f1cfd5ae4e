"""Binding overhead: the same work through the Python package and through the C interface.

    python bench/overhead.py [--reps N] [--rounds N]

10 s of stereo 44.1 kHz music-like audio through stretch (duration 1.25, four bands), resample
(44.1 -> 48 kHz, soxr), loudness, and Limiter.process in 4096-frame blocks. The C side is
bench/overhead_driver.c, compiled here against the library the package ships; both sides take
the fastest of their runs, alternating over several rounds.
"""
import argparse
import os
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
    exe = Path(workdir) / "overhead_driver"
    subprocess.check_call(["cc", "-O2", "-std=c99", str(HERE / "overhead_driver.c"), "-I",
                           str(ROOT / "include"), str(pkg / "libvelotone.so.0"),
                           f"-Wl,-rpath,{pkg}", "-lm", "-o", str(exe)])
    return exe


def best_of(f, reps):
    best = float("inf")
    for _ in range(reps):
        t = time.perf_counter_ns()
        f()
        best = min(best, time.perf_counter_ns() - t)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=3)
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
    with tempfile.TemporaryDirectory() as d:
        raw = Path(d) / "in.f32"
        x.tofile(raw)
        exe = build_driver(d)
        c_best, py_best = {}, {}
        for _ in range(args.rounds):
            for name, f in ops.items():
                cname = name.split(",")[0]
                ns = int(subprocess.check_output([str(exe), str(raw), str(len(x)), cname,
                                                  str(args.reps)]))
                c_best[name] = min(c_best.get(name, ns), ns)
                py_best[name] = min(py_best.get(name, float("inf")), best_of(f, args.reps))
    print(f"velotone {velotone.__version__}, 10 s stereo 44.1 kHz, best of {args.rounds} x {args.reps}")
    print(f"| {'call':<22} | {'C':>9} | {'Python':>9} | overhead |")
    print(f"|{'-' * 24}|{'-' * 11}|{'-' * 11}|{'-' * 10}|")
    for name in ops:
        c, p = c_best[name] / 1e6, py_best[name] / 1e6
        print(f"| {name:<22} | {c:7.2f} ms | {p:7.2f} ms | {100 * (p - c) / c:+6.1f} % |")


if __name__ == "__main__":
    sys.exit(main())
