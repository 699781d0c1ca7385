"""`velmora import wandb --direct` holds no more memory for a long run than
for a short one: its insert bodies (millions of lines each) wait in
temporary files and stream from there, rather than sit in memory until they
are sent. The peak resident size of the import of a run four times as long
stays within a small margin of the short one's, and every line arrives."""
import json
import os
import subprocess
import time

import velmora_proc as vp
from fake_clickhouse import FakeClickHouse
from fake_ingest import FakeIngest
from test_import_wandb import API_KEY, CH_PASSWORD, ORACLE

# Rows of the long run (six points each: a dense column and five more); the
# short run has a quarter of them. The long run's insert body is over
# 100 MiB more than the short one's.
LONG_ROWS = 400_000
# What the long run may hold beyond the short one: read buffers and the
# allocator's slack, far below the body's size.
MARGIN_KIB = 32 * 1024


def make_run(root, name, rows):
    run_dir = os.path.join(root, "proj", name)
    os.makedirs(run_dir)
    subprocess.run(["node", os.path.join(ORACLE, "make_wide_history.mjs"),
                    os.path.join(run_dir, "history_0.parquet"), str(rows), "5"],
                   check=True, cwd=ORACLE, timeout=300)
    manifest = {
        "format_version": 1, "source": "wandb", "entity": "ent", "wandb_node_id": "node-" + name,
        "wandb_run_id": name, "name": name, "project": "proj", "state": "finished",
        "created_at": "2024-01-15T10:30:00Z", "runtime_seconds": 60.0, "group": None, "job_type": None,
        "notes": None, "config": {}, "summary": {}, "tags": [], "system": {}, "metric_definitions": [],
        "files": {"history": ["history_0.parquet"], "media": []}, "complete": True,
    }
    with open(os.path.join(run_dir, "run.json"), "w") as f:
        json.dump(manifest, f)


def peak_import_kib(root, home, ingest, ch):
    """Runs the direct import of `root`; its peak resident size in KiB, as
    the kernel's high-water mark last read before the process ended. (The
    rusage of a child started from this process would count this process's
    own size as well.)"""
    env = {"VELMORA_HOST": ingest.url, "CLICKHOUSE_URL": ch.url, "CLICKHOUSE_USER": "importer",
           "CLICKHOUSE_PASSWORD": CH_PASSWORD, "CLICKHOUSE_DATABASE": ch.database}
    # Under the address sanitizer, freed blocks would wait in its quarantine
    # and count as resident: measure what the import itself holds.
    asan = os.environ.get("ASAN_OPTIONS", "")
    env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "quarantine_size_mb=0"
    peak = 0
    with open(os.path.join(home, "out.txt"), "w+") as out:
        p = vp.spawn(["import", "wandb", root, "--api-key", API_KEY, "--direct", "--concurrency", "1"], home,
                     env=env, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        while p.poll() is None:
            try:
                with open("/proc/%d/status" % p.pid) as f:
                    for line in f:
                        if line.startswith("VmHWM:"):
                            peak = max(peak, int(line.split()[1]))
            except OSError:
                pass
            time.sleep(0.01)
        out.seek(0)
        text = out.read()
    assert p.returncode == 0, text
    assert "Runs: 1/1 succeeded, 0 failed" in text, text
    return peak


def test_direct_import_memory_stays_flat_as_the_run_grows(tmp_path):
    ingest = FakeIngest()
    ingest.set_valid_keys([API_KEY])
    ch = FakeClickHouse(user="importer", password=CH_PASSWORD, database="velmora_test", count_only=True)
    try:
        peaks = {}
        for name, rows in (("short", LONG_ROWS // 4), ("long", LONG_ROWS)):
            root = str(tmp_path / name / "export")
            make_run(root, name, rows)
            home = str(tmp_path / name / "home")
            os.makedirs(home)
            ch.reset()
            peaks[name] = peak_import_kib(root, home, ingest, ch)
            assert ch.counted_lines == rows * 6, name
        assert peaks["long"] - peaks["short"] < MARGIN_KIB, peaks
    finally:
        ingest.stop()
        ch.stop()
