"""How audio arguments are taken and results shaped."""
import numpy as np
import pytest

import velotone
from conftest import RATE, music, sine


def test_version_is_the_library_version():
    import re
    from conftest import ROOT
    header = (ROOT / "include" / "velotone" / "velotone.h").read_text()
    parts = [re.search(rf"VELOTONE_VERSION_{p}\s+(\d+)", header).group(1)
             for p in ("MAJOR", "MINOR", "PATCH")]
    assert velotone.__version__ == ".".join(parts)


def test_processing_in_place_through_out():
    # A float32 C-contiguous input is used as it is, so it can also be the output.
    x = music(1.0)
    expect = velotone.eq(x, RATE, {12: 6.0})
    y = velotone.eq(x, RATE, {12: 6.0}, out=x)
    assert y is x
    assert np.array_equal(x, expect)


@pytest.mark.parametrize("dtype, scale", [
    (np.int16, 32768.0), (np.int32, 2.0 ** 31), (np.int8, 128.0),
])
def test_integer_input_is_scaled_to_full_scale(dtype, scale):
    info = np.iinfo(dtype)
    ints = np.array([info.min, -1, 0, 1, info.max] * 2000, dtype=dtype)
    floats = (ints.astype(np.float64) / scale).astype(np.float32)
    assert np.array_equal(velotone.biquad(ints, RATE, "lowpass", 20000.0, q=0.707),
                          velotone.biquad(floats, RATE, "lowpass", 20000.0, q=0.707))


def test_uint8_is_offset_binary():
    u = np.array([0, 128, 255] * 1000, dtype=np.uint8)
    f = ((u.astype(np.float64) - 128) / 128).astype(np.float32)
    assert np.array_equal(velotone.eq(u, RATE, []), velotone.eq(f, RATE, []))


@pytest.mark.parametrize("make", [
    lambda x: x.astype(np.float64),
    lambda x: np.asfortranarray(x),
    lambda x: np.repeat(x, 2, axis=0)[::2],
    lambda x: x.astype(">f4"),
], ids=["float64", "fortran", "strided", "big-endian"])
def test_other_layouts_give_the_same_result(make):
    x = music(1.0)
    ref = velotone.limit(x, RATE, threshold_db=-6.0)
    assert np.array_equal(velotone.limit(make(x), RATE, threshold_db=-6.0), ref)


@pytest.mark.parametrize("bad, message", [
    (np.zeros((10, 2, 2), np.float32), "shape"),
    (np.zeros((10, 0), np.float32), "no channels"),
    (np.zeros(10, np.complex64), "float or integer"),
    (np.zeros(10, np.uint16), "int8, uint8, int16 or int32"),
    (np.zeros(10, bool), "float or integer"),
])
def test_unusable_arrays_raise_value_error(bad, message):
    with pytest.raises(ValueError, match=message):
        velotone.limit(bad, RATE)


def test_out_must_match():
    x = music(0.5)
    for out, message in [(np.zeros((len(x), 1), np.float32), "shape"),
                         (np.zeros(x.shape, np.float64), "float32"),
                         (np.zeros(x.shape, np.float32)[::-1], "C-contiguous")]:
        with pytest.raises(ValueError, match=message):
            velotone.limit(x, RATE, out=out)
    ro = np.zeros(x.shape, np.float32)
    ro.flags.writeable = False
    with pytest.raises(ValueError, match="writable"):
        velotone.limit(x, RATE, out=ro)


def test_overlapping_out_is_safe():
    x = music(0.5)
    ref = velotone.limit(x, RATE, threshold_db=-6.0)
    buf = np.concatenate([x, x[:1]])
    got = velotone.limit(buf[:-1], RATE, threshold_db=-6.0, out=buf[1:])
    assert np.array_equal(got, ref)


def test_mono_keeps_its_shape_and_lists_are_accepted():
    x = sine(channels=1)
    assert velotone.limit(x, RATE).shape == x.shape
    assert velotone.limit(x[:, None], RATE).shape == (len(x), 1)
    assert velotone.limit(list(x[:1000]), RATE).shape == (1000,)


@pytest.mark.parametrize("channels", [1, 8])
def test_one_and_eight_channels(channels):
    x = music(1.0, channels=channels)
    for f in (lambda a: velotone.limit(a, RATE), lambda a: velotone.gate(a, RATE),
              lambda a: velotone.compress(a, RATE), lambda a: velotone.eq(a, RATE, [3.0]),
              lambda a: velotone.denoise(a, RATE), lambda a: velotone.stretch(a, RATE, 0.5),
              lambda a: velotone.resample(a, RATE, 48000)):
        y = f(x)
        assert y.ndim == 2 and y.shape[1] == channels
    assert velotone.loudness(x, RATE).integrated_lufs is not None


def test_zero_length_input():
    for ch in (1, 2):
        empty = np.zeros((0, ch), np.float32)
        for f in (velotone.limit, velotone.gate, velotone.compress, velotone.denoise):
            assert f(empty, RATE).shape == (0, ch)
        assert velotone.eq(empty, RATE, []).shape == (0, ch)
        assert velotone.stretch(empty, RATE, 2.0).shape == (0, ch)
        assert velotone.time_stretch(empty, RATE, tempo=10).shape[0] == 0
        assert velotone.resample(empty, RATE, 48000).shape == (0, ch)
        assert velotone.declick(empty, RATE, order=5).shape == (0, ch)
        r = velotone.loudness(empty, RATE)
        assert r.replaygain_db is None and r.integrated_lufs is None and r.true_peak_dbtp is None
        assert velotone.tempo(empty, RATE) is None
        assert velotone.key(empty, RATE) is None
    with pytest.raises(ValueError, match="at least one frame"):
        velotone.learn_noise(np.zeros(0, np.float32), RATE)
    with pytest.raises(ValueError, match="at least one frame"):
        velotone.spectrum(np.zeros(0, np.float32), RATE)
