"""Streaming classes: blocks give the one-shot result, settings, latency, closing, errors."""
import numpy as np
import pytest

import velotone
from conftest import RATE, music, sine


def blocks(x, size):
    return [x[i:i + size] for i in range(0, len(x), size)]


def run_blocks(proc, x, size=1000):
    parts = [proc.process(b) for b in blocks(x, size)] + [proc.flush()]
    return np.concatenate([p if p.ndim == 2 else p[:, None] for p in parts])


def test_block_streams_equal_the_one_shot_functions():
    x = music(2.0)
    lat = velotone.Limiter(RATE, 2, ceiling_db=-1.0, threshold_db=-6.0)
    y = run_blocks(lat, x)
    assert np.array_equal(y[lat.latency:], velotone.limit(x, RATE, -1.0, -6.0))
    eq = velotone.EQ(RATE, 2, gains_db=[0, 0, 0, 0, 6.0])
    assert np.array_equal(run_blocks(eq, x, 4096), velotone.eq(x, RATE, {4: 6.0}))
    bq = velotone.Biquad(RATE, 2, "highpass", 400.0, q=0.9)
    assert np.array_equal(run_blocks(bq, x, 777), velotone.biquad(x, RATE, "highpass", 400.0, 0.9))
    rs = velotone.Resampler(RATE, 48000, 2)
    assert np.array_equal(run_blocks(rs, x, 5000), velotone.resample(x, RATE, 48000))
    ts = velotone.TimeStretch(RATE, 2, tempo=-25.0)
    assert np.array_equal(run_blocks(ts, x, 4096), velotone.time_stretch(x, RATE, tempo=-25.0))
    dc = velotone.Declicker(RATE, 2, order=10)
    assert np.array_equal(run_blocks(dc, x, 8192), velotone.declick(x, RATE, order=10))
    profile = velotone.learn_noise(x[:RATE // 2] * 0.05, RATE)
    dn = velotone.Denoise(RATE, 2, profile, reduction_db=12.0)
    assert np.array_equal(run_blocks(dn, x, 4096), velotone.denoise(x, RATE, profile, reduction_db=12.0))
    cp = velotone.Compressor(RATE, 2, lookahead=True)
    y = run_blocks(cp, x, 4096)
    assert np.array_equal(y[cp.latency:], velotone.compress(x, RATE, lookahead=True))
    mx = velotone.Matrix("stereo", "5.1")
    assert np.array_equal(run_blocks(mx, x, 3000), velotone.mix(x, "stereo", "5.1"))


def test_analysers_stream():
    song = music(10.0)
    with velotone.Loudness(RATE, 2) as meter:
        for b in blocks(song, 3000):
            meter.process(b)
        r = meter.flush()
        assert r == velotone.loudness(song, RATE)
        assert meter.flush().integrated_lufs is None  # flush started a new title
    with velotone.BeatTracker(RATE, 2) as bt:
        for b in blocks(song, 5000):
            bt.process(b)
        assert bt.flush() == velotone.tempo(song, RATE)
        with pytest.raises(RuntimeError, match="reset"):
            bt.process(song[:10])
        bt.reset()
        assert bt.flush() is None
    with velotone.KeyDetector(RATE, 2) as kd:
        for b in blocks(song, 10000):
            kd.process(b)
        assert kd.flush() == velotone.key(song, RATE)


def test_tension_dsp_sources():
    x = music(2.0)
    ref = velotone.stretch(x, RATE, duration=1.5, pitch=2.0)

    def pull(source):
        t = velotone.TensionDSP(source, RATE, 2, duration=1.5, pitch=2.0)
        parts = []
        while len(p := t.process(1000)):
            parts.append(p)
        t.close()
        return np.concatenate(parts)

    pos = [0]

    def read(frames):
        b = x[pos[0]:pos[0] + min(frames, 700)]
        pos[0] += len(b)
        return b

    assert np.array_equal(pull(read), ref)
    assert np.array_equal(pull(iter(blocks(x, 999))), ref)
    assert np.array_equal(pull(x), ref)


def test_tension_dsp_source_errors_propagate():
    def broken(frames):
        raise KeyError("decoder failed")
    t = velotone.TensionDSP(broken, RATE, 1)
    with pytest.raises(KeyError, match="decoder failed"):
        t.process(4096)
    wrong = velotone.TensionDSP(iter([np.zeros((100, 2), np.float32)]), RATE, 1)
    with pytest.raises(ValueError, match="2 channels"):
        wrong.process(4096)

    holder = {}

    def reentrant(frames):
        holder["t"].process(10)
    holder["t"] = velotone.TensionDSP(reentrant, RATE, 1)
    with pytest.raises(RuntimeError, match="inside its own callback"):
        holder["t"].process(4096)
    with pytest.raises(TypeError, match="source must be"):
        velotone.TensionDSP(42, RATE, 1)
    with pytest.raises(ValueError, match="sample rate and mode"):
        velotone.TensionDSP(iter([]), 192000, 1)


def test_parameters_are_named_properties_in_units():
    lim = velotone.Limiter(RATE, 1)
    lim.ceiling_db = -3.0
    assert lim.ceiling_db == -3.0
    lim.threshold_db = -6.0
    y = lim.process(np.full(4800, 0.9, np.float32))
    assert lim.gain_reduction_db > 1.0
    assert lim.output_peak_db == pytest.approx(20 * np.log10(np.max(np.abs(y))), abs=0.01)
    with pytest.raises(ValueError, match="ceiling_db must lie in -60 .. 12"):
        lim.ceiling_db = 20.0
    assert lim.ceiling_db == -3.0
    comp = velotone.Compressor(48000, 2)
    assert comp.latency == 0
    comp.lookahead = True
    assert comp.latency == 240
    comp.ratio = 2.0
    assert comp.curve(0.0) == pytest.approx(-5.0, abs=0.01)  # 10 dB over -10 dB at 2:1
    with pytest.raises(ValueError, match="ratio must lie"):
        comp.ratio = float("nan")
    dc = velotone.Declicker(RATE, 1, order=10)
    assert dc.latency == 8 * 32
    dc.order = 20
    assert dc.latency == 8 * 62
    ts = velotone.TimeStretch(RATE, 1)
    ts.tempo = 100.0
    y = np.concatenate([ts.process(sine(seconds=2.0)), ts.flush()])
    assert abs(len(y) - RATE) < 0.02 * RATE
    eq = velotone.EQ(RATE, 1)
    eq.gains_db = [1.0] * 31
    assert eq.gains_db == [1.0] * 31
    gate = velotone.NoiseGate(RATE, 1)
    gate.invert = True
    assert gate.invert and gate.latency == 0
    t = velotone.TensionDSP(iter([]), RATE, 1)
    t.duration = 2.0
    assert t.duration == 2.0
    with pytest.raises(ValueError, match="duration must lie"):
        t.duration = 0.0


def test_denoise_profile_round_trip():
    rng = np.random.default_rng(9)
    noise = (rng.standard_normal((RATE, 1)) * 0.02).astype(np.float32)
    with velotone.Denoise(RATE, 1) as d:
        d.learning = True
        for b in blocks(noise, 4096):
            d.process(b)
    assert d.profile == velotone.learn_noise(noise, RATE)


def test_fft():
    with velotone.FFT(64) as f:
        x = np.random.default_rng(1).standard_normal(64).astype(np.float32)
        spectrum = f.forward(x)
        ref = np.fft.rfft(x.astype(np.float64))
        assert spectrum[0] == pytest.approx(ref[0].real, abs=1e-4)
        assert spectrum[1] == pytest.approx(ref[32].real, abs=1e-4)
        assert np.allclose(spectrum[2::2], ref[1:32].real, atol=1e-4)
        assert np.allclose(spectrum[3::2], ref[1:32].imag, atol=1e-4)
        assert np.allclose(f.backward(spectrum), 64 * x, atol=1e-3)
    c = velotone.FFT(48, "complex")
    z = (np.arange(48) * (1 + 1j)).astype(np.complex64)
    assert np.allclose(c.forward(z), np.fft.fft(z), atol=1e-2)
    assert np.allclose(velotone.FFT.magnitude(np.array([3, 4, 6, 8], np.float32)), [5, 10])
    with pytest.raises(ValueError, match="32 x k"):
        velotone.FFT(100)
    with pytest.raises(ValueError, match="shape \\(64,\\)"):
        velotone.FFT(64).forward(np.zeros(63, np.float32))


def make_all():
    return [velotone.Limiter(RATE, 2), velotone.Compressor(RATE, 2), velotone.NoiseGate(RATE, 2),
            velotone.EQ(RATE, 2), velotone.Biquad(RATE, 2, "lowpass", 1000.0),
            velotone.Denoise(RATE, 2), velotone.Declicker(RATE, 2, order=5),
            velotone.TimeStretch(RATE, 2), velotone.Resampler(RATE, 48000, 2),
            velotone.Loudness(RATE, 2), velotone.BeatTracker(RATE, 2),
            velotone.KeyDetector(RATE, 2), velotone.Matrix("stereo", "stereo")]


def test_closed_handles_raise_and_context_managers_close():
    block = music(0.1)
    for h in make_all():
        with h as same:
            assert same is h
            h.process(block)
            with pytest.raises(ValueError, match="channels"):
                h.process(music(0.1, channels=3))
        assert h.closed
        for call in (lambda: h.process(block), h.flush, h.reset):
            with pytest.raises(ValueError, match="is closed"):
                call()
        h.close()  # closing twice is harmless
    t = velotone.TensionDSP(iter([]), RATE, 2)
    t.close()
    with pytest.raises(ValueError, match="TensionDSP is closed"):
        t.process(10)


def test_constructor_errors():
    for call, message in [
        (lambda: velotone.Limiter(RATE, 9), "Limiter takes 1 to 8 channels"),
        (lambda: velotone.EQ(0, 1), "sample_rate must lie in 1 .. 768000"),
        (lambda: velotone.Denoise(RATE, 1, profile=b"x"), "32864 bytes"),
        (lambda: velotone.Resampler(RATE, 44099, 1, engine="rational"), "lower rate / g"),
        (lambda: velotone.KeyDetector(RATE, 0), "1 to 64 channels"),
        (lambda: velotone.Matrix("5.1", "stereo", matrix=np.ones((6, 2))), "shape \\(2, 6\\)"),
        (lambda: velotone.Biquad(RATE, 1, "lowpass", 0.0), "frequency_hz"),
        (lambda: velotone.TimeStretch(200000, 1), "192000"),
    ]:
        with pytest.raises(ValueError, match=message):
            call()
