#!/usr/bin/python3
"""Throughput and memory of `velmora import-job wandb` against the fakes.

A job of 8 runs, each of 20 W&B Parquet segments of 50,000 points (25,000
rows of two metrics, written by DuckDB), imported into the ClickHouse fake
(counting only) behind the ingest fake's write gate, with every request of
every fake answered at once and then again 20 ms late. Prints points per
second for both latencies.

Memory: the same job with 5 segments per run beside the job with one
segment per run (the least any import holds: one segment per run at a
time). Prints the ratio of their peak RSS; the goal is at most 1.2, that
is, segments go through one at a time and nothing of a finished segment is
kept.

    bench/import_job_bench.py BUILD_DIR [--runs 8] [--segments 20] [--rows 25000] [--latency-ms 20]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "fakes"))
sys.path.insert(0, os.path.join(here, "..", "tests", "support"))
sys.path.insert(0, os.path.join(here, "..", "tests", "import_job"))

from fake_clickhouse import FakeClickHouse  # noqa: E402
from fake_control_plane import FakeControlPlane  # noqa: E402
from fake_ingest import FakeIngest  # noqa: E402
from fake_wandb import FakeWandb  # noqa: E402
from import_job_stack import job_history  # noqa: E402

KEY, WANDB_KEY, CH_PASSWORD = "bench-exec-key", "bench-wandb-key", "bench-ch-pass"
MANY = 100000  # scripted late replies: more than any job makes


def vm_hwm_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def run_job(velmora, segments, runs, latency):
    """(seconds, peak RSS in KiB) of one job over `runs` runs."""
    with FakeControlPlane(key=KEY) as cp, FakeWandb(key=WANDB_KEY) as wandb, \
            FakeClickHouse(user="u", password=CH_PASSWORD, database="bench", count_only=True) as ch, \
            FakeIngest(count_only=True) as ingest, tempfile.TemporaryDirectory() as home:
        for r in range(runs):
            name = "run-%02d" % r
            wandb.add_run("E", "P", {"id": "node-" + name, "name": name, "displayName": name, "state": "finished",
                                     "createdAt": "2024-03-01T10:00:00Z", "config": "{}", "summaryMetrics": "{}",
                                     "historyLineCount": 0, "tags": [], "fileCount": 0})
            wandb.set_history("E", "P", name, segments)
        if latency:
            delay = {"delay": latency}
            wandb.slow(delay=latency)
            ch.script("*", *([delay] * MANY))
            for endpoint in ("update-run", "events", "snapshot", "stop", "upsert-runs", "lookup-existing-runs"):
                cp.script(endpoint, *([delay] * 2000))
            ingest.script("/ingest/write-status", *([delay] * 2000))
        cp.add_job("job", entity="E", projects=["P"], maxRunConcurrency=runs, wandb_api_key=WANDB_KEY,
                   wandb_base_url=wandb.url, ingest_base_url=ingest.url)
        env = dict(os.environ, HOME=home, TMPDIR=home, NO_COLOR="1", VELMORA_IMPORT_EXECUTOR_API_KEY=KEY,
                   WANDB_IMPORT_CLICKHOUSE_URL=ch.url, WANDB_IMPORT_CLICKHOUSE_USER="u",
                   WANDB_IMPORT_CLICKHOUSE_PASSWORD=CH_PASSWORD, WANDB_IMPORT_CLICKHOUSE_DATABASE="bench",
                   VELMORA_LOG_FILTER="warn")
        start = time.monotonic()
        proc = subprocess.Popen([velmora, "import-job", "wandb", "--host", cp.url, "--job-id", "job"], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # The child's own high-water mark: the rusage of a wait would also
        # count the memory of this process, which the child was forked from.
        peak = 0
        while proc.poll() is None:
            peak = max(peak, vm_hwm_kib(proc.pid))
            time.sleep(0.01)
        seconds = time.monotonic() - start
        err = proc.stderr.read().decode(errors="replace")
        if proc.returncode != 0 or cp.jobs["job"]["status"] != "completed":
            sys.exit("import-job failed (%s): %s" % (proc.returncode, err))
        return seconds, peak


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir")
    ap.add_argument("--runs", type=int, default=8)
    ap.add_argument("--segments", type=int, default=20)
    ap.add_argument("--rows", type=int, default=25000)
    ap.add_argument("--latency-ms", type=float, default=20.0)
    args = ap.parse_args()
    velmora = os.path.join(args.build_dir, "velmora")
    spec = [{"start": i * args.rows, "rows": args.rows} for i in range(args.segments)]
    print("writing %d segments of %d points with DuckDB ..." % (args.segments, 2 * args.rows), flush=True)
    segments = job_history(spec)
    points = args.runs * args.segments * args.rows * 2
    for latency in (0.0, args.latency_ms / 1000.0):
        seconds, rss = run_job(velmora, segments, args.runs, latency)
        print("latency %2.0f ms: %d points in %.2f s, %.0f points/s, peak RSS %.0f MiB" % (
            latency * 1000, points, seconds, points / seconds, rss / 1024), flush=True)
    _, one = run_job(velmora, segments[:1], args.runs, 0.0)
    _, five = run_job(velmora, segments[:5], args.runs, 0.0)
    print("peak RSS: one segment per run %.0f MiB, five segments per run %.0f MiB" % (one / 1024, five / 1024))
    print("memory ratio five / one: %.3f (goal <= 1.2)" % (five / one))


if __name__ == "__main__":
    main()
