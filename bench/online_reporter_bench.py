#!/usr/bin/python3
"""Online reporter throughput beside the offline figure.

Rows per second from the simulated SDK to the fake ingest service (answering
at once, and with 50 ms of latency per batch), and to the write-ahead log
alone in offline mode; the reporter's CPU time and peak memory for each, and
for a run four times as long to show that memory does not grow with run
length. The clock runs from the first frame to the reporter's exit after a
clean stop, by which time every row has reached the service.

    bench/online_reporter_bench.py [--binary build-batch/velmora] [--steps 50000] [--metrics 10]
"""
import argparse
import os
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "tests", "fakes"), os.path.join(HERE, "..", "tests", "support")]

import velmora_proc  # noqa: E402
from fake_ingest import FakeIngest  # noqa: E402
from sdk_sim import SdkSim, encode, metrics_message  # noqa: E402


class PeakMemory:
    """The reporter's own peak resident set (VmHWM), read while it runs: the
    rusage of a child also counts what the forking Python held before exec."""

    def __init__(self, pid):
        self.pid, self.kib, self._done = pid, 0, threading.Event()
        self._thread = threading.Thread(target=self._poll, daemon=True)
        self._thread.start()

    def _poll(self):
        while not self._done.is_set():
            try:
                with open(f"/proc/{self.pid}/status") as f:
                    for line in f:
                        if line.startswith("VmHWM:"):
                            self.kib = max(self.kib, int(line.split()[1]))
            except (OSError, ValueError):
                pass
            self._done.wait(0.01)

    def stop(self):
        self._done.set()
        self._thread.join()
        return self.kib / 1024.0


def run_once(binary, steps, metrics, mode, latency, rate=None):
    with tempfile.TemporaryDirectory() as home, FakeIngest() as fake:
        extra = {"VELMORA_HOST": fake.url, "VELMORA_API_KEY": "k"}
        if mode == "offline":
            extra["VELMORA_MODE"] = "offline"
        env = velmora_proc.clean_env(home, extra)
        names = [f"m{i}" for i in range(metrics)]
        frames = [encode(metrics_message(s, [s * 0.001 + i for i in range(metrics)])) for s in range(steps)]
        chunk = 2000
        payloads = [b"".join(frames[i:i + chunk]) for i in range(0, len(frames), chunk)]
        if latency:
            fake.script("/ingest/batch", *([{"delay": latency}] * (steps * metrics // 1000 + 100)))
        sim = SdkSim.start(binary, os.path.join(home, "run"), "be0c0001", env=env)
        peak = PeakMemory(sim.proc.pid)
        sim.init(project="bench", name="bench", metric_names=names)
        if mode == "online":
            while not os.path.exists(os.path.join(sim.run_dir, "init.status")):
                time.sleep(0.005)
        start = time.monotonic()
        sent_rows = 0
        for p in payloads:
            sim.send_bytes(p)
            sent_rows += chunk * metrics
            if rate:  # a steady run: the SDK logs at `rate` rows per second
                ahead = start + sent_rows / rate - time.monotonic()
                if ahead > 0:
                    time.sleep(ahead)
        sim.stop()
        sim.close_socket()
        sim.close_stdin()
        # Read the peak just before the reporter is reaped.
        os.waitid(os.P_PID, sim.proc.pid, os.WEXITED | os.WNOWAIT)
        peak_mib = peak.stop()
        _, status, usage = os.wait4(sim.proc.pid, 0)
        elapsed = time.monotonic() - start
        sim.proc.returncode = os.waitstatus_to_exitcode(status)
        rows = steps * metrics
        if mode == "online":
            got = len(fake.datapoints)
            if got != rows:
                raise SystemExit(f"online run delivered {got} of {rows} rows")
        return {
            "rows_per_s": rows / elapsed,
            "secs": elapsed,
            "cpu_s": usage.ru_utime + usage.ru_stime,
            "peak_mib": peak_mib,
        }


def frames_cost(binary, frames, count):
    """Seconds the reporter takes, offline, to take `count` frames of one
    kind from the socket up to a clean stop."""
    with tempfile.TemporaryDirectory() as home:
        env = velmora_proc.clean_env(home, {"VELMORA_MODE": "offline"})
        sim = SdkSim.start(binary, os.path.join(home, "run"), "be0c0002", env=env)
        sim.init(project="bench", name="bench", metric_names=["a"])
        payload = b"".join(frames(i) for i in range(count))
        start = time.monotonic()
        sim.send_bytes(payload)
        sim.stop()
        sim.close_socket()
        sim.close_stdin()
        sim.wait(timeout=600)
        return time.monotonic() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.environ.get("VELMORA_BIN",
                                                       os.path.join(HERE, "..", "build-batch", "velmora")))
    ap.add_argument("--steps", type=int, default=50000)
    ap.add_argument("--metrics", type=int, default=10)
    ap.add_argument("--paced-rate", type=int, default=100000, help="rows per second of the steady runs")
    args = ap.parse_args()

    rate = args.paced_rate
    cases = [("offline", "offline", 0.0, args.steps, None),
             ("online, service at once", "online", 0.0, args.steps, None),
             ("online, 50 ms per batch", "online", 0.05, args.steps, None),
             (f"online, paced {rate // 1000}k rows/s", "online", 0.0, args.steps, rate),
             (f"online, paced, 4x longer", "online", 0.0, args.steps * 4, rate)]
    results = {}
    print(f"{'case':<28}{'rows':>10}{'rows/s':>12}{'secs':>8}{'cpu s':>8}{'cpu us/row':>11}{'peak MiB':>10}")
    for label, mode, latency, steps, pace in cases:
        r = run_once(args.binary, steps, args.metrics, mode, latency, pace)
        results[label] = r
        rows = steps * args.metrics
        print(f"{label:<28}{rows:>10}{r['rows_per_s']:>12.0f}{r['secs']:>8.2f}"
              f"{r['cpu_s']:>8.2f}{r['cpu_s'] * 1e6 / rows:>11.2f}{r['peak_mib']:>10.1f}")
    off = results["offline"]["rows_per_s"]
    on = results["online, service at once"]["rows_per_s"]
    paced = [results[c[0]] for c in cases[-2:]]
    print(f"offline / online throughput: {off / on:.2f}x (goal: at most 2x)")
    print(f"peak memory of a steady run, 4x longer / base: {paced[1]['peak_mib'] / paced[0]['peak_mib']:.2f}x "
          f"(goal: about 1x)")
    # Frames that do not decode become run warnings; the pending snapshot
    # follows them at most every 100 ms, not once per frame.
    n = 20000
    good = frames_cost(args.binary, lambda i: encode(metrics_message(i, [1.0])), n)
    bad = frames_cost(args.binary, lambda i: encode({"type": f"bogus{i}"}), n)
    print(f"{n} undecodable frames / {n} metric frames: {bad:.2f}s / {good:.2f}s = {bad / good:.1f}x "
          f"(goal: a few times at most)")


if __name__ == "__main__":
    main()
