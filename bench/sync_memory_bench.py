#!/usr/bin/python3
"""Peak memory of `sync` against the length of the log it replays.

Three kinds of log, each for logs of 100k, 1M and 10M rows:
- metrics: an offline run of ten-value metric frames recorded by the real
  reporter;
- histograms: a log of nine histograms and one one-value metric frame per
  step, written here in the log's framing (the rows that wait on disk as a
  histogram replay while the metric rows go out);
- damaged: the metrics log with the length of its second metric record
  damaged, so that sync looks past the damage near the start of the log and
  replays the rest (all rows but that record's ten).
Each is synced to the ingest sink, bench/ingest_sink.* (a fast sink in its
own process that checks the framing of every batch and counts the rows).
The sync's own peak resident set (VmHWM, polled while it runs) is printed
per size and as a ratio against the smallest size of its kind,
min/median/max of the rounds: a replay that streams the log stays near 1.0x
whatever its length, where one that holds the log grows with it.

    bench/sync_memory_bench.py [--binary build/velmora] [--sizes 100000,1000000,10000000]
                               [--kinds metrics,histograms,damaged] [--rounds 3]
"""
import argparse
import json
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

import msgpack

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "tests", "fakes"), os.path.join(HERE, "..", "tests", "support")]

import velmora_proc  # noqa: E402
from ingest_sink import IngestSink  # noqa: E402
from online_reporter_bench import PeakMemory, environment, send_and_stop, sink_rows_since, spread  # noqa: E402
from sdk_sim import SdkSim, encode, metrics_message  # noqa: E402

METRICS = 10
HISTOGRAMS_PER_STEP = 9
DEAD_PID = 2147483000  # no such process
# Larger histogram batches than the reporter's default, so that ten million
# rows do not take hundreds of thousands of requests.
HISTOGRAM_LIMITS = {"VELMORA_REPORTER_MAX_HISTOGRAM_POINTS": "20000",
                    "VELMORA_REPORTER_MAX_HISTOGRAM_BYTES": str(4 << 20)}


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


def write_histogram_run(home, rows):
    """A dead run whose log holds `rows` rows: per step nine histograms and a
    one-value metric frame. Returns its directory."""
    run_id = "4a0b%04x" % (rows % 0xffff)
    run_dir = os.path.join(home, ".velmora", f"run-20260101_000000-{run_id}")
    os.makedirs(os.path.join(run_dir, "files"))
    with open(os.path.join(run_dir, "files", "velmora-metadata.json"), "w") as f:
        json.dump({"run_id": run_id, "reporter_pid": DEAD_PID}, f)
    with open(os.path.join(run_dir, ".velmora-pending-finish.json"), "w") as f:
        json.dump({"stop": {"kind": "exit", "at": 1700000000000, "payload": {"code": 0}}}, f)
    steps = rows // (HISTOGRAMS_PER_STEP + 1)
    edges = [i * 0.125 for i in range(9)]
    with open(os.path.join(run_dir, f"run-{run_id}.velmora"), "wb") as f:
        f.write(encode({"type": "init", "project": "bench", "name": "sync-histograms", "metric_names": ["loss"]}))
        for start in range(0, steps, 5000):
            out = []
            for s in range(start, min(steps, start + 5000)):
                t = 1700000000.0 + s * 0.01
                out.append(encode({"type": "m", "s": s, "t": t, "v": [s * 0.001]}))
                out.extend(encode({"type": "histogram", "s": s, "t": t, "n": f"layer_{h}", "bin_edges": edges,
                                   "counts": [s % 7, 1, 2, 3, 4, 5, 6, h]})
                           for h in range(HISTOGRAMS_PER_STEP))
            f.write(b"".join(out))
    return run_dir


def damage_near_start(recorded, home):
    """A copy of a recorded metrics run with its second metric record's length
    damaged; returns the copy's directory."""
    target = os.path.join(home, ".velmora", os.path.basename(recorded))
    shutil.copytree(recorded, target)
    wal = os.path.join(target, f"run-{recorded[-8:]}.velmora")
    with open(wal, "r+b") as f:
        head = f.read(1 << 20)
        offset, seen = 0, 0
        while True:
            n = struct.unpack(">I", head[offset:offset + 4])[0]
            if msgpack.unpackb(head[offset + 4:offset + 4 + n], raw=False).get("type") == "m":
                seen += 1
                if seen == 2:
                    break
            offset += 4 + n
        f.seek(offset)
        f.write(b"\xff\xff\xff\x00")
    return target


def sync_once(binary, home, run_dir, rows, env=None):
    """Syncs a copy of the run to a fresh sink (which would take a second
    sync's batches for repeats); returns (peak MiB, seconds)."""
    with IngestSink() as sink:
        return _sync_to(binary, home, run_dir, sink, rows, env or {})


def _sync_to(binary, home, run_dir, sink, rows, extra_env):
    work = os.path.join(home, "work")
    shutil.rmtree(work, ignore_errors=True)
    target = os.path.join(work, os.path.basename(run_dir))
    shutil.copytree(run_dir, target)
    env = velmora_proc.clean_env(home, {"VELMORA_API_KEY": "k", "VELMORA_HOST": sink.url, **extra_env})
    before = sink.stats()
    start = time.monotonic()
    proc = subprocess.Popen([binary, "sync", target], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    peak_mib = PeakMemory(proc.pid).at_exit()
    out, err = proc.communicate()
    elapsed = time.monotonic() - start
    if proc.returncode != 0:
        raise SystemExit(f"sync failed ({proc.returncode}): {err.decode(errors='replace')[-2000:]}")
    sink_rows_since(sink, before)  # fails on malformed requests
    after = sink.stats()
    got = (after["datapoint_rows"] - before["datapoint_rows"]) + (after["histogram_rows"] - before["histogram_rows"])
    if got != rows:
        raise SystemExit(f"sync delivered {got} of {rows} rows: {err.decode(errors='replace')[-3000:]}")
    return peak_mib, elapsed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.environ.get("VELMORA_BIN", os.path.join(HERE, "..", "build", "velmora")))
    ap.add_argument("--sizes", default="100000,1000000,10000000")
    ap.add_argument("--kinds", default="metrics,histograms,damaged")
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    binary = os.path.abspath(args.binary)
    sizes = [int(s) for s in args.sizes.split(",")]
    kinds = args.kinds.split(",")
    print(environment(binary))
    print(f"sync peak memory against log length; {args.rounds} rounds; figures min/median/max")
    with tempfile.TemporaryDirectory() as home:
        # Each kind: (run directory, rows it must deliver, extra environment) per size.
        runs = {kind: {} for kind in kinds}
        for rows in sizes:
            if "metrics" in kinds or "damaged" in kinds:
                recorded = record_offline_run(binary, os.path.join(home, f"rec-{rows}"), rows)
                if "metrics" in kinds:
                    runs["metrics"][rows] = (recorded, rows, {})
                if "damaged" in kinds:
                    damaged = damage_near_start(recorded, os.path.join(home, f"dmg-{rows}"))
                    runs["damaged"][rows] = (damaged, rows - METRICS, {})
            if "histograms" in kinds:
                hist = write_histogram_run(os.path.join(home, f"hist-{rows}"), rows)
                steps = rows // (HISTOGRAMS_PER_STEP + 1)
                runs["histograms"][rows] = (hist, steps * (HISTOGRAMS_PER_STEP + 1), HISTOGRAM_LIMITS)
        for kind in kinds:
            peaks = {rows: [] for rows in sizes}
            secs = {rows: [] for rows in sizes}
            for _ in range(args.rounds):
                for rows in sizes:
                    run_dir, expected, env = runs[kind][rows]
                    peak, elapsed = sync_once(binary, home, run_dir, expected, env)
                    peaks[rows].append(peak)
                    secs[rows].append(elapsed)
            base = statistics.median(peaks[sizes[0]])
            for rows in sizes:
                run_dir = runs[kind][rows][0]
                log_mib = os.path.getsize(os.path.join(run_dir, f"run-{run_dir[-8:]}.velmora")) / 2**20
                print(f"{kind:>10} {rows:>9} rows (log {log_mib:.0f} MiB): peak {spread(peaks[rows], '{:.1f}')} MiB, "
                      f"{spread(secs[rows])} s; ratio to {sizes[0]} rows "
                      f"{spread([p / base for p in peaks[rows]])}x")


if __name__ == "__main__":
    main()
