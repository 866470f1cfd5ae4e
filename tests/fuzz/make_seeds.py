#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets: the call sequences of the faults they guard
against, and ordinary streams. Run from anywhere; it writes next to itself."""
import math
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def table(i):  # a selector below 128 picks entry i of the value table
    return bytes([i])


def raw_i32(v):
    return bytes([200]) + struct.pack('<i', v)


def raw_u32(v):
    return bytes([200]) + struct.pack('<I', v)


def raw_f32(v):
    return bytes([200]) + struct.pack('<f', v)


def raw_f64(v):
    return bytes([200]) + struct.pack('<d', v)


def u16(v):
    return struct.pack('<H', v)


def write(family, name, data):
    d = os.path.join(HERE, 'corpus', family)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), 'wb') as f:
        f.write(data)


# ---- DSP: 0 init, 1 tempo, 2 pitch, 3 speed, 4 put, 5 get, 6 flush, 7 clear ----
RATE = {44100: 0, 48000: 1, 8000: 2, 1000: 3, 999: 4, 40: 5, 8: 6, 1: 7, 0: 8, -1: 9, 192000: 10}
F = {0: 0, -50: 1, 100: 2, 12: 3, -12: 4, -95: 5, 1900: 6, 48: 7, -48: 8, -100: 9,
     '1e-7': 10, '3.4e38': 11, -391.5: 12, 1901: 13, 'nan': 14}


def factor(v):
    return table(F[v]) if v in F else raw_f32(v)


def init(rate, ch, tempo=0, pitch=0, speed=0, quick=False, aa=True):
    r = table(RATE[rate]) if rate in RATE else raw_i32(rate)
    return (bytes([0]) + r + bytes([ch]) + factor(tempo) + factor(pitch) + factor(speed) +
            bytes([(1 if quick else 0) | (2 if aa else 0)]))


def put(frames):
    return bytes([4]) + u16(frames) + bytes([0])


def get(frames):
    return bytes([5]) + u16(frames)


FLUSH, FLUSH_READ, CLEAR = bytes([6, 0]), bytes([6, 1]), bytes([7])

write('dsp', 'channels_1_to_8', init(44100, 1) + put(8192) + init(44100, 8) + put(4096))
write('dsp', 'channels_1_to_2', init(44100, 1) + put(8192) + init(44100, 2) + put(4096) + FLUSH)
write('dsp', 'rate_1e-7', init(44100, 1, speed='1e-7') + put(4096) + FLUSH)
write('dsp', 'rate_3.4e38', init(44100, 1, speed='3.4e38') + put(4096) + FLUSH)
write('dsp', 'pitch_-391.5', init(44100, 1, pitch=-391.5) + put(4096) + FLUSH)
write('dsp', 'quick_seek_8hz', init(8, 1, tempo=-50, quick=True, aa=False) + put(4096))
write('dsp', 'quick_seek_40hz', init(40, 2, tempo=-50, quick=True) + put(4096) + FLUSH)
write('dsp', 'flush_160_times', init(44100, 2) + put(8192) + FLUSH * 160)
write('dsp', 'flush_again_after_reading', init(44100, 2) + put(8192) + FLUSH_READ + FLUSH * 3)
write('dsp', 'steep_stretch_long_block', init(44100, 2, -95, -48, -95) + put(5629) + FLUSH)
write('dsp', 'corners', init(44100, 2, -95, -48, -95, True) + put(1024) + FLUSH +
      init(48000, 2, 1900, 48, 1900) + put(2048) + FLUSH)
write('dsp', 'stream', init(44100, 2, -50, 3.0, 0) + put(4096) + bytes([2]) + factor(12) +
      put(4096) + get(100) + bytes([1]) + factor(100) + bytes([3]) + factor(-12) + put(4096) +
      FLUSH + CLEAR + init(0, 16, 0, 3.0) + put(2048) + FLUSH + init(200000, 17) + put(10))

# ---- resamplers ----
# 0 NewSRC, 1 NewSRC2, 2 process, 3 flush, 4 normalize, 5 init_SRCM, 6 close_SRCM, 7 NewSRCM,
# 8 SRCM_process, 9 SRCM_process_planar, 10 SRCM_flush, 11 delete
SRATE = {44100: 0, 48000: 1, 22050: 2, 8000: 3, 96000: 4, 192000: 5, 45000: 6, 1: 7, 0: 8}
PAIR = {(1, 1): 0, (2, 2): 1, (2, 1): 2, (1, 2): 3, (3, 3): 4, (0, 2): 5, (2, 0): 6, (0, 0): 7}
FMT = {'int16': 0, 'float32': 1, 'int24': 2, 'uint8': 3, 'int32': 4, 'unknown': 5}
ATT = {140: 0, 21: 1, 90: 2, 200: 3, 0: 4}
TR = {2000: 0, 100: 1, 10: 2, 1: 3, 0: 4}
BASE = {1023: 0, 255: 1, 1: 2, 0: 3, 4095: 4}


def src_common(fin, fout, pair, fin_fmt, fout_fmt):
    same = fin == fout
    return (table(SRATE[fin]) + (bytes([0]) if same else bytes([1]) + table(SRATE[fout])) +
            bytes([PAIR[pair]]) + table(FMT[fin_fmt]) + table(FMT[fout_fmt]))


def new_src(fin, fout, pair, fi, fo, att, tr, base):
    return (bytes([0]) + src_common(fin, fout, pair, fi, fo) + table(ATT[att]) + table(TR[tr]) +
            table(BASE[base]))


def new_src2(fin, fout, pair, fi, fo, low):
    return bytes([1]) + src_common(fin, fout, pair, fi, fo) + bytes([low])


def process(nbytes, alias=0):
    return bytes([2]) + u16(nbytes) + bytes([alias])


def flush(alias=0):
    return bytes([3, alias])


INIT_SRCM, CLOSE_SRCM = bytes([5]), bytes([6])
MRATE = {44100: 0, 48000: 1, 16000: 2, 8000: 3, 96000: 4, 192000: 5, 1: 6, 0: 7}
PHASE = {50: 0, 0: 1, 25: 2, 100: 3, 101: 4, -1: 5, 'nan': 6}
BW = {95: 0, 90: 1, 99: 2, 99.7: 3, 100: 4, 50: 5, 'nan': 6}


def new_srcm(fin, fout, ch, phase=50, bw=95, alias=0, low=0):
    return (bytes([7]) + table(MRATE[fin]) + table(MRATE[fout]) + bytes([ch]) +
            table(PHASE[phase]) + table(BW[bw]) + bytes([alias | (low << 1)]))


def srcm_process(frames, capacity, no_input=False, no_in_done=False, planar=False):
    return (bytes([9 if planar else 8]) + u16(frames) + u16(capacity) +
            bytes([(1 if no_input else 0) | (2 if no_in_done else 0)]))


SRCM_FLUSH = bytes([10])

write('resample', 'src_192000_to_1', new_src(192000, 1, (3, 3), 'int24', 'int24', 21, 100, 255) +
      process(4096) + flush())
write('resample', 'src_equal_rates_0_to_2_channels',
      new_src(44100, 44100, (0, 2), 'int16', 'float32', 140, 0, 0) + process(8192) + flush())
write('resample', 'src_equal_rates', new_src(44100, 44100, (2, 2), 'int16', 'int16', 140, 0, 1023)
      + process(8192) + new_src(0, 0, (2, 2), 'int16', 'float32', 140, 2000, 1023) + process(8192)
      + new_src(44100, 44100, (2, 0), 'int16', 'int16', 140, 2000, 0) + process(4000)
      + new_src(44100, 44100, (1, 2), 'int16', 'unknown', 140, 2000, 1023) + process(4000))
write('resample', 'srcm_nan_bandwidth', INIT_SRCM + new_srcm(44100, 48000, 2, 50, 'nan') +
      srcm_process(4096, 8192) + SRCM_FLUSH)
write('resample', 'srcm_nan_phase', INIT_SRCM + new_srcm(44100, 48000, 2, 'nan', 95, 1, 1) +
      srcm_process(4096, 8192, planar=True))
write('resample', 'srcm_planar_zero_frames', INIT_SRCM + new_srcm(48000, 16000, 2) +
      srcm_process(0, 4096, no_in_done=True, planar=True) + srcm_process(100, 100))
write('resample', 'src_streams',
      new_src(44100, 48000, (2, 2), 'int16', 'float32', 140, 2000, 1023) + process(8192) +
      process(3) + process(30000) + flush() + process(1000, 1) +
      new_src(48000, 44100, (2, 1), 'float32', 'int24', 140, 2000, 1023) + process(16000) + flush(1) +
      new_src(22050, 44100, (1, 2), 'uint8', 'int32', 90, 2000, 255) + process(5000) + flush())
write('resample', 'src2_and_srcm_streams',
      new_src2(44100, 48000, (2, 2), 'int16', 'int16', 0) + bytes([4]) + table(1) + bytes([1]) +
      process(8192) + process(1) + flush() + process(4096) + flush(1) +
      new_src2(48000, 8000, (1, 2), 'float32', 'int16', 1) + process(20000) + flush() +
      INIT_SRCM + new_srcm(44100, 48000, 2) + srcm_process(4096, 1000) + srcm_process(0, 8000, True) +
      SRCM_FLUSH + srcm_process(0, 8000, True) + srcm_process(500, 8000, planar=True) +
      new_srcm(8000, 48000, 1, 0, 90, 1, 1) + srcm_process(2000, 8191) + SRCM_FLUSH +
      CLOSE_SRCM + new_srcm(44100, 48000, 2) + srcm_process(10, 10) + bytes([11, 0, 11, 1]))

# ---- EBU R128: 0 init, 1 destroy, 2 change_parameters, 3 set_channel, 4 set_max_window,
# 5 set_max_history, 6 add frames, 7 queries ----
ERATE = {48000: 0, 44100: 1, 8000: 2, 4000: 3, 3999: 4, 16: 5, 17: 6, 15: 7, 1: 8, 0: 9}
MS = {400: 0, 3000: 1, 30000: 2, 1000: 3, 0: 4, 401: 5, 5000: 6}
M, S, I, LRA, SP, TP, HIST = 1, 3, 5, 11, 17, 49, 64


def e_init(ch, rate, mode):
    return bytes([0, ch]) + table(ERATE[rate]) + bytes([mode])


def add(frames, kind):  # kind: 0 short, 1 int, 2 float, 3 double
    return bytes([6]) + u16(frames) + bytes([kind])


def query(which, ch=0, ms=None):
    return bytes([7, ch, which]) + (table(MS[ms]) if ms is not None else b'')


DESTROY, DESTROY_NULL = bytes([1, 1]), bytes([1, 0])

write('ebur128', 'init_16hz', e_init(1, 16, M) + add(15, 0) + DESTROY)
write('ebur128', 'init_low_rates', e_init(2, 17, M | TP) + add(1000, 2) + e_init(1, 3999, I) +
      add(4000, 3) + query(0) + e_init(1, 4000, I) + add(8000, 3) + query(0) +
      bytes([2, 1]) + table(ERATE[16]) + add(100, 0))
write('ebur128', 'max_window_3s_stereo', e_init(2, 44100, M) + bytes([4]) + table(MS[3000]) +
      add(20000, 2) + query(3) + query(4, ms=3000) + bytes([4]) + table(MS[30000]) + DESTROY)
write('ebur128', 'destroy_null', DESTROY_NULL + DESTROY + e_init(1, 48000, M) + DESTROY + DESTROY)
write('ebur128', 'measure', e_init(2, 48000, I | LRA | TP | SP) + add(30000, 2) + add(20000, 3) +
      add(10000, 0) + add(10000, 1) + b''.join(query(w, w % 3, 1000 if w == 4 else None) for w in range(12)) +
      bytes([3, 1, 2]) + bytes([5]) + table(MS[5000]) + bytes([2, 1]) + table(ERATE[44100]) +
      add(30000, 2) + query(0) + query(4, ms=400) + e_init(1, 8000, S | HIST) +
      bytes([4]) + table(MS[1000]) + add(30000, 3) + query(3) + query(5) + DESTROY)
print('seeds written')
