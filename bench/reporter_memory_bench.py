#!/usr/bin/python3
"""The online reporter's peak memory while the service falls behind.

The SDK simulator sends runs of 2M, 4M and 8M rows (ten-value frames) as
fast as the reporter takes them, against the ingest sink
(bench/ingest_sink.*) answering each batch late (--batch-delay, 20 ms by
default: about half a million rows per second, far below what the SDK
sends). The backlog is the service's to take;
the reporter's own peak resident set (VmHWM) is printed per run length and
as a ratio against the shortest, min/median/max of three rounds: once the
buffers reach their cap the rest waits in the write-ahead log, so the peak
stays flat instead of growing with the backlog. What the run's finish could
not deliver stays in the log; `sync` then sends it, and every row must have
landed exactly once (checked against the sink's counts).

A second part starts the reporter on a run directory whose write-ahead log
an earlier reporter left, holding 200k, 1M or 5M rows, against the same slow
service: the reporter loads at most its cap of that backlog (about 600k of
these rows) and reads the rest back from the log, so its peak stays flat
once the leftover log passes the cap (ratio to the small one, min/median/max
of three rounds). Every leftover row must land exactly once, after the
reporter and sync.

    bench/reporter_memory_bench.py [--binary build/velmora] [--sizes 2000000,4000000,8000000]
                                   [--leftover-sizes 200000,1000000,5000000] [--skip-online]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "tests", "fakes"), os.path.join(HERE, "..", "tests", "support")]

import velmora_proc  # noqa: E402
from ingest_sink import IngestSink  # noqa: E402
from online_reporter_bench import (PeakMemory, encode_stream, environment, send_and_stop,  # noqa: E402
                                   sink_rows_since, spread)
from sdk_sim import SdkSim, encode  # noqa: E402

RUNS = 3
METRICS = 10
NAMES = [f"train/metric_{i}" for i in range(METRICS)]


def run_once(binary, payloads, rows, sink, run_id, leftover=b""):
    """A run whose SDK sends `payloads` and stops, on a run directory whose
    log holds `leftover` (what an earlier reporter left): `rows` rows in all
    must land, after the reporter and sync."""
    with tempfile.TemporaryDirectory() as home:
        env = velmora_proc.clean_env(home, {"VELMORA_API_KEY": "k", "VELMORA_HOST": sink.url})
        run_dir = os.path.join(home, "run")
        if leftover:
            os.makedirs(os.path.join(run_dir, "files"))
            with open(os.path.join(run_dir, f"run-{run_id}.velmora"), "wb") as f:
                f.write(leftover)
        before = sink.stats()
        sim = SdkSim.start(binary, run_dir, run_id, env=env)
        peak = PeakMemory(sim.proc.pid)
        sim.init(project="bench", name="bench", metric_names=NAMES)
        while not os.path.exists(os.path.join(sim.run_dir, "init.status")):
            time.sleep(0.005)
        send_and_stop(sim, payloads)
        peak_mib = peak.at_exit()
        code = sim.wait(timeout=600)
        if code != 0:
            raise SystemExit(f"the reporter failed ({code}): {sim.stderr[-2000:]}")
        delivered = sink_rows_since(sink, before)
        # What the finish left in the log goes out with sync: every row must
        # then have landed once (the sink counts a repeated batch id once, a
        # row sent again under another id twice).
        synced = subprocess.run([binary, "sync", sim.run_dir], env=env, capture_output=True, text=True)
        if synced.returncode != 0:
            raise SystemExit(f"sync failed: {synced.stderr[-2000:]}")
        total = sink_rows_since(sink, before)
        if total != rows:
            raise SystemExit(f"{total} of {rows} rows landed after the reporter and sync")
        return peak_mib, delivered


def leftover_log(rows):
    """A log as an earlier reporter leaves it: its init, then the frames."""
    init = encode({"type": "init", "project": "bench", "name": "bench", "metric_names": NAMES})
    return init + b"".join(encode_stream(rows // METRICS, METRICS))


def measure(title, what, sizes, batch_delay, run):
    """RUNS rounds of `run(sink, rows, run_id)` per size against one slow
    sink; prints each size's peak and its ratio to the smallest size's."""
    print(f"{title}, service answering each batch {batch_delay * 1000:.0f} ms late; {RUNS} rounds; "
          f"ratios min/median/max")
    peaks = {rows: [] for rows in sizes}
    delivered = {rows: [] for rows in sizes}
    with IngestSink(batch_delay=batch_delay) as sink:
        for r in range(RUNS):
            for i, rows in enumerate(sizes):
                peak, got = run(sink, rows, "%02x%02x" % (r, i))
                peaks[rows].append(peak)
                delivered[rows].append(got)
    base = statistics.median(peaks[sizes[0]])
    for rows in sizes:
        print(f"{rows:>9} {what}: peak {spread(peaks[rows], '{:.1f}')} MiB; ratio to {sizes[0]} rows "
              f"{spread([p / base for p in peaks[rows]])}x; delivered before the finish's limit "
              f"{spread([d / rows for d in delivered[rows]], '{:.2f}')} of the rows")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.environ.get("VELMORA_BIN", os.path.join(HERE, "..", "build", "velmora")))
    ap.add_argument("--sizes", default="2000000,4000000,8000000")
    ap.add_argument("--batch-delay", type=float, default=0.02)
    ap.add_argument("--leftover-sizes", default="200000,1000000,5000000")
    ap.add_argument("--skip-online", action="store_true", help="only the leftover-log part")
    args = ap.parse_args()
    binary = os.path.abspath(args.binary)
    print(environment(binary))
    if not args.skip_online:
        sizes = [int(s) for s in args.sizes.split(",")]
        streams = {rows: encode_stream(rows // METRICS, METRICS) for rows in sizes}
        measure("online reporter peak memory", "rows", sizes, args.batch_delay,
                lambda sink, rows, tag: run_once(binary, streams[rows], rows, sink, "be0c" + tag))
    if args.leftover_sizes:
        sizes = [int(s) for s in args.leftover_sizes.split(",")]
        logs = {rows: leftover_log(rows) for rows in sizes}
        measure("reporter started on a leftover log", "leftover rows", sizes, args.batch_delay,
                lambda sink, rows, tag: run_once(binary, [], rows, sink, "be1c" + tag, logs[rows]))


if __name__ == "__main__":
    main()
