#!/usr/bin/python3
"""Kill harness: SIGKILL the reporter (and sometimes sync) at random moments
and check that `velmora sync` still delivers every metric exactly once.

Each iteration starts a reporter against a fake ingest service that applies
each batch id at most once, answers late and sometimes applies a batch and
then fails it. The SDK simulator streams a known series (values a function of
step, a metric added mid-run, histograms, config, name/tag updates, media
notices and, in some runs, a stop); at a random moment the reporter is
killed. `velmora sync` then runs, is itself killed at random some of the
time, and is rerun until it succeeds. Then:

- every row the reporter had processed before the kill is on the service;
- no row is there twice (the service dedups by batch id, nothing more);
- the stop is the SDK's when the reporter had processed it, else `crashed`;
- no pending state file is left and a further sync sends nothing.
Besides the main road, iterations draw less common situations: a resumed
run whose SDK sends no metric names (the reporter takes them from the
service's resume reply), a second init in the middle of the run (the
reporter starts a new run state while batches of the first may be out),
rows logged after a stop the service confirmed,
and a log that lost its tail (a machine crash) while a batch was in flight;
rows in the lost tail may be missing. Nothing is logged behind the lost tail
here, so no row is expected twice; rows logged behind a lost tail can be
sent twice in a batch cut differently (docs/file-safety.md).

"Processed before the kill" is measured, not guessed: the harness samples
how many bytes the reporter has read from its socket (bytes the SDK's kernel
accepted minus the reporter's unread queue, read through a duplicate of the
reporter's descriptor). The loop handles every frame of one read before it
reads again, so once a later sample shows another read, every frame inside
an earlier sample's count is in the write-ahead log. Frames of the very last
read may be lost with the process; they are not required.

    /usr/bin/python3 bench/kill_harness.py --iterations 300 [--seed N] [--jobs 4]

Exits non-zero on any fault and prints the seed to replay it.
"""
import argparse
import concurrent.futures
import ctypes
import fcntl
import json
import os
import random
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("VELMORA_SOURCE_DIR") or os.path.dirname(HERE)
sys.path[:0] = [os.path.join(SOURCE_DIR, "tests", "fakes"), os.path.join(SOURCE_DIR, "tests", "support")]

import velmora_proc  # noqa: E402
from fake_ingest import FakeIngest  # noqa: E402
from sdk_sim import SdkSim, encode, read_wal  # noqa: E402

import msgpack  # noqa: E402

RUN_ID = "c0ffee01"
BASE_T = 1700000000.0
_libc = ctypes.CDLL(None, use_errno=True)
_SYS_PIDFD_GETFD = 438


# --- what the reporter has read -------------------------------------------------

def _reporter_socket_fd(pid):
    """The reporter's end of the SDK connection: its one connected Unix
    stream socket."""
    pidfd = os.pidfd_open(pid)
    try:
        for name in os.listdir(f"/proc/{pid}/fd"):
            try:
                if not os.readlink(f"/proc/{pid}/fd/{name}").startswith("socket:"):
                    continue
            except OSError:
                continue
            fd = _libc.syscall(_SYS_PIDFD_GETFD, pidfd, int(name), 0)
            if fd < 0:
                continue
            try:
                s = socket.socket(fileno=os.dup(fd))
                try:
                    if s.family == socket.AF_UNIX and s.type == socket.SOCK_STREAM and \
                            not s.getsockopt(socket.SOL_SOCKET, socket.SO_ACCEPTCONN):
                        return int(name)
                finally:
                    s.close()
            finally:
                os.close(fd)
    finally:
        os.close(pidfd)
    return None


def _unread_bytes(pid, fdnum):
    """Bytes still in the reporter's receive queue, or None when it is gone."""
    try:
        pidfd = os.pidfd_open(pid)
    except OSError:
        return None
    try:
        fd = _libc.syscall(_SYS_PIDFD_GETFD, pidfd, fdnum, 0)
        if fd < 0:
            return None
        try:
            buf = fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0")
            return struct.unpack("i", buf)[0]
        finally:
            os.close(fd)
    finally:
        os.close(pidfd)


def unconfirmed_batches(run_dir):
    try:
        with open(os.path.join(run_dir, ".velmora-inflight-batches.json")) as f:
            return sum(1 for b in json.load(f).get("batches", []) if not b.get("confirmed"))
    except (OSError, ValueError, AttributeError):
        return 0


def wait_stopped(pid, timeout=5.0):
    """Until every thread of pid has stopped (SIGSTOP lands asynchronously)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            states = []
            for tid in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{tid}/stat") as f:
                    states.append(f.read().rsplit(")", 1)[1].split()[0])
        except OSError:
            return
        if all(st in "tTZX" for st in states):
            return
        time.sleep(0.001)


class Sender:
    """The SDK's writer: non-blocking sends, counting the bytes the kernel
    accepted, so that (accepted - unread) is what the reporter has read."""

    def __init__(self, sock):
        self.sock = sock
        self.sock.setblocking(False)
        self.accepted = 0
        self.lock = threading.Lock()  # a reading sees `accepted` exact
        self.halt = threading.Event()
        self.broken = False

    def send(self, data):
        view = memoryview(data)
        while view and not self.halt.is_set():
            try:
                with self.lock:
                    n = self.sock.send(view)
                    self.accepted += n
            except BlockingIOError:
                select.select([], [self.sock], [], 0.01)
                continue
            except OSError:
                self.broken = True
                return False
            view = view[n:]
        return not view


# --- the SDK's side of one run --------------------------------------------------

def value_of(metric_index, step):
    return step * 0.25 + metric_index  # exact in binary: no rounding doubts


class Plan:
    """The frames of one run, with what each one must produce."""

    def __init__(self, rng, run_dir, quick=False):
        self.frames = []  # (bytes, kind, payload)  kind: rows/hist/stop/other
        names = ["loss", "acc", "lr"]
        steps = rng.randint(20, 100) if quick else rng.randint(40, 360)
        grow_at = rng.randint(1, steps - 1)
        self.with_stop = rng.random() < 0.6
        # The less common situations of this run.
        self.resume_names = rng.random() < 0.2
        # The SDK starts the run again mid-stream (a second init): rows of
        # both run states must land once each.
        reinit_at = rng.randint(1, steps - 1) if rng.random() < 0.2 else None
        self.second_init = reinit_at is not None
        self.reply_names = list(names)
        after_stop = rng.randint(3, 30) if self.with_stop and rng.random() < 0.35 else 0
        media_file = os.path.join(run_dir, "files", "media", "sample.png")
        os.makedirs(os.path.dirname(media_file), exist_ok=True)
        with open(media_file, "wb") as f:
            f.write(b"\x89PNG fake image bytes")
        first_init = {"type": "init", "project": "kill", "name": "harness", "metric_names": names,
                      "config": {"lr": 0.001}, "tags": ["start"]}
        if self.resume_names:
            # The SDK of a resumed run names no metrics: the reply does.
            first_init.update(metric_names=[], resume="allow")
        self.add(first_init, "other")
        self.add({"type": "config", "data": {"lr": 0.001, "batch": 32}}, "other")
        self.add({"type": "define_metric", "name": "loss", "definition": {"summary": "min"}}, "other")
        for step in range(steps):
            if step == grow_at:
                names = names + ["grad"]
                self.add({"type": "metric_names", "metric_names": names}, "other")
            if step == reinit_at:
                # Not a resume: a resume reply's names would replace the SDK's
                # (the fake's reply does not know the names added since).
                again = dict(first_init, name="harness-again", metric_names=names)
                again.pop("resume", None)
                self.add(again, "other")
            values = [value_of(i, step) for i in range(len(names))]
            rows = [(n, step, "%.6f" % v) for n, v in zip(names, values)]
            self.add({"type": "m", "s": step, "t": BASE_T + step, "v": values, "ns": step + 1}, "rows", rows)
            if step % 7 == 3:
                self.add({"type": "histogram", "s": step, "t": BASE_T + step, "n": "weights",
                          "bin_edges": [0.0, 0.5, 1.0], "counts": [step, step + 1]},
                         "hist", [("weights", step)])
            if step % 50 == 10:
                self.add({"type": "update", "fields": {"name": f"harness-{step}", "tags": ["t", str(step)]}},
                         "other")
            if step % 60 == 20:
                self.add({"type": "media", "step": step, "files": [
                    {"path": media_file, "key": "samples", "media_type": "image", "caption": f"s{step}"}]},
                    "other")
            if step % 45 == 0:
                self.add({"type": "summary", "data": {"best": value_of(0, step)}}, "other")
        if self.with_stop:
            code = rng.choice([0, 0, 1])
            self.stop_event = {"kind": "exit", "at": int(time.time() * 1000), "payload": {"code": code}}
            self.add({"type": "stop", "stop": self.stop_event}, "stop")
        else:
            self.stop_event = None
        # Rows logged after the stop, once the service may have confirmed it.
        self.stop_index = len(self.frames) if after_stop else None
        for step in range(steps, steps + after_stop):
            values = [value_of(i, step) for i in range(len(names))]
            rows = [(n, step, "%.6f" % v) for n, v in zip(names, values)]
            self.add({"type": "m", "s": step, "t": BASE_T + step, "v": values, "ns": step + 1}, "rows", rows)
        self.ends = []
        end = 0
        for data, _, _ in self.frames:
            end += len(data)
            self.ends.append(end)

    def add(self, message, kind, produces=None):
        self.frames.append((encode(message), kind, produces))

    def required(self, processed_bytes):
        """Rows, histogram points and stop of the frames wholly within the
        first `processed_bytes` bytes."""
        rows, hists, stop = set(), set(), False
        for (data, kind, produces), end in zip(self.frames, self.ends):
            if end > processed_bytes:
                break
            if kind == "rows":
                rows.update(produces)
            elif kind == "hist":
                hists.update(produces)
            elif kind == "stop":
                stop = True
        return rows, hists, stop

    def all_rows(self):
        return self.required(float("inf"))


def is_crash(event):
    """The reporter's own `lost_process` stop, or the crash sync infers."""
    if not isinstance(event, dict):
        return False
    payload = event.get("payload") if isinstance(event.get("payload"), dict) else {}
    return event.get("kind") == "lost_process" or (event.get("kind") == "finish" and payload.get("status") == "crashed")


# --- one iteration ----------------------------------------------------------------

def script_faults(fake, rng):
    steps = []
    for _ in range(60):
        r = rng.random()
        if r < 0.12:
            steps.append({"apply": True, "status": 500})
        elif r < 0.18:
            steps.append({"status": 503})
        elif r < 0.55:
            steps.append({"delay": rng.uniform(0.0, 0.15)})
        else:
            steps.append({"delay": 0.0})
    fake.script("/ingest/batch", *steps)
    if rng.random() < 0.3:
        fake.script("/ingest/stop", {"apply": True, "status": 500}, {"delay": 0.1})
    if rng.random() < 0.3:
        fake.script("/ingest/snapshot", {"delay": rng.uniform(0.0, 0.2)}, {"status": 500})


def shorten_log(wal_path, rng):
    """Cuts one to three trailing value records off the log, as a machine
    crash may; returns the rows and histogram points they held."""
    with open(wal_path, "rb") as f:
        data = f.read()
    spans, off = [], 0
    while len(data) - off >= 4:
        n = struct.unpack(">I", data[off:off + 4])[0]
        if n > len(data) - off - 4:
            break
        spans.append((off, off + 4 + n))
        off += 4 + n
    records = [msgpack.unpackb(data[a + 4:b], raw=False) for a, b in spans]
    tail = 0
    while tail < len(records) and records[-1 - tail].get("type") in ("m", "histogram"):
        tail += 1
    if tail == 0:
        return set(), set()
    cut = rng.randint(1, min(3, tail))
    rows, hists, names = set(), set(), []
    for i, r in enumerate(records):
        kind = r.get("type")
        if kind in ("init", "metric_names"):
            names = r.get("metric_names", [])
        elif i >= len(records) - cut and kind == "m":
            rows.update((n, r["s"], "%.6f" % v) for n, v in zip(names, r["v"]))
        elif i >= len(records) - cut and kind == "histogram":
            hists.add((r["n"], r["s"]))
    with open(wal_path, "r+b") as f:
        f.truncate(spans[len(spans) - cut][0])
    return rows, hists


def clear_scripts(fake):
    with fake._lock:
        fake._scripts.clear()


def run_sync(binary, run_dir, env, rng, kill_sync):
    """Runs sync until it succeeds; kills it at random first when asked.
    Returns (succeeded, attempts, kills)."""
    attempts = kills = 0
    for attempt in range(12):
        attempts += 1
        p = subprocess.Popen([binary, "sync", run_dir], env=env, cwd=env["HOME"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if kill_sync and attempt < 3 and rng.random() < 0.7:
            try:
                p.wait(timeout=rng.uniform(0.005, 0.08))
            except subprocess.TimeoutExpired:
                p.kill()
                kills += 1
            out, err = p.communicate()
            if p.returncode == -signal.SIGKILL:
                continue
        else:
            try:
                out, err = p.communicate(timeout=60)
            except subprocess.TimeoutExpired:
                p.kill()
                p.communicate()
                continue
        if p.returncode == 0:
            return True, attempts, kills, ""
        last_err = (out + err).decode(errors="replace")[-400:]
        time.sleep(0.05)
    return False, attempts, kills, last_err


def one_iteration(args):
    index, seed, binary, sabotage, quick = args
    scale = 0.35 if quick else 1.0  # the short mode's kills come sooner
    rng = random.Random(seed)
    result = {"index": index, "seed": seed, "lost": 0, "duplicated": 0, "unsynced": 0, "faults": []}
    began = time.monotonic()
    home = tempfile.mkdtemp(prefix="velmora-kill-")
    fake = FakeIngest()
    fake.quiet_errors()  # a killed client's broken pipe is expected
    sim = None
    try:
        run_dir = os.path.join(home, "run")
        os.makedirs(os.path.join(run_dir, "files"))
        plan = Plan(rng, run_dir, quick)
        env = velmora_proc.clean_env(home, {
            "VELMORA_HOST": fake.url, "VELMORA_API_KEY": "k",
            "VELMORA_REPORTER_MAX_BATCH_ROWS": str(rng.choice([4, 13, 40, 150])),
            "VELMORA_REPORTER_MAX_BATCH_BYTES": str(rng.choice([2000, 20000, 1048576])),
            "VELMORA_REPORTER_MAX_HISTOGRAM_POINTS": str(rng.choice([1, 3, 8])),
            "VELMORA_REPORTER_FLUSH_INTERVAL_SECS": "1",
            "VELMORA_REPORTER_SNAPSHOT_INTERVAL_SECS": "1",
        })
        script_faults(fake, rng)
        if plan.resume_names:
            fake.add_run(RUN_ID, metric_names=plan.reply_names)
        sim = SdkSim.start(binary, run_dir, RUN_ID, env=env, stderr=subprocess.DEVNULL)
        pid = sim.proc.pid
        sender = Sender(sim.sock)
        samples = []  # bytes the reporter had read, in time order
        stop_sampling = threading.Event()
        fdnum = [None]

        def sample():
            if fdnum[0] is None:
                fdnum[0] = _reporter_socket_fd(pid)
                if fdnum[0] is None:
                    return
            with sender.lock:
                unread = _unread_bytes(pid, fdnum[0])
                if unread is not None:
                    samples.append(sender.accepted - unread)

        def sampler():
            while not stop_sampling.wait(0.005):
                sample()

        # Where the kill lands: while streaming, after the SDK has finished
        # (flush, finish, shutdown), or right after the service saw a batch.
        mode = rng.choice(["stream", "stream", "end", "after_batch"])
        close_after = rng.random() < 0.8
        total = plan.ends[-1]
        pace = rng.choice([0.0, 0.001, 0.003])
        burst = rng.randint(1, 25)
        stop_pause = rng.uniform(0.1, 0.6) * scale  # drawn here: the stream runs on its own thread

        probe = encode({"type": "heartbeat"})
        all_sent = threading.Event()

        def stream():
            i = 0
            frames = plan.frames
            if plan.resume_names:
                # Like the SDK, wait for the registration before logging.
                if not sender.send(frames[0][0]):
                    return
                i = 1
                deadline = time.monotonic() + 10
                while not os.path.exists(os.path.join(run_dir, "init.status")) and \
                        time.monotonic() < deadline and not sender.halt.is_set():
                    time.sleep(0.005)
            while i < len(frames) and not sender.halt.is_set():
                upto = i + burst
                if plan.stop_index is not None and i < plan.stop_index < upto:
                    upto = plan.stop_index
                chunk = b"".join(f[0] for f in frames[i:upto])
                if not sender.send(chunk):
                    return
                i = upto
                if i == plan.stop_index:
                    time.sleep(stop_pause)
                if pace:
                    time.sleep(pace)
            all_sent.set()
            if close_after and not sender.halt.is_set():
                try:
                    sim.sock.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                return
            # Heartbeats as probes: the reporter reading one proves that it
            # handled every frame before it.
            while not sender.halt.wait(0.01):
                if not sender.send(probe):
                    return

        sampler_thread = threading.Thread(target=sampler, daemon=True)
        sampler_thread.start()
        writer = threading.Thread(target=stream, daemon=True)
        writer.start()
        if mode == "stream":
            time.sleep(rng.uniform(0.0, 1.5 * scale))
        elif mode == "end":
            all_sent.wait(timeout=30)
            time.sleep(rng.uniform(0.0, 1.2 * scale))
        else:
            deadline = time.monotonic() + 5
            want = rng.randint(1, 4)
            while time.monotonic() < deadline and len(fake.requests_to("/ingest/batch")) < want:
                time.sleep(0.002)
            time.sleep(rng.uniform(0.0, 0.05))
        # Freeze the reporter where it stands, take the last reading, kill it.
        os.kill(pid, signal.SIGSTOP)
        wait_stopped(pid)
        sender.halt.set()
        stop_sampling.set()
        sampler_thread.join()
        sample()
        eof_seen = close_after and "Socket EOF" in sim.debug_log()
        os.kill(pid, signal.SIGKILL)
        sim.proc.wait()
        writer.join()
        sim.close_socket()
        # The service heals for sync, but may still apply a batch and fail it
        # (a retry costs sync a second, so the short mode does it less).
        clear_scripts(fake)
        if rng.random() < (0.1 if quick else 0.3):
            fake.script("/ingest/batch", {"delay": 0.0}, {"apply": True, "status": 500})

        # Readings are exact and grow with time. Frames within a reading were
        # handled once later readings show the reporter reading again; two
        # later rises, not one, because a reading can fall in the middle of
        # one read call, which a single rise may only complete.
        distinct = sorted(set(samples))
        processed = distinct[-3] if len(distinct) >= 3 else 0
        if sim.proc.returncode != -signal.SIGKILL or eof_seen:
            # It ended on its own, or it had read the end of the stream, which
            # it reads only after handling every frame before it.
            processed = total
        req_rows, req_hists, req_stop = plan.required(processed)
        all_rows, all_hists, _ = plan.all_rows()

        inflight_at_kill = unconfirmed_batches(run_dir) > 0
        # A machine crash loses the log's unsynced tail while the in-flight
        # batch file survives: the rows of the lost records may be missing.
        # Nothing is logged behind it before the sync, so none goes twice.
        lost_tail = None
        if inflight_at_kill and rng.random() < 0.3:
            lost_tail = shorten_log(os.path.join(run_dir, f"run-{RUN_ID}.velmora"), rng)
            req_rows -= lost_tail[0]
            req_hists -= lost_tail[1]
        if sabotage == "drop-inflight":
            # Checks the harness itself: without the in-flight batch file a
            # batch applied just before the kill comes back under a new id.
            try:
                os.remove(os.path.join(run_dir, ".velmora-inflight-batches.json"))
            except FileNotFoundError:
                pass

        if os.environ.get("VELMORA_KILL_KEEP") is not None:
            # What sync found, for replaying a fault by hand.
            shutil.copytree(run_dir, run_dir + "-before-sync", ignore=shutil.ignore_patterns("*.sock"))
        # Sync, killed at random some of the time.
        kill_sync = rng.random() < 0.5
        ok, attempts, kills, err = run_sync(binary, run_dir, env, rng, kill_sync)
        if not ok:
            # A service that keeps failing is not the fault under test: heal it.
            clear_scripts(fake)
            ok, a2, k2, err = run_sync(binary, run_dir, env, rng, False)
            attempts += a2
        result.update(mode=mode, processed=processed, total=total, sync_attempts=attempts, sync_kills=kills,
                      required_rows=len(req_rows), required_hists=len(req_hists), required_stop=req_stop,
                      inflight_at_kill=inflight_at_kill,
                      situations=[n for n, on in (("resume_names", plan.resume_names),
                                                  ("second_init", plan.second_init),
                                                  ("rows_after_stop", plan.stop_index is not None),
                                                  ("lost_tail", bool(lost_tail))) if on])
        if not ok:
            result["unsynced"] = 1
            result["faults"].append("sync never succeeded: " + err.strip())
            return result

        with fake._lock:
            datapoints = [tuple(r) for r in fake.datapoints]
            histograms = [tuple(r) for r in fake.histograms]
            stops = [s for s in fake.stops]
        got_rows = {}
        for r in datapoints:
            key = (r[1], int(r[2]), r[3])
            got_rows[key] = got_rows.get(key, 0) + 1
        got_hists = {}
        for r in histograms:
            key = (r[1], int(r[2]))
            got_hists[key] = got_hists.get(key, 0) + 1
        lost = [k for k in req_rows if k not in got_rows] + [k for k in req_hists if k not in got_hists]
        dup = [k for k, n in got_rows.items() if n > 1] + [k for k, n in got_hists.items() if n > 1]
        bogus = [k for k in got_rows if k not in all_rows] + [k for k in got_hists if k not in all_hists]
        result["lost"] = len(lost)
        result["duplicated"] = sum(got_rows[k] - 1 for k in got_rows if got_rows[k] > 1) + \
            sum(got_hists[k] - 1 for k in got_hists if got_hists[k] > 1)
        if lost:
            result["faults"].append(f"{len(lost)} rows lost, e.g. {sorted(lost)[:3]}")
        if dup:
            result["faults"].append(f"{len(dup)} rows duplicated, e.g. {sorted(dup)[:3]}")
        if bogus:
            result["faults"].append(f"{len(bogus)} rows never sent, e.g. {sorted(bogus)[:3]}")

        # The stop.
        events = [s.get("stop") if isinstance(s, dict) else None for s in stops]
        faults_before_stop = len(result["faults"])
        if not events:
            result["faults"].append("no stop reached the service")
        else:
            final = events[-1]
            kinds = {json.dumps(e, sort_keys=True) for e in events}
            if len(kinds) > 1:
                result["faults"].append(f"different stops sent: {sorted(kinds)}")
            sdk_stop = plan.stop_event
            if req_stop and final != sdk_stop:
                result["faults"].append(f"stop {final} is not the SDK's {sdk_stop}")
            elif final != sdk_stop and not is_crash(final):
                result["faults"].append(f"stop {final} is neither the SDK's nor a crash")
        result["wrong_stop"] = 1 if len(result["faults"]) > faults_before_stop else 0

        # Nothing pending, and a further sync sends nothing.
        left = [n for n in os.listdir(run_dir) if n.startswith(".velmora-pending")
                or n == ".velmora-inflight-batches.json"]
        # A run that ended cleanly keeps its config state file; it is only
        # stale, not pending, when the service has that very config.
        config_state = os.path.join(run_dir, ".velmora-run-config-state.json")
        if os.path.exists(config_state):
            with open(config_state) as f:
                kept = json.load(f).get("config")
            with fake._lock:
                sent = [c.get("config") for c in fake.configs if isinstance(c, dict)]
            if not sent or sent[-1] != kept:
                left.append(os.path.basename(config_state))
        # The log may keep an init and the run fields after a finish that
        # flushed no rows (the final snapshot carried them); rows it must not.
        wal = os.path.join(run_dir, f"run-{RUN_ID}.velmora")
        if os.path.exists(wal):
            kinds = {r.get("type") for r in read_wal(wal, allow_torn_tail=True)}
            if kinds & {"m", "histogram"} or os.path.getsize(wal) > 0 and not os.path.exists(
                    os.path.join(run_dir, ".velmora-finish-confirmed.json")):
                left.append(f"{os.path.basename(wal)} holding {sorted(kinds)}")
        if left:
            result["faults"].append(f"state left after sync: {left}")
        before = len(fake.requests)
        again = subprocess.run([binary, "sync", run_dir], env=env, cwd=home, stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=60)
        if again.returncode != 0 or len(fake.requests) != before:
            result["faults"].append(f"a further sync sent {len(fake.requests) - before} requests "
                                    f"(status {again.returncode})")
        return result
    except Exception as e:  # the harness's own failure is a fault too
        result["faults"].append(f"harness error: {type(e).__name__}: {e}")
        return result
    finally:
        result["seconds"] = time.monotonic() - began
        if sim is not None and sim.proc.poll() is None:
            sim.proc.kill()
            sim.proc.wait()
        fake.stop()
        if not result["faults"] or os.environ.get("VELMORA_KILL_KEEP") is None:
            shutil.rmtree(home, ignore_errors=True)
        else:
            result["home"] = home


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--iterations", type=int, default=20)
    ap.add_argument("--seed", type=int, default=None, help="replay a run (default: random)")
    ap.add_argument("--only", type=int, default=None, help="run just this iteration of the seed")
    ap.add_argument("--jobs", type=int, default=4, help="iterations at once")
    ap.add_argument("--binary", default=velmora_proc.VELMORA_BIN)
    ap.add_argument("--quick", action="store_true",
                    help="shorter runs and earlier kills (the test suite's mode)")
    ap.add_argument("--sabotage", choices=["drop-inflight"], default=None,
                    help="break the run directory on purpose, to see the harness catch it")
    a = ap.parse_args(argv)
    a.binary = os.path.abspath(a.binary)
    seed = a.seed if a.seed is not None else random.SystemRandom().randrange(1 << 31)
    print(f"kill harness: seed {seed} (replay with --seed {seed})", flush=True)
    master = random.Random(seed)
    work = [(i, master.randrange(1 << 62), a.binary, a.sabotage, a.quick) for i in range(a.iterations)]
    if a.only is not None:
        work = [work[a.only]]
    totals = {"iterations": 0, "lost": 0, "duplicated": 0, "unsynced": 0, "wrong_stop": 0}
    situations = {}
    checked = {"rows": 0, "sync_kills": 0, "sdk_stops": 0, "inflight": 0}
    faulty = []
    slowest = []
    started = time.monotonic()
    with concurrent.futures.ProcessPoolExecutor(max_workers=max(1, a.jobs)) as pool:
        for r in pool.map(one_iteration, work):
            totals["iterations"] += 1
            slowest = sorted(slowest + [(r.get("seconds", 0), r["index"], r.get("mode"), r.get("sync_attempts"))],
                             reverse=True)[:3]
            checked["rows"] += r.get("required_rows", 0) + r.get("required_hists", 0)
            checked["sync_kills"] += r.get("sync_kills", 0)
            checked["sdk_stops"] += 1 if r.get("required_stop") else 0
            checked["inflight"] += 1 if r.get("inflight_at_kill") else 0
            for k in ("lost", "duplicated", "unsynced"):
                totals[k] += r[k]
            totals["wrong_stop"] += r.get("wrong_stop", 0)
            for name in r.get("situations", []):
                situations[name] = situations.get(name, 0) + 1
            if r["faults"]:
                faulty.append(r)
                print(f"iteration {r['index']} (--seed {seed} --only {r['index']}): "
                      f"mode={r.get('mode')} processed={r.get('processed')}/{r.get('total')} "
                      f"sync attempts={r.get('sync_attempts')} kills={r.get('sync_kills')}", flush=True)
                for f in r["faults"]:
                    print("    " + f, flush=True)
                if "home" in r:
                    print("    kept " + r["home"], flush=True)
    print(f"iterations: {totals['iterations']}  rows lost: {totals['lost']}  "
          f"rows duplicated: {totals['duplicated']}  runs left unsynced: {totals['unsynced']}  "
          f"wrong stops: {totals['wrong_stop']}  "
          f"faulty iterations: {len(faulty)}  ({time.monotonic() - started:.1f}s, seed {seed})", flush=True)
    print(f"checked: {checked['rows']} rows and points required, {checked['sdk_stops']} SDK stops required, "
          f"{checked['sync_kills']} sync processes killed, "
          f"{checked['inflight']} runs killed with unconfirmed batches in flight", flush=True)
    print("situations: " + (", ".join(f"{n} {c}" for n, c in sorted(situations.items())) or "none"), flush=True)
    print("slowest iterations: " + ", ".join(f"#{i} {t:.1f}s ({m}, {n} syncs)" for t, i, m, n in slowest),
          flush=True)
    return 1 if faulty else 0


if __name__ == "__main__":
    sys.exit(main())
