import json
import os
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest

RATE = 44100
ROOT = Path(__file__).resolve().parents[2]


def music(seconds=10.0, rate=RATE, channels=2, bpm=120.0, seed=1):
    """A C major chord over a decaying percussive hit on every beat, with a little noise."""
    t = np.arange(int(seconds * rate)) / rate
    chord = sum(0.12 * np.sin(2 * np.pi * f * t) for f in (261.63, 329.63, 392.0, 523.25))
    phase = (t * bpm / 60.0) % 1.0
    hits = 0.5 * np.exp(-phase * 30.0) * np.sin(2 * np.pi * 90.0 * t)
    noise = np.random.default_rng(seed).standard_normal(t.size) * 0.01
    mono = chord + hits + noise
    cols = [mono * (1.0 - 0.1 * c) for c in range(channels)]
    return np.stack(cols, axis=1).astype(np.float32)


def sine(freq=1000.0, seconds=1.0, rate=RATE, amplitude=0.5, channels=1):
    t = np.arange(int(seconds * rate)) / rate
    x = (amplitude * np.sin(2 * np.pi * freq * t)).astype(np.float32)
    return x if channels == 1 else np.repeat(x[:, None], channels, axis=1)


@pytest.fixture(scope="session")
def song():
    return music()


def find_cli():
    """The command-line tool of the project's CMake build, when one is there."""
    env = os.environ.get("VELOTONE_CLI")
    candidates = [env] if env else [ROOT / "build" / "velotone", ROOT / "build-test" / "velotone"]
    for c in candidates:
        if c and Path(c).is_file() and os.access(c, os.X_OK):
            return str(c)
    return None


@pytest.fixture(scope="session")
def cli():
    path = find_cli()
    if path is None:
        pytest.skip("the velotone command-line tool is not built (set VELOTONE_CLI)")

    def run(*args):
        out = subprocess.run([path, *map(str, args)], check=True, capture_output=True, text=True)
        return out.stdout

    def json_of(*args):
        return json.loads(run(*args))

    run.json = json_of
    return run


@pytest.fixture
def wav(tmp_path):
    import soundfile

    def write(audio, rate=RATE, name="in.wav", subtype="FLOAT"):
        path = tmp_path / name
        soundfile.write(str(path), audio, rate, subtype=subtype)
        return path

    return write

