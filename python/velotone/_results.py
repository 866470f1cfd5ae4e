"""Result objects of the analyses."""
from dataclasses import asdict, dataclass
from typing import Optional

import numpy as np

KEY_NAMES = (
    "A major", "A minor", "Bb/A# major", "Bb/A# minor", "B major", "B minor",
    "C major", "C minor", "Db/C# major", "Db/C# minor", "D major", "D minor",
    "Eb/D# major", "Eb/D# minor", "E major", "E minor", "F major", "F minor",
    "Gb/F# major", "Gb/F# minor", "G major", "G minor", "Ab/G# major", "Ab/G# minor",
)
KEY_NONE = 24


@dataclass(frozen=True)
class LoudnessResult:
    """Loudness of a title; a field is None where there is no result.

    replaygain_db: ReplayGain 1.0 track gain in dB (None for fewer than 50 ms, more than two
        channels or an unsupported rate).
    integrated_lufs: EBU R128 integrated loudness in LUFS (None for silence).
    range_lu: EBU R128 loudness range in LU.
    sample_peak_dbfs: largest sample magnitude in dBFS (None for silence).
    true_peak_dbtp: largest true (inter-sample) peak in dBTP (None for silence).
    """
    replaygain_db: Optional[float]
    integrated_lufs: Optional[float]
    range_lu: Optional[float]
    sample_peak_dbfs: Optional[float]
    true_peak_dbtp: Optional[float]

    def as_dict(self):
        return asdict(self)


@dataclass(frozen=True)
class Key:
    """A musical key: name as the command-line tool prints it ("F# minor" is "Gb/F# minor"),
    code 0..23 (2 x semitones above A, + 1 for minor) and mode "major" or "minor"."""
    name: str
    code: int
    mode: str


def key_from_code(code):
    """The Key of a key code, None for 24 (no key)."""
    if not 0 <= code < KEY_NONE:
        return None
    return Key(KEY_NAMES[code], int(code), "minor" if code % 2 else "major")


@dataclass(frozen=True)
class Spectrum:
    """Average power spectrum: frequencies_hz[k] = k x rate / size for k = 0 .. size/2, and db[k]
    relative to a full-scale sine (-300 dB floor)."""
    frequencies_hz: np.ndarray
    db: np.ndarray
