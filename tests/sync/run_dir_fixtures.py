"""Builds run directories for sync tests the way a dead reporter leaves them:
metadata, state files and a write-ahead log in the record framing (a 4-byte
big-endian length, then a MessagePack map), written with Python's msgpack.
"""
import json
import os
import struct

import msgpack

from velmora_proc import run


def frame(record):
    payload = msgpack.packb(record, use_bin_type=True)
    return struct.pack(">I", len(payload)) + payload


def init(names, name="demo", project="proj"):
    return {"type": "init", "project": project, "name": name, "metric_names": names}


def m(step, t, values, ns=None):
    rec = {"type": "m", "s": step, "t": float(t), "v": [float(v) for v in values]}
    if ns is not None:
        rec["ns"] = ns
    return rec


def histogram(name, step, t):
    return {"type": "histogram", "s": step, "t": float(t), "n": name,
            "bin_edges": [0.0, 0.5, 1.0], "counts": [3, 4]}


class RunDir:
    def __init__(self, root, name="run-20260101_000000-abcd1234", run_id="abcd1234"):
        self.path = os.path.join(root, name)
        self.run_id = run_id
        os.makedirs(os.path.join(self.path, "files"), exist_ok=True)

    def file(self, *parts):
        return os.path.join(self.path, *parts)

    @property
    def wal(self):
        return self.file("run-%s.velmora" % self.run_id)

    def write(self, rel, text):
        p = self.file(rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "w") as f:
            f.write(text)

    def metadata(self, **extra):
        meta = {"run_id": self.run_id}
        meta.update(extra)
        self.write("files/velmora-metadata.json", json.dumps(meta, indent=2))

    def read_metadata(self):
        with open(self.file("files", "velmora-metadata.json")) as f:
            return json.load(f)

    def log(self, records):
        with open(self.wal, "wb") as f:
            for r in records:
                f.write(frame(r))

    def pending_finish(self, event):
        self.write(".velmora-pending-finish.json", json.dumps({"stop": event}, separators=(",", ":")))

    def exists(self, rel):
        return os.path.exists(self.file(rel))


CRASHED_PID = 2147483000  # no such process
SDK_STOP = {"kind": "exit", "at": 1700000000000, "payload": {"code": 0}}


def dead_run_dir(tmp_path, records=None, name="run-20260101_000000-abcd1234", run_id="abcd1234", **metadata):
    """The folder a reporter that died leaves under `tmp_path`/.velmora: its
    metadata (with a pid that is no process), the SDK's stop still pending,
    and a log of `records` when they are given."""
    rd = RunDir(str(tmp_path / ".velmora"), name=name, run_id=run_id)
    rd.metadata(reporter_pid=CRASHED_PID, **metadata)
    if records is not None:
        rd.log(records)
    rd.pending_finish(SDK_STOP)
    return rd


def sync(tmp_path, fake, *args, env=None):
    """`velmora sync ARGS` with `tmp_path` as home and working folder,
    against the fake ingest service."""
    e = {"VELMORA_API_KEY": "test-key", "VELMORA_HOST": fake.url}
    e.update(env or {})
    return run(["sync", *args], home=str(tmp_path), cwd=str(tmp_path), env=e)
