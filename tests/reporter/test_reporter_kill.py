"""SIGKILL at random moments of an offline run: the log always reads back,
holds the frames in the order sent with no gap, and is never behind what the
state files already claim. A kill in the middle of a write may leave a torn
last record; the next reporter cuts it before appending, so it can only ever
be the very end of the file."""
import json
import os
import random
import struct
import tempfile
import threading
import time

import msgpack

import velmora_proc
from sdk_sim import SdkSim, encode, metrics_message, read_wal
from waiting import wait_for

RUN_ID = "0123abcd"


def stream_until_broken(sim, stop_flag):
    step = 0
    try:
        while not stop_flag.is_set():
            sim.send_bytes(b"".join(encode(metrics_message(s, [s * 0.5, 1.0, 2.0]))
                                    for s in range(step, step + 25)))
            step += 25
    except OSError:
        pass  # the reporter is gone


def whole_records_end(path):
    """Where the log's last whole record ends: a torn tail left out, which
    the next reporter cuts before it appends its own records there."""
    with open(path, "rb") as f:
        data = f.read()
    off = 0
    while len(data) - off >= 4:
        (n,) = struct.unpack_from(">I", data, off)
        if n > len(data) - off - 4:
            break
        off += 4 + n
    return off


def logged_a_frame(path, start):
    """Whether the reporter that appends at `start` has logged its init and
    a frame after it; reads only those two records, so the check stays cheap
    however long the log grows."""
    types = []
    try:
        with open(path, "rb") as f:
            f.seek(start)
            while len(types) < 2:
                head = f.read(4)
                if len(head) < 4:
                    return False
                (n,) = struct.unpack(">I", head)
                body = f.read(n)
                if len(body) < n:
                    return False
                types.append(msgpack.unpackb(body, raw=False)["type"])
    except FileNotFoundError:
        return False
    return types == ["init", "m"]


def check_run_dir(run_dir, reporters):
    # Misframing anywhere (a torn record that a later reporter appended
    # after) fails to decode or breaks the step order below.
    records = read_wal(os.path.join(run_dir, f"run-{RUN_ID}.velmora"), allow_torn_tail=True)
    # Each reporter's part: its init, then its m frames in order from step 0.
    parts, current = [], None
    for r in records:
        if r["type"] == "init":
            current = []
            parts.append(current)
        else:
            assert r["type"] == "m" and current is not None
            current.append(r["s"])
    assert len(parts) == reporters
    assert parts[-1], "the kill came before any frame was logged"
    for steps in parts:
        assert steps == list(range(len(steps)))
    snapshot_path = os.path.join(run_dir, ".velmora-pending-snapshot.json")
    if os.path.exists(snapshot_path):
        snap = json.load(open(snapshot_path))
        # The file may still be an earlier reporter's (the last one can be
        # killed before it writes its own): the log holds that one's steps too.
        assert any(parts), "a snapshot without any logged step"
        assert snap["current_step"] <= max(s for steps in parts for s in steps)


def test_sigkill_never_leaves_a_broken_or_lagging_log():
    rng = random.Random(7)
    with tempfile.TemporaryDirectory() as home:
        env = velmora_proc.clean_env(home, {"VELMORA_MODE": "offline", "VELMORA_API_KEY": "k"})
        run_dir = os.path.join(home, "run")
        wal = os.path.join(run_dir, f"run-{RUN_ID}.velmora")
        for attempt in range(1, 9):
            start = whole_records_end(wal) if os.path.exists(wal) else 0
            sim = SdkSim.start(velmora_proc.VELMORA_BIN, run_dir, RUN_ID, env=env)
            sim.init(metric_names=["a", "b", "c"])
            stop_flag = threading.Event()
            sender = threading.Thread(target=stream_until_broken, args=(sim, stop_flag))
            sender.start()
            # The kill lands at a random moment after this reporter's first
            # frame is in the log, however slow the machine is.
            wait_for(lambda: logged_a_frame(wal, start), timeout=30, what="a frame in the log")
            time.sleep(rng.uniform(0.0, 0.25))
            sim.kill()
            sim.wait()
            stop_flag.set()
            sender.join()
            sim.close_socket()
            check_run_dir(run_dir, attempt)
