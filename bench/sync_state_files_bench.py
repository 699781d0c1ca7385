#!/usr/bin/python3
"""CPU time of `sync` against the size of the state files it reads.

A dead run of one metric row whose run-config state or pending snapshot
holds N keys (tests/sync/test_sync_large_state_files.py plants it), for
N of 25k, 50k, 100k and 200k, synced to the test's fake ingest service in
this process, so that the CPU time counted is the sync's own. Printed per
size, min/median/max of the rounds, and as a ratio against the smallest
size: a reader linear in its input stays near the ratio of the sizes (8x at
200k against 25k), where one that searches every key on each insert grows
with its square (64x).

    bench/sync_state_files_bench.py [--binary build/velmora] [--sizes 25000,50000,100000,200000]
                                    [--rounds 3]
"""
import argparse
import os
import pathlib
import statistics
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
KINDS = ("config", "snapshot")
sys.path[:0] = [os.path.join(HERE, "..", "tests", s) for s in ("sync", "fakes", "support")]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=os.path.join(HERE, "..", "build", "velmora"))
    parser.add_argument("--sizes", default="25000,50000,100000,200000")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    os.environ["VELMORA_BIN"] = os.path.abspath(args.binary)

    # After VELMORA_BIN is set: the runner reads it as it loads.
    from fake_ingest import FakeIngest
    from test_sync_large_state_files import plant, timed_sync

    print("load average %.2f %.2f %.2f, %d processors" % (*os.getloadavg(), os.cpu_count()))
    sizes = [int(s) for s in args.sizes.split(",")]
    cpu = {(kind, keys): [] for kind in KINDS for keys in sizes}
    with FakeIngest() as fake:
        for _ in range(args.rounds):
            for kind in KINDS:
                for keys in sizes:
                    with tempfile.TemporaryDirectory() as home:
                        plant(pathlib.Path(home), kind, keys)
                        status, stderr, seconds = timed_sync(home, fake)
                        if status != 0:
                            raise SystemExit(f"sync of a {kind} of {keys} keys failed ({status}): {stderr}")
                        cpu[(kind, keys)].append(seconds)
                        fake.requests.clear()
    print(f"{'state file':>10} {'keys':>8} {'cpu s min/median/max':>24} {'x smallest':>10}")
    for kind in KINDS:
        base = statistics.median(cpu[(kind, sizes[0])])
        for keys in sizes:
            times = cpu[(kind, keys)]
            print(f"{kind:>10} {keys:>8} {min(times):>8.2f}/{statistics.median(times):.2f}/{max(times):.2f} "
                  f"{statistics.median(times) / base:>10.1f}")


if __name__ == "__main__":
    main()
