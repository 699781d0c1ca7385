"""A Parquet page costs no more than the read's share of memory, whatever it
claims to hold. Pages that expand a thousand times over (16M zeros in a
gzip page of 127 KiB, in 2 and in 10 columns), a DELTA_BINARY_PACKED file
of 976 bytes holding 16M values in each of 4 columns, and a dictionary of
33M entries for a chunk of one row: `import wandb --dry-run` reads each,
beside a good run, within its share (96 MiB, there being no import's
budget) + 64 MiB above the baseline, or fails that run alone with its
message; the good run is read either way."""
import json
import os
import shutil

import pytest

import peak_memory
import velmora_proc as vp
from fake_ingest import FakeIngest
from parquet_pages import dictionary_file, zeros_file

MIB = 1 << 20
SHARE = 96 * MIB
ROWS = 1 << 24
DELTA_FILE = os.path.join(vp.SOURCE_DIR, "tests", "formats", "fixtures", "delta_16m_v2.parquet")
GOOD_ROWS = 1000
API_KEY = "vk-secret-api-key-0123456789"
DICTIONARY_ERROR = "Column m0: dictionary holds more entries than its column chunk has values"


def add_run(root, project, name, data):
    run_dir = os.path.join(root, project, name)
    os.makedirs(run_dir)
    with open(os.path.join(run_dir, "history_0.parquet"), "wb") as f:
        f.write(data)
    manifest = {
        "format_version": 1, "source": "wandb", "entity": None, "wandb_node_id": None,
        "wandb_run_id": name, "name": name, "project": project, "state": "finished",
        "created_at": "2024-01-15T10:30:00Z", "runtime_seconds": 60.0, "group": None, "job_type": None,
        "notes": None, "config": {}, "summary": {}, "tags": [], "system": {}, "metric_definitions": [],
        "files": {"history": ["history_0.parquet"], "media": []}, "complete": True,
    }
    with open(os.path.join(run_dir, "run.json"), "w") as f:
        json.dump(manifest, f)


def export(tmp_path, bad):
    """An export of a good run (GOOD_ROWS points) and, unless None, a run
    whose history is `bad`."""
    root = str(tmp_path / "export")
    add_run(root, "good", "good", zeros_file(2, GOOD_ROWS))
    if bad is not None:
        add_run(root, "bad", "bad", bad)
    return root


def dry_run(root):
    peak, status, out, err = peak_memory.measured_run(["import", "wandb", root, "--dry-run"],
                                                      {"VELMORA_HOST": "127.0.0.1:1"}, timeout=300)
    assert status == 0, err
    return peak * 1024, out, err


def raw_tsv_line(points):
    """The dry run's estimate line for this many scalar points."""
    return "  Est. raw TSV:   %.1f MB" % (points * 70.0 / MIB)


# name, the bad run's history, its scalar points (None: its run fails with
# DICTIONARY_ERROR)
CASES = [
    ("a gzip page of 16M zeros in 2 columns", lambda: zeros_file(2, ROWS), ROWS),
    ("a gzip page of 16M zeros in 10 columns", lambda: zeros_file(10, ROWS), 9 * ROWS),
    ("DELTA_BINARY_PACKED pages of 16M values in 4 columns", lambda: open(DELTA_FILE, "rb").read(), 3 * 16_000_000),
    ("a dictionary of 33M entries for a chunk of one row", lambda: dictionary_file(4, 33_000_000), None),
]


@pytest.mark.parametrize("name,make,points", CASES, ids=[c[0] for c in CASES])
def test_a_page_is_read_within_the_share_or_fails_its_run_alone(tmp_path, name, make, points):
    base, _, _ = dry_run(export(tmp_path / "baseline", None))
    peak, out, err = dry_run(export(tmp_path / "case", make()))
    print("%s: %.1f MiB above the baseline" % (name, (peak - base) / MIB))
    assert peak - base <= SHARE + 64 * MIB, (name, (peak - base) / MIB, err)
    warnings = [line for line in err.splitlines() if "failed to count rows" in line]
    if points is None:
        assert len(warnings) == 1 and warnings[0].endswith(DICTIONARY_ERROR), err
        assert "wandb-bad" in warnings[0], err
        points = 0
    else:
        assert not warnings, err
    assert raw_tsv_line(points + GOOD_ROWS) in out.splitlines(), out


def test_a_run_whose_dictionary_outgrows_its_chunk_fails_and_the_other_imports(tmp_path):
    root = export(tmp_path, dictionary_file(1, 1000))
    ingest = FakeIngest()
    ingest.set_valid_keys([API_KEY])
    try:
        r = vp.run(["import", "wandb", root, "--api-key", API_KEY], env={"VELMORA_HOST": ingest.url},
                   timeout=120)
        assert r.status == 1, r.stderr
        assert "  Runs: 1/2 succeeded, 1 failed" in r.stdout, r.stdout
        errors = [line for line in r.stderr.splitlines() if line.startswith("  Conversion error for wandb-bad: ")]
        assert len(errors) == 1 and errors[0].endswith(DICTIONARY_ERROR), r.stderr
        assert [run_id for run_id in ingest.runs] == ["wandb-good"]
        assert len(ingest.datapoints) == GOOD_ROWS
    finally:
        ingest.stop()
