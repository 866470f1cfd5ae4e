"""velotone: audio signal processing on numpy arrays (float32, (frames,) or (frames, channels)).

Levels in dB, times in ms, rates in Hz; None where there is no result; ValueError names the
allowed range of a bad argument.
"""
from os import PathLike
from typing import Any, Callable, Dict, Iterable, Iterator, List, Mapping, Optional, Sequence, Union

import numpy as np
import numpy.typing as npt

from ._results import Key as Key, LoudnessResult as LoudnessResult, Spectrum as Spectrum

__version__: str
KEY_NAMES: tuple
LAYOUTS: Dict[str, int]
EQ_BAND_EDGES_HZ: tuple
DENOISE_PROFILE_BYTES: int

AudioLike = npt.ArrayLike
Audio = npt.NDArray[np.float32]
Layout = Union[str, int]
Mode = Union[str, int]  # 'vocoder', 'one_band', 'three_bands', 'four_bands', 'six_bands', 'eleven_bands' or 200..205
Quality = Union[str, int]  # 'fast', 'normal', 'high', 'best' or 300..303
Row = Dict[str, Any]

def stretch(audio: AudioLike, sample_rate: int, duration: float = 1.0, pitch: float = 0.0,
            formant: Optional[float] = None, keep_formants: bool = False, mode: Mode = "four_bands",
            quality: Quality = "normal", *, correct_pitch: bool = False, reference_a4: float = 440.0,
            target_hz: Optional[float] = None, smoothing: float = 0.0, gain_db: float = 0.0,
            out: Optional[Audio] = None) -> Audio:
    """TensionDSP time-stretch and pitch-shift: duration factor 0.1 .. 10 (output has
    round(frames x duration) frames), pitch in semitones, formant factor 0.1 .. 10."""
def time_stretch(audio: AudioLike, sample_rate: int, tempo: float = 0.0, pitch: float = 0.0,
                 rate: float = 0.0) -> Audio:
    """SoundTouch: tempo and rate changes in percent (-95 .. 1000), pitch in semitones (-48 .. 48)."""
def resample(audio: AudioLike, sample_rate: int, target_rate: int, engine: str = "soxr") -> Audio:
    """Rate conversion, engine 'soxr' (libsoxr, 28-bit) or 'rational' (the library's own);
    about frames x target_rate / sample_rate frames."""
def loudness(audio: AudioLike, sample_rate: int) -> LoudnessResult:
    """ReplayGain (dB), EBU R128 integrated (LUFS) and range (LU), sample (dBFS) and true peak
    (dBTP); None fields where there is no result."""
def tempo(audio: AudioLike, sample_rate: int, min_bpm: float = 60, max_bpm: float = 180,
          detector: str = "tracker") -> Optional[float]:
    """Beats per minute folded into min_bpm .. max_bpm, or None."""
def key(audio: AudioLike, sample_rate: int) -> Optional[Key]:
    """The musical key (name, code 0 .. 23, mode), or None."""
def learn_noise(noise_audio: AudioLike, sample_rate: int) -> bytes:
    """A noise profile (DENOISE_PROFILE_BYTES bytes) from audio holding only noise."""
def denoise(audio: AudioLike, sample_rate: int, profile: Optional[bytes] = None, *,
            reduction_db: float = 10.0, threshold_db: float = 0.0, smoothing_ms: float = 150.0,
            max_oversubtraction: float = 5.0, transient_sensitivity: float = 1.0,
            residual_shaping: float = 0.0, adaptive: bool = False, noise_only: bool = False) -> Audio:
    """Spectral noise reduction; output aligned with the input, same length."""
def declick(audio: AudioLike, sample_rate: int, threshold: float = 2.0, max_gap: int = 20,
            order: int = 100) -> Audio:
    """Click removal; threshold in standard deviations, max_gap in samples, order 0 .. 400."""
def limit(audio: AudioLike, sample_rate: int, ceiling_db: float = 0.0, threshold_db: float = 0.0,
          release_ms: float = 25.0, *, out: Optional[Audio] = None) -> Audio:
    """Look-ahead peak limiter, look-ahead removed (output aligned with the input)."""
def compress(audio: AudioLike, sample_rate: int, threshold_db: float = -10.0, ratio: float = 5.0,
             knee_db: float = 0.0, attack_ms: float = 30.0, release_ms: float = 150.0,
             makeup_db: float = 0.0, lookahead: bool = False, *,
             out: Optional[Audio] = None) -> Audio:
    """Soft-knee compressor; the look-ahead delay is removed."""
def gate(audio: AudioLike, sample_rate: int, threshold_db: float = -60.0, attack_ms: float = 50.0,
         release_ms: float = 100.0, range_db: float = -50.0, output_gain_db: float = 0.0,
         invert: bool = False, *, out: Optional[Audio] = None) -> Audio:
    """Noise gate (ducker with invert=True)."""
def eq(audio: AudioLike, sample_rate: int, gains_db: Union[Sequence[float], Mapping[int, float]],
       output_gain_db: float = 0.0, *, out: Optional[Audio] = None) -> Audio:
    """31-band third-octave equalizer, band gains -30 .. 30 dB."""
def biquad(audio: AudioLike, sample_rate: int, type: str, frequency_hz: float, q: float = 0.707,
           gain_db: float = 0.0, *, out: Optional[Audio] = None) -> Audio:
    """One biquad section of type lowpass, highpass, bandpass, notch, peaking, lowshelf, highshelf."""
def default_matrix(from_layout: Layout, to_layout: Layout) -> npt.NDArray[np.float64]:
    """Default mixing gains, outputs x inputs."""
def mix(audio: AudioLike, from_layout: Optional[Layout], to_layout: Layout) -> Audio:
    """Up- or down-mix between speaker layouts with the default matrix."""
def spectrum(audio: AudioLike, sample_rate: int, size: int = 4096) -> Spectrum:
    """Average power spectrum in dB relative to a full-scale sine."""
def analyse(path: Union[str, PathLike]) -> Row:
    """file, frames, sample_rate, channels, duration_s, tempo_bpm, key, key_code, replaygain_db,
    integrated_lufs, range_lu, sample_peak_dbfs, true_peak_dbtp of one audio file."""
def analyse_many(paths: Iterable[Union[str, PathLike]], client: Any = None,
                 workers: Optional[int] = None, batch_size: int = 10000) -> List[Row]:
    """analyse() over many files in a process pool or on a dask.distributed Client; a failed
    file gives {"file": ..., "error": ...}."""

class _Handle:
    @property
    def closed(self) -> bool: ...
    def close(self) -> None:
        """Releases the library object; further use raises ValueError."""
    def __enter__(self): ...
    def __exit__(self, *args: Any) -> bool: ...

class Limiter(_Handle):
    """Look-ahead peak limiter, 1 to 8 channels, 480 frames latency."""
    ceiling_db: float
    threshold_db: float
    release_ms: float
    def __init__(self, sample_rate: int, channels: int, ceiling_db: float = 0.0,
                 threshold_db: float = 0.0, release_ms: float = 25.0) -> None: ...
    def process(self, block: AudioLike, out: Optional[Audio] = None) -> Audio: ...
    def flush(self) -> Audio: ...
    def reset(self) -> None: ...
    @property
    def latency(self) -> int: ...
    @property
    def channels(self) -> int: ...
    @property
    def gain_reduction_db(self) -> float:
        """Meter: gain reduction of the last frame processed, dB."""
    @property
    def output_peak_db(self) -> float:
        """Meter: output peak of the last block, dB (-160 when silent)."""

class NoiseGate(_Handle):
    threshold_db: float
    attack_ms: float
    release_ms: float
    range_db: float
    output_gain_db: float
    invert: bool
    def __init__(self, sample_rate: int, channels: int, threshold_db: float = -60.0,
                 attack_ms: float = 50.0, release_ms: float = 100.0, range_db: float = -50.0,
                 output_gain_db: float = 0.0, invert: bool = False) -> None: ...
    def process(self, block: AudioLike, out: Optional[Audio] = None) -> Audio: ...
    def flush(self) -> Audio: ...
    def reset(self) -> None: ...
    latency: int
    channels: int

class Compressor(_Handle):
    threshold_db: float
    ratio: float
    knee_db: float
    attack_ms: float
    release_ms: float
    makeup_db: float
    lookahead: bool
    def __init__(self, sample_rate: int, channels: int, threshold_db: float = -10.0,
                 ratio: float = 5.0, knee_db: float = 0.0, attack_ms: float = 30.0,
                 release_ms: float = 150.0, makeup_db: float = 0.0, lookahead: bool = False,
                 max_block: int = 4096) -> None: ...
    def process(self, block: AudioLike, out: Optional[Audio] = None) -> Audio: ...
    def flush(self) -> Audio: ...
    def reset(self) -> None: ...
    def curve(self, level_db: float) -> float: ...
    latency: int
    channels: int

class EQ(_Handle):
    gains_db: List[float]
    output_gain_db: float
    def __init__(self, sample_rate: int, channels: int, gains_db: Sequence[float] = (),
                 output_gain_db: float = 0.0) -> None: ...
    def process(self, block: AudioLike, out: Optional[Audio] = None) -> Audio: ...
    def flush(self) -> Audio: ...
    def reset(self) -> None: ...
    latency: int
    channels: int

class Biquad(_Handle):
    type: str
    frequency_hz: float
    q: float
    gain_db: float
    def __init__(self, sample_rate: int, channels: int, type: str, frequency_hz: float,
                 q: float = 0.707, gain_db: float = 0.0) -> None: ...
    def set(self, type: str, frequency_hz: float, q: float = 0.707, gain_db: float = 0.0) -> None: ...
    def process(self, block: AudioLike, out: Optional[Audio] = None) -> Audio: ...
    def flush(self) -> Audio: ...
    def reset(self) -> None: ...
    latency: int
    channels: int

class Matrix(_Handle):
    def __init__(self, from_layout: Layout, to_layout: Layout,
                 matrix: Optional[npt.ArrayLike] = None) -> None: ...
    def process(self, block: AudioLike, out: Optional[Audio] = None) -> Audio: ...
    def flush(self) -> Audio: ...
    def reset(self) -> None: ...
    latency: int
    in_channels: int
    out_channels: int
    matrix: npt.NDArray[np.float64]

class FFT(_Handle):
    def __init__(self, size: int, kind: str = "real") -> None: ...
    def forward(self, x: npt.ArrayLike) -> np.ndarray: ...
    def backward(self, spectrum: npt.ArrayLike) -> np.ndarray: ...
    def process(self, x: npt.ArrayLike, direction: str = "forward") -> np.ndarray: ...
    @staticmethod
    def magnitude(spectrum: npt.ArrayLike) -> Audio: ...
    size: int
    kind: str

class Loudness(_Handle):
    def __init__(self, sample_rate: int, channels: int) -> None: ...
    def process(self, block: AudioLike) -> None: ...
    def flush(self) -> LoudnessResult:
        """The result so far; the next block starts a new title."""
    def reset(self) -> None: ...
    channels: int

class BeatTracker(_Handle):
    def __init__(self, sample_rate: int, channels: int, min_bpm: float = 60.0,
                 max_bpm: float = 180.0, detector: str = "tracker") -> None: ...
    def process(self, block: AudioLike) -> None: ...
    def flush(self) -> Optional[float]: ...
    def reset(self) -> None: ...
    channels: int
    min_bpm: float
    max_bpm: float
    detector: str

class KeyDetector(_Handle):
    def __init__(self, sample_rate: int, channels: int) -> None: ...
    def process(self, block: AudioLike) -> None: ...
    def flush(self) -> Optional[Key]: ...
    def reset(self) -> None: ...
    channels: int

class TimeStretch(_Handle):
    tempo: float
    pitch: float
    rate: float
    def __init__(self, sample_rate: int, channels: int, tempo: float = 0.0, pitch: float = 0.0,
                 rate: float = 0.0) -> None: ...
    def process(self, block: AudioLike) -> Audio: ...
    def flush(self) -> Audio: ...
    def reset(self) -> None: ...
    channels: int

class Resampler(_Handle):
    def __init__(self, sample_rate: int, target_rate: int, channels: int,
                 engine: str = "soxr") -> None: ...
    def process(self, block: AudioLike) -> Audio: ...
    def flush(self) -> Audio: ...
    def reset(self) -> None: ...
    channels: int
    sample_rate: int
    target_rate: int
    engine: str

class Denoise(_Handle):
    reduction_db: float
    threshold_db: float
    smoothing_ms: float
    max_oversubtraction: float
    transient_sensitivity: float
    residual_shaping: float
    adaptive: bool
    noise_only: bool
    learning: bool
    def __init__(self, sample_rate: int, channels: int, profile: Optional[bytes] = None,
                 reduction_db: float = 10.0, threshold_db: float = 0.0,
                 smoothing_ms: float = 150.0, max_oversubtraction: float = 5.0,
                 transient_sensitivity: float = 1.0, residual_shaping: float = 0.0,
                 adaptive: bool = False, noise_only: bool = False) -> None: ...
    def process(self, block: AudioLike) -> Audio: ...
    def flush(self) -> Audio: ...
    def reset(self) -> None: ...
    def reset_profile(self) -> None: ...
    @property
    def profile(self) -> bytes:
        """The noise-profile bytes, written at close()."""
    latency: int
    channels: int

class Declicker(_Handle):
    threshold: float
    max_gap: int
    order: int
    def __init__(self, sample_rate: int, channels: int, threshold: float = 2.0,
                 max_gap: int = 20, order: int = 100) -> None: ...
    def process(self, block: AudioLike) -> Audio: ...
    def flush(self) -> Audio: ...
    def reset(self) -> None: ...
    latency: int
    channels: int

Source = Union[Callable[[int], Optional[AudioLike]], Iterable[AudioLike], Iterator[AudioLike], np.ndarray]

class TensionDSP(_Handle):
    duration: float
    pitch: float
    formant: float
    gain_db: float
    reference_a4: float
    smoothing: float
    def __init__(self, source: Source, sample_rate: int, channels: int, duration: float = 1.0,
                 pitch: float = 0.0, formant: Optional[float] = None, keep_formants: bool = False,
                 mode: Mode = "four_bands", quality: Quality = "normal",
                 correct_pitch: bool = False, reference_a4: float = 440.0,
                 target_hz: Optional[float] = None, smoothing: float = 0.0,
                 gain_db: float = 0.0) -> None: ...
    def process(self, frames: int = 4096) -> Audio:
        """Up to frames output frames; empty once round(input x duration) frames went out."""
    def flush(self, full: bool = True) -> None: ...
    def reset(self) -> None: ...
    channels: int
    source: Any
