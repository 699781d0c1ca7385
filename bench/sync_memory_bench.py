#!/usr/bin/python3
"""Peak memory of `sync` against the length of the log it replays.

An offline run of ten-value metric frames is recorded by the real reporter
for logs of 100k, 1M and 10M rows; each is then synced to bench/ingest_sink.py
(a fast sink in its own process that checks the framing of every batch and
counts the rows). The sync's own peak resident set (VmHWM, polled while it
runs) is printed per size and as a ratio against the 100k figure, min/median/
max of three rounds: a replay that streams the log stays near 1.0x whatever
its length, where one that holds the log grows with it (about 110 bytes per
row).

    bench/sync_memory_bench.py [--binary build/velmora] [--sizes 100000,1000000,10000000]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "tests", "fakes"), os.path.join(HERE, "..", "tests", "support")]

import velmora_proc  # noqa: E402
from ingest_sink import IngestSink  # noqa: E402
from online_reporter_bench import PeakMemory, environment, send_and_stop, sink_rows_since, spread  # noqa: E402
from sdk_sim import SdkSim, encode, metrics_message  # noqa: E402

RUNS = 3
METRICS = 10


def record_offline_run(binary, home, rows):
    """An offline run of `rows` rows in ten-value frames; returns its directory."""
    run_id = "5c0a%04x" % (rows % 0xffff)
    run_dir = os.path.join(home, ".velmora", f"run-20260101_000000-{run_id}")
    env = velmora_proc.clean_env(home, {"VELMORA_MODE": "offline", "VELMORA_API_KEY": "k",
                                        "VELMORA_HOST": "http://127.0.0.1:9"})
    sim = SdkSim.start(binary, run_dir, run_id, env=env)
    sim.init(project="bench", name="sync-memory", metric_names=[f"train/metric_{i}" for i in range(METRICS)])
    steps = rows // METRICS
    chunk = 5000
    for start in range(0, steps, chunk):
        sim.send_bytes(b"".join(
            encode(metrics_message(s, [s * 0.001 + i for i in range(METRICS)], t=1700000000.0 + s * 0.01))
            for s in range(start, min(steps, start + chunk))))
    send_and_stop(sim, [])
    if sim.wait(timeout=3600) != 0:
        raise SystemExit(f"the offline reporter failed: {sim.stderr}")
    return run_dir


def sync_once(binary, home, run_dir, rows):
    """Syncs a copy of the recorded run to a fresh sink (which would take a
    second sync's batches for repeats); returns (peak MiB, seconds)."""
    with IngestSink() as sink:
        return _sync_to(binary, home, run_dir, sink, rows)


def _sync_to(binary, home, run_dir, sink, rows):
    work = os.path.join(home, "work")
    shutil.rmtree(work, ignore_errors=True)
    target = os.path.join(work, os.path.basename(run_dir))
    shutil.copytree(run_dir, target)
    env = velmora_proc.clean_env(home, {"VELMORA_API_KEY": "k", "VELMORA_HOST": sink.url})
    before = sink.stats()
    start = time.monotonic()
    proc = subprocess.Popen([binary, "sync", target], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    peak_mib = PeakMemory(proc.pid).at_exit()
    out, err = proc.communicate()
    elapsed = time.monotonic() - start
    if proc.returncode != 0:
        raise SystemExit(f"sync failed ({proc.returncode}): {err.decode(errors='replace')[-2000:]}")
    got = sink_rows_since(sink, before)
    if got != rows:
        raise SystemExit(f"sync delivered {got} of {rows} rows: {err.decode(errors='replace')[-3000:]}")
    return peak_mib, elapsed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.environ.get("VELMORA_BIN", os.path.join(HERE, "..", "build", "velmora")))
    ap.add_argument("--sizes", default="100000,1000000,10000000")
    args = ap.parse_args()
    binary = os.path.abspath(args.binary)
    sizes = [int(s) for s in args.sizes.split(",")]
    print(environment(binary))
    print(f"sync peak memory against log length; ten-value frames; {RUNS} rounds; ratios min/median/max")
    with tempfile.TemporaryDirectory() as home:
        recorded = {}
        for rows in sizes:
            recorded[rows] = record_offline_run(binary, os.path.join(home, f"rec-{rows}"), rows)
        peaks = {rows: [] for rows in sizes}
        secs = {rows: [] for rows in sizes}
        for _ in range(RUNS):
            for rows in sizes:
                peak, elapsed = sync_once(binary, home, recorded[rows], rows)
                peaks[rows].append(peak)
                secs[rows].append(elapsed)
        base = statistics.median(peaks[sizes[0]])
        for rows in sizes:
            log_mib = os.path.getsize(os.path.join(recorded[rows], f"run-{recorded[rows][-8:]}.velmora")) / 2**20
            print(f"{rows:>9} rows (log {log_mib:.0f} MiB): peak {spread(peaks[rows], '{:.1f}')} MiB, "
                  f"{spread(secs[rows])} s; ratio to {sizes[0]} rows "
                  f"{spread([p / base for p in peaks[rows]])}x")


if __name__ == "__main__":
    main()
