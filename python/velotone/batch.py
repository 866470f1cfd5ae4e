"""Tagging audio files: tempo, key and loudness, one file or many (process pool or Dask)."""
import os
from concurrent.futures import ProcessPoolExecutor
import multiprocessing

FIELDS = ("file", "frames", "sample_rate", "channels", "duration_s", "tempo_bpm", "key",
          "key_code", "replaygain_db", "integrated_lufs", "range_lu", "sample_peak_dbfs",
          "true_peak_dbtp", "reason")

# The command-line tool's analyse defaults.
MIN_BPM, MAX_BPM = 60.0, 180.0
GATE_LUFS = -70.0


def analyse(path):
    """Reads an audio file (with soundfile) and returns a dict with file, frames, sample_rate,
    channels, duration_s, tempo_bpm (beat tracker folded into 60 .. 180), key (name), key_code
    (0 .. 23), replaygain_db, integrated_lufs, range_lu, sample_peak_dbfs, true_peak_dbtp and
    reason: the keys and values of a line of the command-line tool's `velotone analyse`. A value
    is None where there is no result. Below -70 LUFS integrated (dither, silence) there is no
    tempo, key, gain or range, and reason says why; otherwise reason is None.

    Raises what soundfile raises for an unreadable file, ValueError for unusable audio.
    """
    import soundfile
    from . import _velotone

    audio, rate = soundfile.read(os.fspath(path), dtype="float32", always_2d=True)
    frames, channels = audio.shape
    row = {"file": os.fspath(path), "frames": int(frames), "sample_rate": int(rate),
           "channels": int(channels), "duration_s": frames / rate if rate else 0.0}
    loud = _velotone.loudness(audio, rate)
    quiet = not (loud.integrated_lufs is not None and loud.integrated_lufs >= GATE_LUFS)
    if quiet:
        row.update(tempo_bpm=None, key=None, key_code=None)
    else:
        row["tempo_bpm"] = _velotone.tempo(audio, rate, MIN_BPM, MAX_BPM, "tracker")
        found = _velotone.key(audio, rate)
        row["key"] = found.name if found else None
        row["key_code"] = found.code if found else None
    row.update(loud.as_dict())
    # analyse's wording of the level gate
    row["reason"] = None if not quiet else (
        "too short to measure its level (under 0.4 s)" if frames < 0.4 * rate
        else "too quiet to analyse (below -70 LUFS integrated)" if loud.sample_peak_dbfs is not None
        else "digital silence")
    return row


def analyse_row(path):
    """analyse(path), or a row {"file": path, "error": "..."} when it fails."""
    try:
        return analyse(path)
    except Exception as e:  # one bad file must not stop a batch
        return {"file": os.fspath(path), "error": f"{type(e).__name__}: {e}"}


def analyse_many(paths, client=None, workers=None, batch_size=10000):
    """analyse() over many files; returns the rows in the order of paths. A file that fails
    gives a row {"file": ..., "error": "..."} instead of stopping the batch.

    client: a dask.distributed.Client: the files are analysed on its cluster (the workers need
        velotone installed and the files at the same paths). batch_size files are in flight at
        a time. Without a client: a local pool of `workers` processes (default: the CPUs).
    """
    paths = [os.fspath(p) for p in paths]
    if client is not None:
        rows = []
        for start in range(0, len(paths), batch_size):
            chunk = paths[start:start + batch_size]
            futures = client.map(analyse_row, chunk, pure=False)
            for path, future in zip(chunk, futures):
                try:
                    rows.append(future.result())
                except Exception as e:  # a worker that died
                    rows.append({"file": path, "error": f"{type(e).__name__}: {e}"})
        return rows
    if not paths:
        return []
    workers = workers or min(len(paths), os.cpu_count() or 1)
    if workers == 1:
        return [analyse_row(p) for p in paths]
    # Fresh interpreters: forking a process that runs threads is unsafe.
    context = multiprocessing.get_context("spawn")
    with ProcessPoolExecutor(max_workers=workers, mp_context=context) as pool:
        return list(pool.map(analyse_row, paths, chunksize=max(1, len(paths) // (workers * 4))))
