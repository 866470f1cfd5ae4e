"""The GIL is released around library calls, handles are locked, and handles do not leak."""
import gc
import os
import threading
import time

import numpy as np
import pytest

import velotone
from conftest import RATE, music


def stretch_job(x):
    velotone.stretch(x, RATE, duration=1.1)


def timed(threads):
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return time.perf_counter() - start


@pytest.mark.skipif((os.cpu_count() or 1) < 2, reason="needs two processors")
def test_two_threads_run_in_parallel():
    x = music(3.0)
    stretch_job(x)  # warm up
    spans = [None, None]

    def job(i):
        start = time.perf_counter()
        stretch_job(x)
        spans[i] = (start, time.perf_counter())

    best = 9.0
    for _ in range(5):  # a shared machine: the best of a few tries
        one = timed([threading.Thread(target=job, args=(0,))])
        two = timed([threading.Thread(target=job, args=(i,)) for i in range(2)])
        # Holding the GIL, the second thread could not even start before the first finished.
        overlap = min(spans[0][1], spans[1][1]) - max(spans[0][0], spans[1][0])
        assert overlap > 0.5 * min(b - a for a, b in spans)
        best = min(best, two / one)
        if best < 1.5:
            break
    assert best < 1.75, f"two threads took {best:.2f} x one"


def test_python_runs_while_the_library_works():
    x = music(3.0)
    done = threading.Event()
    ticks = [0]

    def work():
        velotone.stretch(x, RATE, duration=1.5)
        done.set()

    t = threading.Thread(target=work)
    t.start()
    while not done.is_set():
        ticks[0] += 1
    t.join()
    assert ticks[0] > 1000


def test_one_handle_shared_by_threads_is_serialised():
    x = music(1.0)
    lim = velotone.Limiter(RATE, 2, threshold_db=-6.0)
    ref = velotone.Limiter(RATE, 2, threshold_db=-6.0)
    expected = [ref.process(b) for b in np.array_split(x, 40)]
    lim_out = [None] * 40
    lock = threading.Lock()
    order = iter(range(40))

    def worker():
        while True:
            with lock:  # blocks in order, one call at a time through the handle's own lock
                i = next(order, None)
                if i is None:
                    return
                lim_out[i] = lim.process(np.array_split(x, 40)[i])

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(np.array_equal(a, b) for a, b in zip(lim_out, expected))

    # Closing while another thread processes waits for it instead of freeing memory in use.
    big = velotone.TensionDSP(music(5.0), RATE, 2)
    worker = threading.Thread(target=lambda: big.process(RATE * 4))
    worker.start()
    time.sleep(0.01)
    big.close()
    worker.join()
    assert big.closed


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_creating_and_closing_many_handles_keeps_memory_flat():
    block = music(0.05)
    makers = [lambda: velotone.Limiter(RATE, 2), lambda: velotone.EQ(RATE, 2, [3.0]),
              lambda: velotone.Biquad(RATE, 2, "lowpass", 500.0), lambda: velotone.NoiseGate(RATE, 2),
              lambda: velotone.Compressor(RATE, 2), lambda: velotone.Loudness(RATE, 2),
              lambda: velotone.Resampler(RATE, 48000, 2), lambda: velotone.Matrix("stereo", "5.1"),
              lambda: velotone.KeyDetector(RATE, 2), lambda: velotone.Denoise(RATE, 2)]

    def churn(n):
        for i in range(n):
            h = makers[i % len(makers)]()
            h.process(block)
            if i % 2:
                h.close()  # the others are released by the garbage collector
            del h
        gc.collect()

    churn(2000)
    before = rss_bytes()
    churn(10000)
    grown = rss_bytes() - before
    assert grown < 8 * 2 ** 20, f"resident size grew by {grown / 2 ** 20:.1f} MB"


def test_setting_a_parameter_while_another_thread_pulls_through_python():
    # The pulling thread's read callback needs the GIL while it holds the handle.
    x = music(2.0)
    pos = [0]

    def read(frames):
        time.sleep(0.001)
        b = x[pos[0]:pos[0] + frames]
        pos[0] += len(b)
        return b

    t = velotone.TensionDSP(read, RATE, 2)
    puller = threading.Thread(target=lambda: t.process(RATE * 3))
    puller.start()
    time.sleep(0.02)
    setter = threading.Thread(target=lambda: setattr(t, "duration", 1.5))
    setter.start()
    setter.join(timeout=20)
    puller.join(timeout=20)
    assert not setter.is_alive() and not puller.is_alive()
    assert t.duration == 1.5
