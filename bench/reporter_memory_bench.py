#!/usr/bin/python3
"""The online reporter's peak memory while the service falls behind.

The SDK simulator sends runs of 2M, 4M and 8M rows (ten-value frames) as
fast as the reporter takes them, against bench/ingest_sink.py answering each
batch late (--batch-delay, 20 ms by default: about half a million rows per
second, far below what the SDK sends). The backlog is the service's to take;
the reporter's own peak resident set (VmHWM) is printed per run length and
as a ratio against the shortest, min/median/max of three rounds: once the
buffers reach their cap the rest waits in the write-ahead log, so the peak
stays flat instead of growing with the backlog. What the run's finish could
not deliver stays in the log; `sync` then sends it, and every row must have
landed exactly once (checked against the sink's counts).

    bench/reporter_memory_bench.py [--binary build/velmora] [--sizes 2000000,4000000,8000000]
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
from sdk_sim import SdkSim  # noqa: E402

RUNS = 3
METRICS = 10


def run_once(binary, payloads, rows, sink, run_id):
    with tempfile.TemporaryDirectory() as home:
        env = velmora_proc.clean_env(home, {"VELMORA_API_KEY": "k", "VELMORA_HOST": sink.url})
        before = sink.stats()
        sim = SdkSim.start(binary, os.path.join(home, "run"), run_id, env=env)
        peak = PeakMemory(sim.proc.pid)
        sim.init(project="bench", name="bench", metric_names=[f"train/metric_{i}" for i in range(METRICS)])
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.environ.get("VELMORA_BIN", os.path.join(HERE, "..", "build", "velmora")))
    ap.add_argument("--sizes", default="2000000,4000000,8000000")
    ap.add_argument("--batch-delay", type=float, default=0.02)
    args = ap.parse_args()
    binary = os.path.abspath(args.binary)
    sizes = [int(s) for s in args.sizes.split(",")]
    print(environment(binary))
    print(f"online reporter peak memory, service answering each batch {args.batch_delay * 1000:.0f} ms late; "
          f"{RUNS} rounds; ratios min/median/max")
    streams = {rows: encode_stream(rows // METRICS, METRICS) for rows in sizes}
    peaks = {rows: [] for rows in sizes}
    delivered = {rows: [] for rows in sizes}
    with IngestSink(batch_delay=args.batch_delay) as sink:
        for r in range(RUNS):
            for i, rows in enumerate(sizes):
                peak, got = run_once(binary, streams[rows], rows, sink, "be0c%02x%02x" % (r, i))
                peaks[rows].append(peak)
                delivered[rows].append(got)
    base = statistics.median(peaks[sizes[0]])
    for rows in sizes:
        print(f"{rows:>9} rows: peak {spread(peaks[rows], '{:.1f}')} MiB; ratio to {sizes[0]} rows "
              f"{spread([p / base for p in peaks[rows]])}x; delivered before the finish's limit "
              f"{spread([d / rows for d in delivered[rows]], '{:.2f}')} of the rows")


if __name__ == "__main__":
    main()
