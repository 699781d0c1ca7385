#!/usr/bin/python3
"""`monitor watch --format ndjson` following 500 runs with one change a second.

The fake Convex backend (its own process, so its work is not counted) holds
the runs and changes one of them every second; the watch re-reads the whole
listing on every change and re-judges every run once a second. Reported: the
watch's CPU time as a share of one core against the 2% goal, and its
resident memory early and late in the run against the peak, to show that it
stays flat.

    bench/monitor_watch_bench.py [--binary build/velmora] [--runs 500] [--seconds 60]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "tests", "support")]

import velmora_proc  # noqa: E402

FAKE = os.path.join(HERE, "..", "tests", "fakes", "fake_convex.py")
CLK_TCK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime + stime


def memory_kib(pid):
    rss = hwm = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("VmHWM:"):
                hwm = int(line.split()[1])
    return rss, hwm


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--binary", default=velmora_proc.VELMORA_BIN)
    p.add_argument("--runs", type=int, default=500)
    p.add_argument("--seconds", type=float, default=60)
    a = p.parse_args()
    with tempfile.TemporaryDirectory() as home:
        port_file = os.path.join(home, "port")
        fake = subprocess.Popen(["/usr/bin/python3", FAKE, "--port-file", port_file, "--runs", str(a.runs),
                                 "--change-every", "1"])
        try:
            while not os.path.exists(port_file):
                time.sleep(0.05)
            port = int(open(port_file).read())
            env = velmora_proc.clean_env(home, {"VELMORA_HOST": f"127.0.0.1:{port}", "VELMORA_API_KEY": "bench"})
            out = open(os.path.join(home, "out.ndjson"), "wb")
            watch = subprocess.Popen([a.binary, "monitor", "watch", "--format", "ndjson"], env=env,
                                     stdout=out, stdin=subprocess.DEVNULL, cwd=home)
            # The start (connect, first listing) is not the steady state.
            time.sleep(3)
            cpu0, t0 = cpu_seconds(watch.pid), time.monotonic()
            early = None
            while time.monotonic() - t0 < a.seconds:
                time.sleep(1)
                if early is None and time.monotonic() - t0 >= min(10, a.seconds / 2):
                    early = memory_kib(watch.pid)[0]
            cpu = cpu_seconds(watch.pid) - cpu0
            wall = time.monotonic() - t0
            late, peak = memory_kib(watch.pid)
            watch.send_signal(2)
            status = watch.wait(timeout=10)
            out.close()
            lines = sum(1 for _ in open(os.path.join(home, "out.ndjson"), "rb"))
        finally:
            fake.terminate()
            fake.wait()
    share = cpu / wall
    print(f"runs followed:           {a.runs}")
    print(f"records printed:         {lines} (exit status {status})")
    print(f"CPU, share of one core:  {share * 100:.2f}% (goal < 2%: ratio {share / 0.02:.2f})")
    print(f"resident memory:         {early} KiB early, {late} KiB late, peak {peak} KiB "
          f"(late/early {late / early:.2f})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
