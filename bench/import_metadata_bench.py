#!/usr/bin/python3
"""`import wandb`'s peak memory and time against its runs' metadata.

An export of RUNS manifest runs, each with a W&B config of CONFIG_MIB MiB of
empty objects in its run.json (as the export lays it out), is imported with
`--dry-run` and with the pipeline method (`--concurrency 1`, against the
fake ingest service); each peak resident size is printed over the largest
run.json (goal: at most 8, plus 64 MiB, whatever the number of runs). Then a
config of 2 x KEYS distinct keys against one of KEYS, the processor time of
the import of each and their ratio (goal: about 2, linear in the members).
With `--peer`, the same for another build beside it.

    bench/import_metadata_bench.py --binary build/velmora [--peer OTHER] [--runs 8] [--config-mib 16] [--keys 100000]
"""
import argparse
import os
import platform
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "tests", "fakes"), os.path.join(HERE, "..", "tests", "support"),
                os.path.join(HERE, "..", "tests", "import_wandb")]

import velmora_proc  # noqa: E402
from fake_ingest import FakeIngest  # noqa: E402
from test_import_wandb_metadata import API_KEY, big_export, special_manifest_export  # noqa: E402

USAGE = r'''
import os, sys
pid = os.fork()
if pid == 0:
    os.execv(sys.argv[1], sys.argv[1:])
_, status, usage = os.wait4(pid, 0)
print(usage.ru_maxrss, usage.ru_utime + usage.ru_stime)
sys.exit(os.waitstatus_to_exitcode(status))
'''


def measured(binary, args, home, env):
    """(peak KiB, processor seconds) of one run of `binary`."""
    p = subprocess.run([sys.executable, "-c", USAGE, binary, *args], env=velmora_proc.clean_env(home, env),
                       cwd=home, stdin=subprocess.DEVNULL, capture_output=True)
    if p.returncode != 0:
        raise SystemExit("%s failed: %s" % (" ".join(args), p.stderr.decode(errors="replace")[-2000:]))
    peak, seconds = p.stdout.decode().split()[-2:]
    return int(peak), float(seconds)


def bench(binary, scratch, args, fake):
    home = os.path.join(scratch, "home")
    os.makedirs(home, exist_ok=True)
    root = os.path.join(scratch, "export")
    largest = max(big_export(root, args.runs, args.config_mib)) / 1024
    env = {"VELMORA_HOST": fake.url}
    dry, _ = measured(binary, ["import", "wandb", root, "--dry-run"], home, env)
    pipeline, _ = measured(binary, ["import", "wandb", root, "--api-key", API_KEY, "--concurrency", "1"], home, env)
    shutil.rmtree(root)
    print("  %d runs of %d MiB configs (run.json %.0f MiB): dry run %.1f x the largest, pipeline %.1f x"
          % (args.runs, args.config_mib, largest / 1024, dry / largest, pipeline / largest))
    seconds = {}
    for keys in (args.keys, 2 * args.keys):
        export = os.path.join(scratch, "keys%d" % keys)
        config = "{" + ", ".join('"key_%07d": %d' % (k, k) for k in range(keys)) + "}"
        special_manifest_export(export, config=config)
        seconds[keys] = measured(binary, ["import", "wandb", export, "--api-key", API_KEY], home, env)[1]
        shutil.rmtree(export)
    print("  %d keys %.2f s, %d keys %.2f s: ratio %.2f"
          % (args.keys, seconds[args.keys], 2 * args.keys, seconds[2 * args.keys],
             seconds[2 * args.keys] / seconds[args.keys]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--peer")
    parser.add_argument("--runs", type=int, default=8)
    parser.add_argument("--config-mib", type=int, default=16)
    parser.add_argument("--keys", type=int, default=100_000)
    args = parser.parse_args()
    print("machine: %s, %d processors, load average %s" % (platform.processor() or platform.machine(),
                                                           os.cpu_count(), " ".join("%.1f" % v for v in os.getloadavg())))
    fake = FakeIngest()
    fake.set_valid_keys([API_KEY])
    try:
        for binary in [args.binary] + ([args.peer] if args.peer else []):
            print(binary)
            with tempfile.TemporaryDirectory() as scratch:
                bench(os.path.abspath(binary), scratch, args, fake)
    finally:
        fake.stop()


if __name__ == "__main__":
    main()
