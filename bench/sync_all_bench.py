#!/usr/bin/python3
"""The time of `sync --all` over many small dead runs, beside another binary.

A run-data folder of RUNS small dead runs (a log of one metric frame, the
metadata and the SDK's pending stop, as a reporter that died leaves them) is
made once; each round copies it afresh for each binary and times two
commands there against the fake ingest service: the first `sync --all`,
which sends every run, and a re-scan, which finds every run already synced.
The two binaries run in turn (the order switches each round), pinned to two
cores when `taskset` is there (`--cpus`, default "0,1"). The median of the rounds is printed for each
binary and phase, and the ratio of this binary's time to the other's.

    bench/sync_all_bench.py --binary build/velmora --peer PEER_BINARY [--runs 1000] [--rounds 7] [--cpus 0,1]

The wall clock here is mostly the fake's replies, and swings by a third
from round to round on a loaded machine: take the median of many pairs, and
look at the processor time too. On 8 cores at load 16 to 30, pinned to cores
6,7, once the settings search held its folders for the command and a run's
first in-flight batch was linked straight to its name: 1.006 and 1.076 over
two sets of 9 rounds, and 1.002 (processor time 1.10) over 14 pairs, beside
2a46d94, whose sync wrote no in-flight file; 0.965 beside 446e4c0.
`strace -f -c` over 200 runs: 395 system calls a run against 2a46d94's 385
(289 against 277 without futex and epoll_wait); the settings search costs
getcwd and one open a level on both. What remains is mostly the in-flight
file's life (its unnamed file, three writes, the link, the birth time of
its folder, the removal at the end), and `perf` finds the rest of the
processor time in ext4 allocating that file's inode.
"""
import argparse
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "tests", "fakes"), os.path.join(HERE, "..", "tests", "support"),
                os.path.join(HERE, "..", "tests", "sync")]

import velmora_proc  # noqa: E402
from fake_ingest import FakeIngest  # noqa: E402
from run_dir_fixtures import dead_run_dir, init, m  # noqa: E402


def make_runs(at, count):
    for i in range(count):
        run_id = "%08x" % (0x5a000000 + i)
        dead_run_dir(pathlib.Path(at), [init(["loss"]), m(1, 1000.0, [0.5])],
                     name="run-20260101_000000-" + run_id, run_id=run_id)
    return os.path.join(at, ".velmora")


def timed(cmd, env, cwd):
    start = time.perf_counter()
    p = subprocess.run(cmd, env=env, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True)
    took = time.perf_counter() - start
    if p.returncode != 0:
        raise SystemExit("%s failed: %s" % (" ".join(cmd), p.stderr.decode(errors="replace")[-2000:]))
    return took


def one_round(binary, template, scratch, fake, pin):
    work = os.path.join(scratch, "work")
    shutil.rmtree(work, ignore_errors=True)
    shutil.copytree(template, os.path.join(work, ".velmora"), symlinks=True)
    env = velmora_proc.clean_env(work, {"VELMORA_API_KEY": "k", "VELMORA_HOST": fake.url,
                                        "VELMORA_RUN_DATA_DIR": os.path.join(work, ".velmora")})
    cmd = [*pin, binary, "sync", "--all"]
    return timed(cmd, env, work), timed(cmd, env, work)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(HERE, "..", "build", "velmora"))
    ap.add_argument("--peer", required=True, help="the binary to compare with")
    ap.add_argument("--runs", type=int, default=1000)
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--cpus", default="0,1", help="the two cores both binaries are pinned to (taskset -c)")
    args = ap.parse_args()
    # Each runs in a folder of its own: the paths given are taken from here.
    args.binary, args.peer = os.path.abspath(args.binary), os.path.abspath(args.peer)
    pin = ["taskset", "-c", args.cpus] if shutil.which("taskset") else []
    scratch = tempfile.mkdtemp(prefix="velmora-sync-all-bench-")
    try:
        template = make_runs(os.path.join(scratch, "template"), args.runs)
        times = {"binary": ([], []), "peer": ([], [])}
        with FakeIngest(count_only=True) as fake:
            for r in range(args.rounds):
                order = [("binary", args.binary), ("peer", args.peer)]
                if r % 2:
                    order.reverse()
                for who, binary in order:
                    first, rescan = one_round(binary, template, scratch, fake, pin)
                    times[who][0].append(first)
                    times[who][1].append(rescan)
        for phase, i in (("first sync", 0), ("re-scan", 1)):
            mine = statistics.median(times["binary"][i])
            peer = statistics.median(times["peer"][i])
            print("%-10s %d runs: %.3fs vs peer %.3fs, ratio %.3f (median of %d paired rounds)"
                  % (phase, args.runs, mine, peer, mine / peer, args.rounds))
        total = [a + b for a, b in zip(*times["binary"])]
        peer_total = [a + b for a, b in zip(*times["peer"])]
        print("both       ratio %.3f" % (statistics.median(total) / statistics.median(peer_total)))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
