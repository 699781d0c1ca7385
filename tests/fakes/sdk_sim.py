#!/usr/bin/python3
"""Plays the training-side SDK against a velmora reporter.

It starts `velmora reporter` for a run (or connects to one already running),
writes the run's metadata file, and speaks the socket protocol: a 4-byte
big-endian length, then one MessagePack map. The encoder is Python's msgpack,
not ours. It can also misbehave on purpose: malformed and oversized frames,
frames split across writes, closing the socket, closing standard input,
Ctrl-C and SIGKILL.

As a module (tests):
    sim = SdkSim.start(binary, run_dir, "abcd1234", env={...})
    sim.init(project="p", name="n", metric_names=["loss"])
    sim.metrics(step=1, values=[0.5])
    sim.stop()
    sim.close_socket()
    sim.wait()

As a command (demo, benchmark, kill harness):
    sdk_sim.py run --binary build/velmora --run-dir D --run-id abcd1234 --steps 3000
    sdk_sim.py encode --out stream.bin --frames 100000 --values 10
    sdk_sim.py show --run-dir D
"""
import argparse
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import time

import msgpack

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from waiting import scaled  # noqa: E402

MAX_FRAME_SIZE = 16 * 1024 * 1024


# --- encoding -----------------------------------------------------------------

def pack(message):
    """One MessagePack map; floats stay float64."""
    return msgpack.packb(message, use_bin_type=True, use_single_float=False)


def frame(payload):
    return struct.pack(">I", len(payload)) + payload


def encode(message):
    return frame(pack(message))


def metrics_message(step, values, t=None, ns=None):
    m = {"type": "m", "s": step, "t": float(t if t is not None else 1700000000.0 + step),
         "v": [float(v) for v in values]}
    if ns is not None:
        m["ns"] = ns
    return m


# --- reading back -------------------------------------------------------------

def read_wal(path, allow_torn_tail=False):
    """The log's records, decoded. A torn last record (a reporter killed in
    the middle of a write) raises unless `allow_torn_tail`, when it is
    dropped as the reporter's own reader drops it."""
    with open(path, "rb") as f:
        data = f.read()
    records, off = [], 0
    while len(data) - off >= 4:
        (n,) = struct.unpack_from(">I", data, off)
        if n > len(data) - off - 4:
            if allow_torn_tail:
                return records
            raise ValueError(f"torn record at offset {off} ({n} bytes declared, "
                             f"{len(data) - off - 4} present)")
        records.append(msgpack.unpackb(data[off + 4:off + 4 + n], raw=False,
                                       unicode_errors="surrogateescape", strict_map_key=False))
        off += 4 + n
    if off != len(data) and not allow_torn_tail:
        raise ValueError(f"{len(data) - off} stray bytes after the last record")
    return records


def read_json(path):
    """The JSON file at path, or None where there is none. The reporter
    replaces its state files whole and removes them when done, so a file
    seen a moment ago may be gone by the time it is opened."""
    try:
        with open(path, "rb") as f:
            return json.loads(f.read().decode())
    except FileNotFoundError:
        return None


# --- the simulated SDK --------------------------------------------------------

class SdkSim:
    def __init__(self, run_dir, run_id, proc=None):
        self.run_dir = run_dir
        self.run_id = run_id
        self.proc = proc
        self.sock = None

    @classmethod
    def start(cls, binary, run_dir, run_id, env=None, connect=True, timeout=10,
              stdin=subprocess.PIPE, stderr=subprocess.PIPE, write_metadata=True):
        """Starts `velmora reporter` for the run and (by default) connects."""
        os.makedirs(os.path.join(run_dir, "files"), exist_ok=True)
        proc = subprocess.Popen([binary, "reporter", "--run-dir", run_dir, "--run-id", run_id],
                                env=env, stdin=stdin, stdout=subprocess.DEVNULL, stderr=stderr)
        sim = cls(run_dir, run_id, proc)
        if write_metadata:
            sim.write_metadata()
        if connect:
            sim.connect(timeout=timeout)
        return sim

    def write_metadata(self, **extra):
        meta = {"run_id": self.run_id}
        if self.proc is not None:
            meta["reporter_pid"] = self.proc.pid
        meta.update(extra)
        os.makedirs(os.path.join(self.run_dir, "files"), exist_ok=True)
        with open(os.path.join(self.run_dir, "files", "velmora-metadata.json"), "w") as f:
            json.dump(meta, f, indent=2)

    def socket_path(self):
        redirect = os.path.join(self.run_dir, "socket.path")
        if os.path.exists(redirect):
            with open(redirect) as f:
                return f.read()
        return os.path.join(self.run_dir, "reporter.sock")

    def connect(self, timeout=10):
        deadline = time.monotonic() + scaled(timeout)
        last = None
        while time.monotonic() < deadline:
            if self.proc is not None and self.proc.poll() is not None:
                err = self.proc.stderr.read().decode(errors="replace") if self.proc.stderr else ""
                raise RuntimeError(f"reporter exited with {self.proc.returncode}: {err}")
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(self.socket_path())
                self.sock = s
                return
            except OSError as e:
                last = e
                s.close()
                time.sleep(0.01)
        raise TimeoutError(f"no reporter socket at {self.socket_path()}: {last}")

    # Raw traffic.
    def send_bytes(self, data):
        self.sock.sendall(data)

    def send(self, message):
        self.send_bytes(encode(message))

    def send_many(self, messages):
        """All frames in as few writes as the kernel allows."""
        self.send_bytes(b"".join(encode(m) for m in messages))

    # The message set.
    def init(self, project="proj", name="run", metric_names=(), **extra):
        self.send({"type": "init", "project": project, "name": name,
                   "metric_names": list(metric_names), **extra})

    def metric_names(self, names):
        self.send({"type": "metric_names", "metric_names": list(names)})

    def metrics(self, step, values, t=None, ns=None):
        self.send(metrics_message(step, values, t, ns))

    def histogram(self, step, name, bin_edges, counts, t=None, ns=None):
        m = {"type": "histogram", "s": step, "t": float(t if t is not None else 1700000000.0 + step),
             "n": name, "bin_edges": [float(e) for e in bin_edges], "counts": list(counts)}
        if ns is not None:
            m["ns"] = ns
        self.send(m)

    def config(self, data):
        self.send({"type": "config", "data": data})

    def define_metric(self, name, definition):
        self.send({"type": "define_metric", "name": name, "definition": definition})

    def update(self, fields):
        self.send({"type": "update", "fields": fields})

    def summary(self, data):
        self.send({"type": "summary", "data": data})

    def media(self, step, files=()):
        self.send({"type": "media", "step": step, "files": list(files)})

    def heartbeat(self):
        self.send({"type": "heartbeat"})

    def stop(self, kind="exit", payload=None, at=None):
        self.send({"type": "stop", "stop": {"kind": kind, "at": at or int(time.time() * 1000),
                                            "payload": payload if payload is not None else {"code": 0}}})

    # Ways to end.
    def close_socket(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None

    def close_stdin(self):
        if self.proc is not None and self.proc.stdin is not None:
            self.proc.stdin.close()

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)

    def wait(self, timeout=20):
        code = self.proc.wait(timeout=scaled(timeout))
        if self.proc.stderr:
            self.stderr = self.proc.stderr.read().decode(errors="replace")
        return code

    def wait_or_kill(self, timeout=20):
        """As wait; a reporter still running at the limit is killed, and the
        time-out raised."""
        try:
            return self.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            self.wait()
            raise

    # What the run directory holds.
    def wal_path(self):
        return os.path.join(self.run_dir, f"run-{self.run_id}.velmora")

    def wal(self):
        return read_wal(self.wal_path())

    def debug_log(self):
        p = os.path.join(self.run_dir, "logs", "debug.log")
        return open(p, encoding="utf-8", errors="replace").read() if os.path.exists(p) else ""


# --- command line -------------------------------------------------------------

def simulate_training(sim, steps, metrics, histogram_every=0, batch=1, pace=0.0):
    names = [f"metric_{i}" for i in range(metrics)]
    sim.init(project="demo", name="simulated-run", metric_names=names,
             config={"lr": 0.001, "epochs": 3}, tags=["demo"])
    sim.config({"lr": 0.001, "epochs": 3, "optimizer": "adam"})
    sim.define_metric("metric_0", {"summary": "min"})
    pending = []
    for step in range(steps):
        pending.append(metrics_message(step, [1.0 / (step + 1 + i) for i in range(metrics)], ns=step + 1))
        if histogram_every and step % histogram_every == 0:
            pending.append({"type": "histogram", "s": step, "t": 1700000000.0 + step,
                            "n": "weights", "bin_edges": [0.0, 0.5, 1.0], "counts": [step, step + 1]})
        if len(pending) >= batch:
            sim.send_many(pending)
            pending = []
            if pace:
                time.sleep(pace)
    if pending:
        sim.send_many(pending)
    sim.update({"notes": "simulated by sdk_sim.py"})
    sim.summary({"best": 0.5})


def show(run_dir):
    """Prints what the reporter recorded in a run directory."""
    def section(title):
        print(f"\n== {title}")

    status = os.path.join(run_dir, "init.status")
    section("init.status")
    print(open(status).read() if os.path.exists(status) else "(missing)")
    for name in (".velmora-pending-finish.json", ".velmora-pending-snapshot.json",
                 ".velmora-run-config-state.json"):
        section(name)
        p = os.path.join(run_dir, name)
        print(open(p).read() if os.path.exists(p) else "(none)")
    wals = [f for f in sorted(os.listdir(run_dir)) if f.startswith("run-") and f.endswith(".velmora")]
    for w in wals:
        records = read_wal(os.path.join(run_dir, w))
        section(f"{w}: {len(records)} records, {os.path.getsize(os.path.join(run_dir, w))} bytes")
        counts = {}
        for r in records:
            counts[r.get("type")] = counts.get(r.get("type"), 0) + 1
        print("by type: " + ", ".join(f"{k}={v}" for k, v in counts.items()))
        metrics = [r for r in records if r.get("type") == "m"]
        if metrics:
            print(f"metric steps {metrics[0]['s']}..{metrics[-1]['s']}, "
                  f"last values {metrics[-1]['v'][:4]}")
        if records:
            print("first record: " + json.dumps(records[0], default=str)[:300])
    sock = os.path.join(run_dir, "reporter.sock")
    section("socket")
    print("reporter.sock still present" if os.path.exists(sock) else "reporter.sock removed")
    log = os.path.join(run_dir, "logs", "debug.log")
    if os.path.exists(log):
        section("logs/debug.log (last lines)")
        print("".join(open(log, encoding="utf-8", errors="replace").readlines()[-6:]), end="")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = ap.add_subparsers(dest="cmd", required=True)

    run = sub.add_parser("run", help="start a reporter and play a training run")
    run.add_argument("--binary", required=True)
    run.add_argument("--run-dir", required=True)
    run.add_argument("--run-id", default="abcd1234")
    run.add_argument("--steps", type=int, default=1000)
    run.add_argument("--metrics", type=int, default=4)
    run.add_argument("--histogram-every", type=int, default=100)
    run.add_argument("--batch", type=int, default=50, help="frames per write")
    run.add_argument("--pace", type=float, default=0.0, help="seconds between writes")
    run.add_argument("--end", choices=["stop", "close", "stdin", "sigint", "kill"], default="stop")
    run.add_argument("--offline", action="store_true", help="set VELMORA_MODE=offline")

    enc = sub.add_parser("encode", help="write a pre-encoded stream of metric frames")
    enc.add_argument("--out", required=True)
    enc.add_argument("--frames", type=int, default=100000)
    enc.add_argument("--values", type=int, default=10)
    enc.add_argument("--with-init", action="store_true")

    sh = sub.add_parser("show", help="print what a run directory holds")
    sh.add_argument("--run-dir", required=True)

    a = ap.parse_args(argv)
    if a.cmd == "encode":
        with open(a.out, "wb") as f:
            if a.with_init:
                f.write(encode({"type": "init", "project": "bench", "name": "bench",
                                "metric_names": [f"m{i}" for i in range(a.values)]}))
            for step in range(a.frames):
                f.write(encode(metrics_message(step, [step * 0.5 + i for i in range(a.values)])))
        return 0
    if a.cmd == "show":
        show(a.run_dir)
        return 0

    env = dict(os.environ)
    if a.offline:
        env["VELMORA_MODE"] = "offline"
    env.setdefault("VELMORA_API_KEY", "offline-key")
    sim = SdkSim.start(a.binary, a.run_dir, a.run_id, env=env, stderr=None)
    simulate_training(sim, a.steps, a.metrics, a.histogram_every, a.batch, a.pace)
    if a.end == "stop":
        sim.stop()
        sim.close_socket()
    elif a.end == "close":
        sim.close_socket()
    elif a.end == "stdin":
        sim.close_stdin()
    elif a.end == "sigint":
        time.sleep(0.2)
        sim.interrupt()
    elif a.end == "kill":
        sim.kill()
    code = sim.wait()
    print(f"reporter exited with status {code}", file=sys.stderr)
    return 0 if code in (0, -9) else 1


if __name__ == "__main__":
    sys.exit(main())
