"""Importing the package leaves the interpreter's floating-point mode alone."""
import subprocess
import sys

CHECK = """
import numpy as np
tiny = lambda: float(np.float32(1e-39) * np.float32(1.0))
before = tiny()
import velotone
print(before, tiny())
"""


def test_import_keeps_numpy_denormals():
    # A fresh interpreter: here the package was imported long ago.
    out = subprocess.run([sys.executable, "-c", CHECK], check=True, capture_output=True, text=True).stdout
    before, after = map(float, out.split())
    assert before != 0.0
    assert after == before
