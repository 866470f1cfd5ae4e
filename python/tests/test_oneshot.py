"""One-shot functions: lengths, units, results, errors, and the same answers as the tool."""
import math
import warnings

import numpy as np
import pytest
import soundfile

import velotone
from conftest import RATE, music, sine


def bits_equal(a, b):
    a, b = np.ascontiguousarray(a, np.float32), np.ascontiguousarray(b, np.float32)
    if a.shape != b.shape:
        return False
    diff = np.flatnonzero(a.view(np.uint32) != b.view(np.uint32))
    assert diff.size == 0, f"first difference at {diff[0]}: {a.flat[diff[0]]!r} != {b.flat[diff[0]]!r}"
    return True


@pytest.mark.parametrize("duration", [0.5, 1.0, 1.337, 2.0])
def test_stretch_length_is_rounded_frames_times_duration(duration):
    x = music(1.1)[:44101]
    assert len(velotone.stretch(x, RATE, duration)) == math.floor(44101 * duration + 0.5)


def test_stretch_pitch_moves_a_sine():
    x = sine(440.0, 2.0)
    y = velotone.stretch(x, RATE, pitch=12.0, mode="one_band")
    peak = velotone.spectrum(y[RATE // 2:], RATE, 8192)
    assert abs(peak.frequencies_hz[np.argmax(peak.db)] - 880.0) < 10.0


def test_stretch_options_and_warnings():
    x = sine(220.0, 1.0)
    with pytest.raises(ValueError, match="either formant or keep_formants"):
        velotone.stretch(x, RATE, pitch=3, formant=1.2, keep_formants=True)
    with pytest.warns(UserWarning, match="lowest band only"):
        velotone.stretch(x, RATE, correct_pitch=True, mode="four_bands")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        velotone.stretch(x, RATE, correct_pitch=True, mode="one_band", target_hz=220.0)
    assert velotone.stretch(x, RATE, mode=201, quality=303).shape == x.shape


def test_time_stretch_units():
    x = music(2.0)
    assert abs(len(velotone.time_stretch(x, RATE, tempo=100.0)) - len(x) / 2) < 0.02 * len(x)
    assert abs(len(velotone.time_stretch(x, RATE, rate=-50.0)) - len(x) * 2) < 0.02 * len(x)
    assert abs(len(velotone.time_stretch(x, RATE, pitch=5.0)) - len(x)) < 0.02 * len(x)


@pytest.mark.parametrize("engine", ["soxr", "rational"])
@pytest.mark.parametrize("rate, target", [(44100, 48000), (48000, 44100), (44100, 22050)])
def test_resample_length_within_one_frame(engine, rate, target):
    for frames in (1000, 44100, 44101):
        x = music(1.1, rate=rate)[:frames]
        y = velotone.resample(x, rate, target, engine=engine)
        assert abs(len(y) - frames * target / rate) <= 1.0


def test_resample_keeps_a_sine():
    y = velotone.resample(sine(1000.0, 1.0), RATE, 48000)
    s = velotone.spectrum(y, 48000, 4800)
    assert s.frequencies_hz[np.argmax(s.db)] == pytest.approx(1000.0)
    assert np.max(np.abs(y[1000:-1000])) == pytest.approx(0.5, abs=0.01)


def test_loudness_of_a_sine():
    r = velotone.loudness(sine(1000.0, 5.0, amplitude=0.5, channels=2), RATE)
    assert r.sample_peak_dbfs == pytest.approx(20 * math.log10(0.5), abs=0.01)
    assert r.true_peak_dbtp == pytest.approx(20 * math.log10(0.5), abs=0.1)
    # A 1 kHz stereo sine at -6 dBFS is about -6 LUFS (K-weighting is flat-ish there, +3 dB for two channels).
    assert r.integrated_lufs == pytest.approx(-6.0, abs=0.5)
    assert r.range_lu == pytest.approx(0.0, abs=0.1)
    assert r.replaygain_db is not None
    assert r.reason is None
    assert set(r.as_dict()) == {"replaygain_db", "integrated_lufs", "range_lu",
                                "sample_peak_dbfs", "true_peak_dbtp", "reason"}


def test_loudness_without_results():
    silent = velotone.loudness(np.zeros((RATE, 2), np.float32), RATE)
    assert silent.integrated_lufs is None and silent.sample_peak_dbfs is None
    assert (silent.replaygain_db, silent.range_lu, silent.reason) == (None, None, "digital silence")
    many = velotone.loudness(music(1.0, channels=6), RATE)
    assert many.replaygain_db is None and many.integrated_lufs is not None
    assert velotone.loudness(music(0.01), RATE).replaygain_db is None  # under 50 ms


def test_tempo_and_key(song):
    assert velotone.tempo(song, RATE) == pytest.approx(120.0, abs=1.0)
    assert velotone.tempo(song, RATE, min_bpm=150, max_bpm=300) == pytest.approx(240.0, abs=2.0)
    assert 60.0 <= velotone.tempo(song, RATE, detector="soundtouch") <= 180.0
    assert velotone.tempo(song[:RATE * 3], RATE) is None  # too short for the tracker
    k = velotone.key(song, RATE)
    assert (k.name, k.code, k.mode) == ("C major", 6, "major")
    assert velotone.key(np.zeros((RATE, 2), np.float32), RATE) is None


def test_dynamics_keep_length_and_alignment():
    x = sine(100.0, 1.0, amplitude=0.1)
    for f in (velotone.limit, velotone.compress,
              lambda a, r: velotone.compress(a, r, lookahead=True), velotone.gate):
        y = f(x, RATE)
        assert y.shape == x.shape
        # A quiet signal is not limited: the output lines up with the input.
        assert np.corrcoef(x[5000:], y[5000:])[0, 1] > 0.99
    loud = sine(100.0, 1.0, amplitude=1.0)
    assert np.max(np.abs(velotone.limit(loud, RATE, ceiling_db=-6.0, threshold_db=-6.0))) <= 0.51
    assert np.max(np.abs(velotone.gate(sine(100.0, 1.0, amplitude=0.001), RATE,
                                       threshold_db=-20.0)[RATE // 2:])) == 0.0


def test_filters():
    x = sine(1000.0, 1.0, amplitude=0.25)
    band = next(k for k in range(31) if velotone.EQ_BAND_EDGES_HZ[k] <= 1000 < velotone.EQ_BAND_EDGES_HZ[k + 1])
    boosted = velotone.eq(x, RATE, {band: 12.0})
    assert 20 * np.log10(np.max(np.abs(boosted[RATE // 2:])) / 0.25) == pytest.approx(12.0, abs=1.5)
    cut = velotone.biquad(x, RATE, "lowpass", 100.0)
    assert np.max(np.abs(cut[RATE // 2:])) < 0.25 * 0.02
    assert np.array_equal(velotone.eq(x, RATE, [0.0] * 31), x)


def test_mix_layouts():
    x = music(0.5)
    assert velotone.mix(x, "stereo", "5.1").shape == (len(x), 6)
    assert velotone.mix(x, None, "mono").shape == (len(x), 1)
    m = velotone.default_matrix("5.1", "Stereo")
    assert m.shape == (2, 6)
    six = music(0.5, channels=6)
    assert np.allclose(velotone.mix(six, "5.1", "stereo"), six @ m.T.astype(np.float32), atol=1e-5)


def test_spectrum_finds_a_sine():
    s = velotone.spectrum(sine(3000.0, 1.0, amplitude=1.0, channels=2), RATE, 4096)
    k = int(np.argmax(s.db))
    assert s.frequencies_hz[k] == pytest.approx(3000.0, abs=RATE / 4096)
    assert s.db[k] == pytest.approx(0.0, abs=1.5)  # 0 dB is a full-scale sine
    assert len(s.db) == 2049


def test_denoise_with_a_learned_profile():
    rng = np.random.default_rng(3)
    noise = (rng.standard_normal((RATE * 2, 2)) * 0.02).astype(np.float32)
    profile = velotone.learn_noise(noise[:RATE], RATE)
    assert isinstance(profile, bytes) and len(profile) == velotone.DENOISE_PROFILE_BYTES
    y = velotone.denoise(noise[RATE:], RATE, profile, reduction_db=20.0)
    assert y.shape == (RATE, 2)
    assert np.std(y[4096:]) < 0.5 * np.std(noise[RATE + 4096:])
    assert np.allclose(velotone.denoise(noise, RATE), noise, atol=1e-6)  # no profile: unchanged
    with pytest.raises(ValueError, match="32864 bytes"):
        velotone.denoise(noise, RATE, b"short")


def test_declick_repairs_a_click():
    x = sine(300.0, 1.0, amplitude=0.3)
    clicked = x.copy()
    clicked[20000:20003] = 0.95
    y = velotone.declick(clicked, RATE)
    assert y.shape == x.shape
    assert np.max(np.abs(y[19990:20013] - x[19990:20013])) < 0.01
    assert np.max(np.abs(clicked[19990:20013] - x[19990:20013])) > 0.5
    # The default threshold leaves clean music alone (the library's 2 rewrites about a third).
    clean = music(3.0)
    assert np.mean(np.abs(velotone.declick(clean, RATE) - clean) > 1e-4) < 0.001


ERRORS = [
    ("stretch duration", lambda x: velotone.stretch(x, RATE, duration=20), "duration must lie in 0.1 .. 10"),
    ("stretch nan", lambda x: velotone.stretch(x, RATE, duration=float("nan")), "duration must lie"),
    ("stretch pitch", lambda x: velotone.stretch(x, RATE, pitch=48), "pitch must lie"),
    ("stretch mode", lambda x: velotone.stretch(x, RATE, mode="bands7"), "mode must be one of"),
    ("stretch quality", lambda x: velotone.stretch(x, RATE, quality="ultra"), "quality must be one of"),
    ("stretch rate", lambda x: velotone.stretch(x, 192000), "sample rate and mode"),
    ("time_stretch tempo", lambda x: velotone.time_stretch(x, RATE, tempo=-100), "tempo must lie in -95 .. 1000"),
    ("time_stretch channels", lambda x: velotone.time_stretch(np.zeros((10, 17), np.float32), RATE), "1 to 16 channels"),
    ("resample engine", lambda x: velotone.resample(x, RATE, 48000, engine="best"), "engine must be"),
    ("resample target", lambda x: velotone.resample(x, RATE, 10), "target_rate must lie in 1000 .. 768000"),
    ("resample rate", lambda x: velotone.resample(x, 0, 48000), "sample_rate must lie"),
    ("rational ratio", lambda x: velotone.resample(x, 44100, 44099, engine="rational"), "lower rate / g"),
    ("rational band", lambda x: velotone.resample(x, 44100, 1050, engine="rational"), "would keep only 128 Hz of the 525 Hz band"),
    ("loudness rate", lambda x: velotone.loudness(x, 10 ** 7), "sample_rate must lie"),
    ("tempo range", lambda x: velotone.tempo(x, RATE, 120, 100), "min_bpm must be below max_bpm"),
    ("tempo bounds", lambda x: velotone.tempo(x, RATE, 10, 100), "min_bpm must lie in 20 .. 400"),
    ("tempo detector", lambda x: velotone.tempo(x, RATE, detector="x"), "detector must be"),
    ("key rate", lambda x: velotone.key(x, 4000), "4348"),
    ("limit channels", lambda x: velotone.limit(np.zeros((10, 9), np.float32), RATE), "1 to 8 channels"),
    ("limit nan", lambda x: velotone.limit(x, RATE, ceiling_db=float("nan")), "ceiling_db must lie in -60 .. 12"),
    ("gate range", lambda x: velotone.gate(x, RATE, range_db=-60), "range_db must lie"),
    ("compress ratio", lambda x: velotone.compress(x, RATE, ratio=0.5), "ratio must lie in 1 .. 100"),
    ("eq bands", lambda x: velotone.eq(x, RATE, [0.0] * 32), "31 bands"),
    ("eq gain", lambda x: velotone.eq(x, RATE, {3: 40}), "gain of band 3 must lie in -30 .. 30"),
    ("eq index", lambda x: velotone.eq(x, RATE, {31: 1}), "band index must be 0 .. 30"),
    ("biquad type", lambda x: velotone.biquad(x, RATE, "allpass", 100), "type must be one of"),
    ("biquad frequency", lambda x: velotone.biquad(x, RATE, "lowpass", 30000), "below half the sample rate"),
    ("mix layout", lambda x: velotone.mix(x, None, "9.1"), "unknown to_layout"),
    ("mix channels", lambda x: velotone.mix(x, "5.1", "stereo"), "from_layout has 6 channels"),
    ("spectrum size", lambda x: velotone.spectrum(x, RATE, 1000), "32 x k"),
    ("declick order", lambda x: velotone.declick(x, RATE, order=500), "order must lie in 0 .. 400"),
    ("denoise reduction", lambda x: velotone.denoise(x, RATE, reduction_db=-1), "reduction_db must lie"),
]


@pytest.mark.parametrize("call, message", [e[1:] for e in ERRORS], ids=[e[0] for e in ERRORS])
def test_bad_arguments_raise_value_error_naming_the_range(call, message):
    with pytest.raises(ValueError, match=message):
        call(music(0.2))


# ---- the same samples through the command-line tool ----

def test_stretch_resample_and_dynamics_match_the_tool_bit_for_bit(cli, wav, tmp_path):
    x = music(3.0)
    src = wav(x)
    cases = [
        (["stretch", "--duration", "1.25", "--pitch", "2"], lambda: velotone.stretch(x, RATE, 1.25, 2.0)),
        (["stretch", "--pitch", "-3", "--keep-formants", "--mode", "201", "--quality", "302"],
         lambda: velotone.stretch(x, RATE, pitch=-3.0, keep_formants=True, mode="one_band", quality="high")),
        (["resample", "--rate", "48000", "--engine", "soxr"], lambda: velotone.resample(x, RATE, 48000)),
        (["resample", "--rate", "48000"], lambda: velotone.resample(x, RATE, 48000, engine="rational")),
        (["resample", "--rate", "22050", "--engine", "own"],
         lambda: velotone.resample(x, RATE, 22050, engine="rational")),
        (["limit", "--threshold", "-9", "--ceiling", "-1", "--release", "60"],
         lambda: velotone.limit(x, RATE, ceiling_db=-1.0, threshold_db=-9.0, release_ms=60.0)),
        (["compress", "--threshold", "-24", "--ratio", "4", "--knee", "6", "--makeup", "6", "--lookahead"],
         lambda: velotone.compress(x, RATE, -24.0, 4.0, 6.0, makeup_db=6.0, lookahead=True)),
        (["gate", "--threshold", "-30", "--attack", "5", "--release", "200"],
         lambda: velotone.gate(x, RATE, -30.0, 5.0, 200.0)),
        (["eq", "--band", "63Hz=4", "--band", "19=-6", "--output-gain", "-1"],
         lambda: velotone.eq(x, RATE, {5: 4.0, 19: -6.0}, -1.0)),
        (["biquad", "--type", "peaking", "--freq", "800", "--q", "2", "--gain", "6"],
         lambda: velotone.biquad(x, RATE, "peaking", 800.0, 2.0, 6.0)),
        (["timestretch", "--tempo", "-25"], lambda: velotone.time_stretch(x, RATE, tempo=-25.0)),
        (["mix", "--to", "5.1"], lambda: velotone.mix(x, None, "5.1")),
        (["declick", "--order", "10"], lambda: velotone.declick(x, RATE, order=10)),
        (["declick", "--order", "10", "--threshold", "2"],
         lambda: velotone.declick(x, RATE, threshold=2.0, order=10)),
    ]
    for i, (args, ours) in enumerate(cases):
        out = tmp_path / f"out{i}.wav"
        cli(args[0], src, out, *args[1:])
        theirs, rate = soundfile.read(str(out), dtype="float32", always_2d=True)
        assert bits_equal(ours(), theirs), args


def test_denoise_matches_the_tool(cli, wav, tmp_path):
    rng = np.random.default_rng(5)
    x = (music(2.0) + rng.standard_normal((2 * RATE, 2)) * 0.02).astype(np.float32)
    src = wav(x)
    out, prof = tmp_path / "dn.wav", tmp_path / "noise.prof"
    cli("denoise", src, out, "--learn", "0.5", "--reduction", "12", "--profile", prof)
    theirs, _ = soundfile.read(str(out), dtype="float32", always_2d=True)
    profile = velotone.learn_noise(x[:RATE // 2], RATE)
    assert bits_equal(velotone.denoise(x, RATE, profile, reduction_db=12.0), theirs)
    # The tool's profile file (rate and channels, then the profile) is taken as it is, and only
    # for audio of its rate and channel count.
    stored = prof.read_bytes()
    assert stored[16:] == profile
    assert bits_equal(velotone.denoise(x, RATE, stored, reduction_db=12.0), theirs)
    with velotone.Denoise(RATE, 2, stored, reduction_db=12.0) as d:
        assert d.profile == profile
    for rate, audio in ((48000, x), (RATE, x[:, :1])):
        with pytest.raises(ValueError, match="learned at 44100 Hz with 2 channel"):
            velotone.denoise(audio, rate, stored)


def test_analyses_match_the_tool(cli, wav, song):
    src = wav(song)
    loud = cli.json("loudness", src, "--json")
    r = velotone.loudness(song, RATE)
    for name, value in r.as_dict().items():
        assert loud[name] == (value if value is None or isinstance(value, str)
                              else pytest.approx(value, abs=0.005)), name
    for detector in ("tracker", "soundtouch"):
        for lo, hi in ((60, 180), (150, 300), (130, 140)):
            t = cli.json("bpm", src, "--detector", detector, "--min", lo, "--max", hi, "--json")
            mine = velotone.tempo(song, RATE, lo, hi, detector=detector)
            assert t["tempo_bpm"] == (None if mine is None else pytest.approx(mine, abs=0.005)), \
                (detector, lo, hi)
    k = cli.json("key", src, "--json")
    mine = velotone.key(song, RATE)
    assert (k["key"], k["key_code"], k["mode"]) == (mine.name, mine.code, mine.mode)


def test_below_the_level_gate_nothing_is_reported_as_by_the_tool(cli, wav):
    rng = np.random.default_rng(9)
    dither = (rng.integers(-1, 2, (10 * RATE, 2)) / 32768.0).astype(np.float32)
    cases = {"dither": dither, "silence": np.zeros((10 * RATE, 2), np.float32),
             "short": music(0.2) * 1e-4}
    for name, x in cases.items():
        src = wav(x, name=f"{name}.wav")
        loud, mine = cli.json("loudness", src, "--json"), velotone.loudness(x, RATE)
        assert loud["replaygain_db"] is None and mine.replaygain_db is None, name
        assert loud["range_lu"] is None and mine.range_lu is None, name
        assert loud["reason"] == mine.reason and mine.reason, name
        assert (loud["integrated_lufs"] is None) == (mine.integrated_lufs is None), name
        assert cli.json("bpm", src, "--json")["tempo_bpm"] is None
        assert velotone.tempo(x, RATE) is None and velotone.tempo(x, RATE, detector="soundtouch") is None
        assert cli.json("key", src, "--json")["key"] is None and velotone.key(x, RATE) is None, name
    assert mine.reason == loud["reason"] == "too short to measure (under 0.4 s)"
    # A quiet but real signal is still analysed.
    assert velotone.key(music(10.0) * 0.01, RATE) is not None


def test_surround_loudness_weights_the_channels_as_the_tool(cli, wav):
    x = music(3.0, channels=8)
    loud = cli.json("loudness", wav(x), "--json")
    assert loud["integrated_lufs"] == pytest.approx(velotone.loudness(x, RATE).integrated_lufs, abs=0.005)
    # The LFE (channel 4 of 7.1) does not count.
    lfe = x.copy()
    lfe[:, 3] = 0.9
    assert velotone.loudness(lfe, RATE).integrated_lufs == velotone.loudness(x, RATE).integrated_lufs
