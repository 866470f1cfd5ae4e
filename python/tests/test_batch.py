"""analyse and analyse_many over files, in a process pool and on a Dask cluster."""
import numpy as np
import pytest
import soundfile

import velotone
from conftest import RATE, music


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("library")
    paths = []
    for i in range(12):
        x = music(8.0 if i % 3 == 0 else 2.0, rate=22050, channels=1 + i % 2, bpm=100 + 5 * i, seed=i)
        p = d / f"track{i:02}.wav"
        soundfile.write(str(p), x, 22050, subtype="PCM_16" if i % 2 else "FLOAT")
        paths.append(str(p))
    bad = d / "corrupt.wav"
    bad.write_bytes(b"RIFF\x10\x00\x00\x00WAVEfmt garbage")
    return paths, str(bad)


def test_analyse_gives_every_field(files):
    row = velotone.analyse(files[0][0])
    assert list(row) == list(velotone.batch.FIELDS)
    audio, rate = soundfile.read(files[0][0], dtype="float32", always_2d=True)
    assert row["frames"] == len(audio) and row["sample_rate"] == rate == 22050
    assert row["duration_s"] == pytest.approx(8.0)
    assert row["tempo_bpm"] == velotone.tempo(audio, rate)
    assert row["tempo_bpm"] == pytest.approx(100.0, abs=1.0)
    loud = velotone.loudness(audio, rate)
    assert row["integrated_lufs"] == loud.integrated_lufs and row["true_peak_dbtp"] == loud.true_peak_dbtp
    key = velotone.key(audio, rate)
    assert (row["key"], row["key_code"]) == (key.name, key.code)


def test_a_corrupt_file_gives_an_error_row(files):
    paths, bad = files
    rows = velotone.analyse_many([paths[1], bad, "/nonexistent.wav"], workers=1)
    assert "error" not in rows[0]
    assert rows[1]["file"] == bad and "Error" in rows[1]["error"]
    assert set(rows[2]) == {"file", "error"}


def test_process_pool_and_dask_cluster_give_the_serial_rows(files):
    distributed = pytest.importorskip("distributed")
    paths, bad = files
    todo = paths + [bad]
    serial = velotone.analyse_many(todo, workers=1)
    assert sum("error" in r for r in serial) == 1
    assert velotone.analyse_many(todo, workers=2) == serial
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster:
        with distributed.Client(cluster) as client:
            assert velotone.analyse_many(todo, client=client) == serial
