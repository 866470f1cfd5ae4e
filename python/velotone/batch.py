"""Tagging audio files: tempo, key and loudness, one file or many (process pool or Dask)."""
import os
from concurrent.futures import ProcessPoolExecutor
import multiprocessing

FIELDS = ("file", "frames", "sample_rate", "channels", "duration_s", "tempo_bpm", "key",
          "key_code", "replaygain_db", "integrated_lufs", "range_lu", "sample_peak_dbfs",
          "true_peak_dbtp")


def analyse(path):
    """Reads an audio file (with soundfile) and returns a dict with file, frames, sample_rate,
    channels, duration_s, tempo_bpm (beat tracker, 60 .. 180; None when not found), key (name or
    None), key_code (0 .. 23, 24 for none), replaygain_db, integrated_lufs, range_lu,
    sample_peak_dbfs and true_peak_dbtp (None where there is no result).

    Raises what soundfile raises for an unreadable file, ValueError for unusable audio.
    """
    import soundfile
    from . import _velotone

    audio, rate = soundfile.read(os.fspath(path), dtype="float32", always_2d=True)
    frames, channels = audio.shape
    row = {"file": os.fspath(path), "frames": int(frames), "sample_rate": int(rate),
           "channels": int(channels), "duration_s": frames / rate if rate else 0.0}
    row["tempo_bpm"] = _velotone.tempo(audio, rate, 60.0, 180.0, "tracker")
    found = _velotone.key(audio, rate)
    row["key"] = found.name if found else None
    row["key_code"] = found.code if found else 24
    row.update(_velotone.loudness(audio, rate).as_dict())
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
