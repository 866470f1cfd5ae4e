"""velotone: audio signal processing on numpy arrays.

Audio is float32 of shape (frames,) for mono or (frames, channels), interleaved in memory (the
layout soundfile returns). A C-contiguous float32 array is used without a copy; other float
dtypes, int8/uint8/int16/int32 (scaled to +-1.0) and non-contiguous views are converted.
Levels are in dB, times in milliseconds, rates in Hz. Analyses return None where there is no
result. Bad arguments raise ValueError naming the allowed range.

One-shot functions process a whole array: stretch, time_stretch, resample, loudness, tempo, key,
denoise, learn_noise, declick, limit, compress, gate, eq, biquad, mix, spectrum. The classes
(Limiter, Compressor, NoiseGate, EQ, Biquad, Denoise, Declicker, TensionDSP, TimeStretch,
Resampler, Loudness, BeatTracker, KeyDetector, Matrix, FFT) stream blocks: process(block),
flush(), reset(), close() or a with-block. analyse and analyse_many tag audio files.
"""
from . import _velotone
from ._layouts import LAYOUTS, default_layout as _default_layout, layout_mask as _layout_mask
from ._results import KEY_NAMES, Key, LoudnessResult, Spectrum
from ._velotone import (BeatTracker, Biquad, Compressor, Declicker, Denoise, EQ, FFT, KeyDetector,
                        Limiter, Loudness, NoiseGate, Resampler, TensionDSP, TimeStretch)
from .batch import analyse, analyse_many

__version__ = _velotone.__version__

__all__ = [
    "__version__", "stretch", "time_stretch", "resample", "loudness", "tempo", "key", "denoise",
    "learn_noise", "declick", "limit", "compress", "gate", "eq", "biquad", "mix", "spectrum",
    "default_matrix", "analyse", "analyse_many", "Limiter", "Compressor", "NoiseGate", "EQ",
    "Biquad", "Denoise", "Declicker", "TensionDSP", "TimeStretch", "Resampler", "Loudness",
    "BeatTracker", "KeyDetector", "Matrix", "FFT", "LoudnessResult", "Key", "Spectrum",
    "KEY_NAMES", "LAYOUTS", "EQ_BAND_EDGES_HZ", "DENOISE_PROFILE_BYTES",
]

#: Band k of the equalizer spans EQ_BAND_EDGES_HZ[k] .. EQ_BAND_EDGES_HZ[k + 1] (20 Hz .. 20 kHz).
EQ_BAND_EDGES_HZ = (17.8, 22.4, 28.2, 35.5, 44.7, 56.2, 70.8, 89.1, 112, 141, 178, 224, 282, 355,
                    447, 562, 708, 891, 1122, 1413, 1778, 2239, 2818, 3548, 4467, 5623, 7079, 8913,
                    11220, 14130, 17780, 22390)
#: Size in bytes of a noise profile from learn_noise().
DENOISE_PROFILE_BYTES = _velotone.DENOISE_PROFILE_BYTES


def stretch(audio, sample_rate, duration=1.0, pitch=0.0, formant=None, keep_formants=False,
            mode="four_bands", quality="normal", *, correct_pitch=False, reference_a4=440.0,
            target_hz=None, smoothing=0.0, gain_db=0.0, out=None):
    """Changes duration and pitch with the library's multi-band engine (TensionDSP).

    duration: factor 0.1 .. 10; the output has round(frames x duration) frames.
    pitch: shift in semitones (a factor of 0.1 .. 10, so about -39.86 .. 39.86).
    formant: spectral-envelope factor 0.1 .. 10 (None: 1); keep_formants=True keeps the formants
        in place while the pitch moves (not together with formant).
    mode: band layout 'vocoder', 'one_band', 'three_bands', 'four_bands', 'six_bands',
        'eleven_bands' (or the codes 200 .. 205). quality: 'fast', 'normal', 'high', 'best'.
    correct_pitch: pull a voice towards the nearest note (tuned to reference_a4 Hz, 400 .. 500)
        or towards target_hz; smoothing 0 (instant) .. 20. In modes with several bands the
        correction acts on the lowest band only (a UserWarning says so).
    gain_db: output gain, -90 .. 24 dB. out: optional float32 array of the output's shape.
    Returns float32 audio of the input's channel count.
    """
    return _velotone.stretch(audio, sample_rate, duration, pitch, formant, keep_formants, mode,
                             quality, correct_pitch, reference_a4, target_hz, smoothing, gain_db,
                             out)


def time_stretch(audio, sample_rate, tempo=0.0, pitch=0.0, rate=0.0):
    """Changes tempo, pitch or playback rate with the SoundTouch processor.

    tempo: change in percent, -95 .. 1000 (pitch kept; +100 halves the duration).
    pitch: change in semitones, -48 .. 48 (duration kept).
    rate: playback-rate change in percent, -95 .. 1000 (both change).
    1 to 16 channels, up to 192000 Hz. Returns float32 audio (its length follows the changes).
    """
    return _velotone.time_stretch(audio, sample_rate, tempo, pitch, rate)


def resample(audio, sample_rate, target_rate, engine="soxr"):
    """Converts audio from sample_rate to target_rate (1000 .. 768000 Hz).

    engine='soxr': libsoxr at 28-bit precision, any pair of rates. engine='rational': the
    library's own resampler (140 dB, 2000 Hz transition); with g = gcd of the rates, the lower
    rate / g must be 1, even or a multiple of 3 (44100 <-> 48000, 44100 <-> 22050, ...), and
    rates where its passband would keep less than half the band (a few kHz) raise ValueError.
    Both engines give output aligned with the input (the rational filter's delay is removed)
    of round(frames x target_rate / sample_rate) frames, the samples the command-line tool's
    resample writes.
    """
    return _velotone.resample(audio, sample_rate, target_rate, engine)


def loudness(audio, sample_rate):
    """Measures ReplayGain track gain, EBU R128 loudness and range, sample and true peak.

    Returns a LoudnessResult with replaygain_db (dB), integrated_lufs (LUFS), range_lu (LU),
    sample_peak_dbfs (dBFS), true_peak_dbtp (dBTP) and reason; a field is None where there is
    no result. Below -70 LUFS integrated (dither, silence) there is no gain and no range, and
    reason says why; integrated_lufs and the peaks are None for digital silence. ReplayGain is
    also None for fewer than 50 ms, more than two channels, or rates other than 8000, 11025,
    12000, 16000, 22050, 24000, 32000, 44100, 48000 Hz. More than two channels are weighted as
    the default layout of their count (surrounds +1.5 dB, the LFE left out).
    """
    return _velotone.loudness(audio, sample_rate)


def tempo(audio, sample_rate, min_bpm=60, max_bpm=180, detector="tracker"):
    """The tempo in beats per minute, folded by octaves into min_bpm .. max_bpm (20 .. 400).

    detector='tracker': the library's beat tracker on the mono mix (needs about 7.5 s of audio).
    detector='soundtouch': SoundTouch's detector (1 to 16 channels, at least 1000 Hz).
    Returns a float, or None when no tempo was found, when no octave of it lies within
    min_bpm .. max_bpm, or when the audio is below -70 LUFS integrated (dither, silence).
    """
    return _velotone.tempo(audio, sample_rate, float(min_bpm), float(max_bpm), detector)


def key(audio, sample_rate):
    """The musical key: a Key (name, code 0..23, mode 'major'/'minor'), or None when there is
    none (no key found, or audio below -70 LUFS integrated: dither, silence). The rate must be
    at least 4348 Hz."""
    return _velotone.key(audio, sample_rate)


def learn_noise(noise_audio, sample_rate):
    """Learns a noise profile from audio that holds only noise (1 to 8 channels, a profile per
    channel). Returns DENOISE_PROFILE_BYTES bytes to store and pass to denoise() or Denoise."""
    return _velotone.learn_noise(noise_audio, sample_rate)


def denoise(audio, sample_rate, profile=None, *, reduction_db=10.0, threshold_db=0.0,
            smoothing_ms=150.0, max_oversubtraction=5.0, transient_sensitivity=1.0,
            residual_shaping=0.0, adaptive=False, noise_only=False):
    """Spectral noise reduction; the output is aligned with the input and has its length.

    profile: bytes from learn_noise(), or the bytes of a profile file the command-line tool wrote
        (`velotone denoise --profile`; it must have been learned at this rate and channel
        count) (None: no profile; then, unless adaptive, the audio passes
        unchanged). reduction_db 0 .. 60: how far removed noise is lowered. threshold_db
        -20 .. 20 raises the noise estimate. smoothing_ms 0 .. 2000 (0: off).
        max_oversubtraction 1 .. 20 (1: off). transient_sensitivity 1 .. 4.9 (1: off).
        residual_shaping 0 .. 100 percent. adaptive: track the noise continuously.
        noise_only: output only what is removed. 1 to 8 channels.
    """
    return _velotone.denoise(audio, sample_rate, profile, reduction_db, threshold_db,
                             smoothing_ms, max_oversubtraction, transient_sensitivity,
                             residual_shaping, adaptive, noise_only)


def declick(audio, sample_rate, threshold=5.0, max_gap=20, order=100):
    """Click and crackle removal by AR interpolation; output aligned, same length.

    threshold: prediction error that marks a click, 0.5 .. 100 standard deviations.
    max_gap: largest distance between two marks that is bridged, 0 .. 10000 samples.
    order: q, 0 .. 400: AR order 3q + 2, frame 8 (3q + 2) samples (memory about 8 (6P)^2 bytes
        per channel: 26 MB at the default 100; lower orders are much faster). 1 to 8 channels.
    """
    return _velotone.declick(audio, sample_rate, float(threshold), int(max_gap), int(order))


def limit(audio, sample_rate, ceiling_db=0.0, threshold_db=0.0, release_ms=25.0, *, out=None):
    """Look-ahead peak limiter (1 to 8 channels); the 480-frame look-ahead is removed, so the
    output is aligned with the input. ceiling_db and threshold_db -60 .. 12 dB, release_ms
    0.1 .. 10000 ms."""
    return _velotone.limit(audio, sample_rate, ceiling_db, threshold_db, release_ms, out)


def compress(audio, sample_rate, threshold_db=-10.0, ratio=5.0, knee_db=0.0, attack_ms=30.0,
             release_ms=150.0, makeup_db=0.0, lookahead=False, *, out=None):
    """Soft-knee compressor; with lookahead=True the 5 ms look-ahead is removed from the output.

    threshold_db -80 .. 0, ratio 1 .. 100 (above 15.9: limiting), knee_db 0 .. 40 (0: hard
    knee), attack_ms 0.01 .. 5000, release_ms 1 .. 10000, makeup_db -24 .. 48.
    """
    return _velotone.compress(audio, sample_rate, threshold_db, ratio, knee_db, attack_ms,
                              release_ms, makeup_db, lookahead, out)


def gate(audio, sample_rate, threshold_db=-60.0, attack_ms=50.0, release_ms=100.0,
         range_db=-50.0, output_gain_db=0.0, invert=False, *, out=None):
    """Noise gate on the loudest channel's 400-sample RMS (a ducker with invert=True).

    threshold_db -120 .. 0, attack_ms and release_ms 0.1 .. 10000, range_db -50 .. 0 (gain of
    the closed gate; -50 is silence), output_gain_db -60 .. 24. 1 to 8 channels.
    """
    return _velotone.gate(audio, sample_rate, threshold_db, attack_ms, release_ms, range_db,
                          output_gain_db, invert, out)


def _band_gains(gains_db):
    if isinstance(gains_db, dict):
        gains = [0.0] * 31
        for band, db in gains_db.items():
            if isinstance(band, bool) or not isinstance(band, int) or not 0 <= band <= 30:
                raise ValueError(f"band index must be 0 .. 30, not {band!r}")
            gains[band] = float(db)
        return gains
    return [float(g) for g in gains_db]


def eq(audio, sample_rate, gains_db, output_gain_db=0.0, *, out=None):
    """31-band third-octave equalizer (1 to 8 channels).

    gains_db: up to 31 band gains in dB (-30 .. 30), band 0 (20 Hz) first, or a dict
    {band index: dB}; see EQ_BAND_EDGES_HZ. Bands at or above the Nyquist frequency are
    bypassed. output_gain_db: -40 .. 40 dB after the bands.
    """
    return _velotone.eq(audio, sample_rate, _band_gains(gains_db), output_gain_db, out)


def biquad(audio, sample_rate, type, frequency_hz, q=0.707, gain_db=0.0, *, out=None):
    """One second-order section on every channel (up to 64).

    type: 'lowpass', 'highpass', 'bandpass', 'notch', 'peaking', 'lowshelf', 'highshelf'.
    frequency_hz: cut-off, centre or shelf frequency, below sample_rate / 2.
    q: 0.05 .. 50 (all but the shelves, which use 1/sqrt(2)); gain_db: -48 .. 48 (peaking and
    shelves).
    """
    return _velotone.biquad(audio, sample_rate, type, frequency_hz, q, gain_db, out)


def default_matrix(from_layout, to_layout):
    """The default mixing matrix between two layouts (names or masks): outputs x inputs gains."""
    return _velotone.default_matrix(_layout_mask(from_layout, "from_layout"),
                                    _layout_mask(to_layout, "to_layout"))


def mix(audio, from_layout, to_layout):
    """Up- or down-mixes to another speaker layout with the default channel matrix.

    Layouts are names from LAYOUTS ('mono', 'stereo', '5.1', '7.1', ... in any letter case) or
    channel masks; from_layout None takes the default layout of the audio's channel count.
    Returns (frames, channels of to_layout).
    """
    if from_layout is None:
        channels = 1 if getattr(audio, "ndim", 1) == 1 else audio.shape[1]
        mask = _default_layout(channels)
        if mask is None:
            raise ValueError(f"no default layout for {channels} channels; give from_layout")
    else:
        mask = _layout_mask(from_layout, "from_layout")
    return _velotone.mix(audio, mask, _layout_mask(to_layout, "to_layout"))


def spectrum(audio, sample_rate, size=4096):
    """Average power spectrum of the channel mix over half-overlapping periodic-Hann frames of
    `size` points (32 x k, k with no prime factor but 2, 3, 5), as the command-line tool
    measures. Returns a Spectrum: frequencies_hz and db (relative to a full-scale sine) for bins
    0 .. size/2. Audio shorter than one frame is zero-padded; empty audio raises ValueError."""
    freqs, db = _velotone.spectrum(audio, sample_rate, size)
    return Spectrum(freqs, db)


class Matrix(_velotone.Matrix):
    """Channel up- and down-mixing by a gain matrix.

    Matrix(from_layout, to_layout, matrix=None): layouts are names ('5.1', 'stereo', ...) or
    channel masks; matrix (outputs x inputs) replaces the default mix of the two layouts.
    process(block) maps (frames, inputs) to (frames, outputs). No delay, no state.
    """

    def __init__(self, from_layout, to_layout, matrix=None):
        super().__init__(_layout_mask(from_layout, "from_layout"),
                         _layout_mask(to_layout, "to_layout"), matrix)
