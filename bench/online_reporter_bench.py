#!/usr/bin/python3
"""Online reporter throughput as a ratio of the offline one, in one run.

The same pre-encoded stream of ten-value metric frames goes through the
reporter twice per round: offline (into the write-ahead log only) and online
against the ingest sink (bench/ingest_sink.cpp when built, else
bench/ingest_sink.py; `--sink` picks one), which reads each request, checks
its framing and answers at once as the ingest service would, in a process of
its own. Rows per second run from the first frame to the reporter's exit
after a clean stop; online, every row has reached the sink by then (the
sink's count is checked). Three rounds; the ratio online/offline is printed as
min/median/max, with the reporter's CPU time per row, its peak memory and
the sink's own CPU share (a sink near one whole core would be what is
measured, not the reporter). The reporter's CPU time per row online over
offline follows, in all and in user time alone: the kernel's share (socket
reads, wake-ups) grows with the machine's load, the reporter's own work
does not.

    bench/online_reporter_bench.py [--binary build/velmora] [--steps 200000] [--metrics 10]
                                   [--frames-per-send 2000] [--sink auto|native|python]

Goals: online at least 0.25x the offline rate (stretch 0.5x), peak memory
under 64 MiB.

`--steps 100000 --metrics 1 --frames-per-send 1` is a training loop that
logs one value per call: a batch holds ten thousand messages, and a read of
the socket brings about one. There, on 8 cores at load 13 to 16, the
reporter's user time per row online over offline was 2.5x and 3.6x in two
runs (online 2.6 and 2.5 us) while the check whether a batch is due walked
the buffered messages after every read (a sixth of the online reporter's
samples in `perf`), and 1.7x and 2.3x (online 1.6 and 1.2 us) once the
buffers kept running totals.
"""
import argparse
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "tests", "fakes"), os.path.join(HERE, "..", "tests", "support")]

import velmora_proc  # noqa: E402
from ingest_sink import IngestSink, describe_sink  # noqa: E402
from sdk_sim import SdkSim, encode, metrics_message  # noqa: E402

RUNS = 3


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

    def at_exit(self):
        """The peak in MiB once the process has exited, read before it is reaped."""
        os.waitid(os.P_PID, self.pid, os.WEXITED | os.WNOWAIT)
        return self.stop()


def send_and_stop(sim, payloads):
    """The SDK's side of a run: the frames, a clean stop, both channels closed."""
    for p in payloads:
        sim.send_bytes(p)
    sim.stop()
    sim.close_socket()
    sim.close_stdin()


def sink_rows_since(sink, before):
    """Datapoint rows the sink counted since `before` (its stats then); a
    malformed request fails the benchmark."""
    after = sink.stats()
    if after["faults"]:
        raise SystemExit(f"the sink saw malformed requests: {after['faults']}")
    return after["datapoint_rows"] - before["datapoint_rows"]


def encode_stream(steps, metrics, chunk=2000):
    frames = [encode(metrics_message(s, [s * 0.001 + i for i in range(metrics)], t=1700000000.0 + s * 0.01))
              for s in range(steps)]
    return [b"".join(frames[i:i + chunk]) for i in range(0, len(frames), chunk)]


def run_once(binary, payloads, rows, metrics, run_id, sink=None):
    with tempfile.TemporaryDirectory() as home:
        extra = {"VELMORA_API_KEY": "k"}
        if sink is None:
            extra["VELMORA_MODE"] = "offline"
            extra["VELMORA_HOST"] = "http://127.0.0.1:9"  # never contacted offline
        else:
            extra["VELMORA_HOST"] = sink.url
        env = velmora_proc.clean_env(home, extra)
        names = [f"train/metric_{i}" for i in range(metrics)]
        before = sink.stats() if sink else None
        sim = SdkSim.start(binary, os.path.join(home, "run"), run_id, env=env)
        peak = PeakMemory(sim.proc.pid)
        sim.init(project="bench", name="bench", metric_names=names)
        if sink is not None:  # registered before the clock starts
            while not os.path.exists(os.path.join(sim.run_dir, "init.status")):
                time.sleep(0.005)
        start = time.monotonic()
        send_and_stop(sim, payloads)
        peak_mib = peak.at_exit()
        _, status, usage = os.wait4(sim.proc.pid, 0)
        elapsed = time.monotonic() - start
        sim.proc.returncode = os.waitstatus_to_exitcode(status)
        result = {"rows_per_s": rows / elapsed, "secs": elapsed,
                  "cpu_us_per_row": (usage.ru_utime + usage.ru_stime) * 1e6 / rows,
                  "user_us_per_row": usage.ru_utime * 1e6 / rows, "peak_mib": peak_mib}
        if sink is not None:
            got = sink_rows_since(sink, before)
            after = sink.stats()
            if got != rows:
                raise SystemExit(f"online run delivered {got} of {rows} rows")
            result["sink_cpu_share"] = (after["cpu_seconds"] - before["cpu_seconds"]) / elapsed
            result["batches"] = after["batches"] - before["batches"]
        return result


def spread(values, fmt="{:.2f}"):
    s = sorted(values)
    return "/".join(fmt.format(v) for v in (s[0], statistics.median(s), s[-1]))


def environment(binary, native=None):
    try:
        with open("/proc/cpuinfo") as f:
            model = next((l.split(":", 1)[1].strip() for l in f if l.startswith("model name")), "unknown CPU")
    except OSError:
        model = "unknown CPU"
    try:
        rev = subprocess.run(["git", "-C", HERE, "rev-parse", "--short", "HEAD"], capture_output=True,
                             text=True).stdout.strip()
    except OSError:
        rev = "?"
    load = " ".join(f"{x:.1f}" for x in os.getloadavg())
    return (f"environment: {os.cpu_count()} x {model}, load {load}; python {platform.python_version()}; "
            f"binary {os.path.relpath(binary)} at {rev or '?'}; sink {describe_sink(native)} in its own process")


def frames_cost(binary, frames, count):
    """Seconds the reporter takes, offline, to take `count` frames of one
    kind from the socket up to a clean stop."""
    with tempfile.TemporaryDirectory() as home:
        env = velmora_proc.clean_env(home, {"VELMORA_MODE": "offline", "VELMORA_API_KEY": "k"})
        sim = SdkSim.start(binary, os.path.join(home, "run"), "be0c0002", env=env)
        sim.init(project="bench", name="bench", metric_names=["a"])
        payload = b"".join(frames(i) for i in range(count))
        start = time.monotonic()
        send_and_stop(sim, [payload])
        sim.wait(timeout=600)
        return time.monotonic() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.environ.get("VELMORA_BIN", os.path.join(HERE, "..", "build", "velmora")))
    ap.add_argument("--steps", type=int, default=200000)
    ap.add_argument("--metrics", type=int, default=10)
    ap.add_argument("--frames-per-send", type=int, default=2000,
                    help="frames per write to the socket (1: a loop that logs as it goes)")
    ap.add_argument("--sink", choices=("auto", "native", "python"), default="auto",
                    help="the ingest sink: the native one when built (auto), or the one named")
    args = ap.parse_args()
    native = {"auto": None, "native": True, "python": False}[args.sink]

    rows = args.steps * args.metrics
    payloads = encode_stream(args.steps, args.metrics, args.frames_per_send)
    print(environment(args.binary, native))
    print(f"{args.steps} frames of {args.metrics} values ({rows} rows) per run, {args.frames_per_send} frames per "
          f"send, {RUNS} rounds of offline then online")
    print(f"{'run':<10}{'rows/s':>12}{'secs':>8}{'cpu us/row':>12}{'peak MiB':>10}{'batches':>9}{'sink cpu':>10}")
    offline, online = [], []
    with IngestSink(native=native) as sink:
        for n in range(RUNS):
            for label, target, s in (("offline", offline, None), ("online", online, sink)):
                # A run id of its own: the sink, like the service, drops a
                # batch whose id it has seen.
                r = run_once(args.binary, payloads, rows, args.metrics, f"be0c{n * 2 + (s is not None):04x}", s)
                target.append(r)
                extra = (f"{r['batches']:>9}{r['sink_cpu_share'] * 100:>9.0f}%" if s else "")
                print(f"{label + ' ' + str(n + 1):<10}{r['rows_per_s']:>12.0f}{r['secs']:>8.2f}"
                      f"{r['cpu_us_per_row']:>12.3f}{r['peak_mib']:>10.1f}{extra}", flush=True)
    ratios = [on["rows_per_s"] / off["rows_per_s"] for off, on in zip(offline, online)]
    peak = max(r["peak_mib"] for r in online)
    print(f"online / offline rows per second (min/median/max of {RUNS} rounds): {spread(ratios)}x "
          f"(goal >= 0.25x, stretch 0.5x)")
    for what, key in (("CPU", "cpu_us_per_row"), ("user CPU", "user_us_per_row")):
        per_row = [on[key] / off[key] for off, on in zip(offline, online)]
        print(f"online / offline reporter {what} time per row: {spread(per_row)}x "
              f"({statistics.median(r[key] for r in online):.2f} / "
              f"{statistics.median(r[key] for r in offline):.2f} us, medians)")
    print(f"online peak memory: {peak:.1f} MiB (goal < 64 MiB); "
          f"sink CPU share {spread([r['sink_cpu_share'] * 100 for r in online], '{:.0f}')}% of one core")
    print(f"load average after the runs: {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    # Frames that do not decode become run warnings; the pending snapshot
    # follows them at most every 100 ms, not once per frame.
    n = 20000
    good = frames_cost(args.binary, lambda i: encode(metrics_message(i, [1.0])), n)
    bad = frames_cost(args.binary, lambda i: encode({"type": f"bogus{i}"}), n)
    print(f"{n} undecodable frames / {n} metric frames: {bad:.2f}s / {good:.2f}s = {bad / good:.1f}x "
          f"(goal: a few times at most)")


if __name__ == "__main__":
    main()
