"""The reporter end to end in offline mode, driven by the simulated SDK."""
import json
import os
import socket
import stat
import struct
import tempfile
import time

import msgpack
import pytest

import velmora_proc
from waiting import scaled, wait_for
from sdk_sim import MAX_FRAME_SIZE, SdkSim, encode, frame, metrics_message, pack, read_json, read_wal

RUN_ID = "abcd1234"


@pytest.fixture
def home():
    with tempfile.TemporaryDirectory() as d:
        yield d


def start(home, run_dir=None, extra_env=None, **kw):
    env = velmora_proc.clean_env(home, {"VELMORA_MODE": "offline", "VELMORA_API_KEY": "k",
                                        **(extra_env or {})})
    run_dir = run_dir or os.path.join(home, "run")
    return SdkSim.start(velmora_proc.VELMORA_BIN, run_dir, RUN_ID, env=env, **kw)


def state_file(sim, name):
    return read_json(os.path.join(sim.run_dir, name))


def logged(messages):
    return [m for m in messages if m["type"] in ("init", "metric_names", "m", "update", "histogram")]


def test_offline_run_records_every_frame_and_the_sdk_stop(home):
    sim = start(home)
    sent = [{"type": "init", "project": "p", "name": "n", "metric_names": ["loss", "acc"],
             "tags": ["x"], "config": {"lr": 0.1}}]
    for step in range(3000):
        sent.append(metrics_message(step, [1.0 / (step + 1), step * 0.5], ns=step + 1))
        if step % 500 == 0:
            sent.append({"type": "histogram", "s": step, "t": 1.5, "n": "w",
                         "bin_edges": [0.0, 1.0], "counts": [step]})
    sent += [{"type": "config", "data": {"lr": 0.2}},
             {"type": "define_metric", "name": "loss", "definition": {"summary": "min"}},
             {"type": "metric_names", "metric_names": ["loss"]},
             {"type": "update", "fields": {"notes": "done"}},
             {"type": "summary", "data": {"best": 1}},
             {"type": "heartbeat"}]
    stop = {"kind": "exit", "at": 1700000000123, "payload": {"code": 0}}
    sent.append({"type": "stop", "stop": stop})
    # Big writes and tiny ones: frames cut across reads must come out whole.
    stream = b"".join(encode(m) for m in sent)
    sim.send_bytes(stream[:7])
    sim.send_bytes(stream[7:20])
    sim.send_bytes(stream[20:])
    sim.close_socket()
    assert sim.wait() == 0

    assert open(os.path.join(sim.run_dir, "init.status")).read() == '{"ok":true}'
    assert sim.wal() == logged(sent)
    assert state_file(sim, ".velmora-pending-finish.json") == {"stop": stop}
    assert state_file(sim, ".velmora-pending-snapshot.json") == {
        "run_id": RUN_ID, "current_step": 2999, "next_implicit_step": 3000,
        "name": "n", "tags": ["x"], "notes": "done", "warnings": []}
    assert state_file(sim, ".velmora-run-config-state.json") == {
        "config": {"lr": 0.2}, "metric_definitions": {"loss": {"summary": "min", "step_metric": None}}}
    assert json.load(open(os.path.join(sim.run_dir, "files", "config.json"))) == {"lr": 0.2}
    assert not os.path.exists(os.path.join(sim.run_dir, "reporter.sock"))
    log = sim.debug_log()
    assert "Marking run" not in log
    assert "Run abcd1234 finished with status: finished (offline — use `velmora sync` to upload)" in log
    assert log.rstrip().endswith("Managed reporter shutdown complete")


@pytest.mark.parametrize("end,reason,socket_kept,last_line", [
    ("close", "SDK disconnected", False, "Managed reporter shutdown complete"),
    ("stdin", "parent process exited", False, "Managed reporter shutdown complete"),
    ("sigint", "reporter interrupted", True, "Offline shutdown — metrics saved to WAL for later sync"),
])
def test_end_without_stop_records_lost_process(home, end, reason, socket_kept, last_line):
    sim = start(home)
    sim.init(metric_names=["a"])
    sim.send_many([metrics_message(s, [s]) for s in range(100)])
    # A signal ends the run at once: the rows must be in the log before it.
    wait_for(lambda: sum(r["type"] == "m" for r in read_wal(sim.wal_path(), allow_torn_tail=True)) == 100,
             what="100 rows logged")
    if end == "close":
        sim.close_socket()
    elif end == "stdin":
        sim.close_stdin()
        # Frames that keep coming after stdin ended are still taken.
        sim.metrics(100, [1.0])
    else:
        sim.interrupt()
    assert sim.wait() == 0
    pending = state_file(sim, ".velmora-pending-finish.json")["stop"]
    assert pending["kind"] == "lost_process"
    assert pending["payload"] == {"suspectedReason": reason}
    assert abs(pending["at"] - time.time() * 1000) < 60000
    assert os.path.exists(os.path.join(sim.run_dir, "reporter.sock")) == socket_kept
    log = sim.debug_log()
    assert f"Marking run {RUN_ID} as lost_process ({reason})" in log
    assert "finished with status: crashed" in log
    assert log.rstrip().endswith(last_line)
    steps = [r["s"] for r in sim.wal() if r["type"] == "m"]
    assert steps == list(range(101 if end == "stdin" else 100))


def test_undecodable_frames_are_logged_and_become_warnings_after_init(home):
    sim = start(home)
    sim.send_bytes(frame(b""))                                   # before init: errors.log only
    sim.init(metric_names=["a"])
    sim.send_bytes(frame(pack({"type": "m", "s": -1, "t": 1.0, "v": [1.0]})))
    sim.send_bytes(frame(pack([1, 2])))
    sim.metrics(5, [2.0])                                        # the stream goes on
    sim.close_socket()
    assert sim.wait() == 0
    errors = open(os.path.join(sim.run_dir, "logs", "errors.log")).read().splitlines()
    assert [e.split("\t", 1)[1] for e in errors] == [
        "parse error: msgpack decode: unexpected end of data",
        "parse error: missing field 's'",
        "parse error: expected msgpack map"]
    warnings = state_file(sim, ".velmora-pending-snapshot.json")["warnings"]
    assert [(w["message"], w["level"]) for w in warnings] == [
        ("parse error: missing field 's'", "warning"), ("parse error: expected msgpack map", "warning")]
    assert [r["type"] for r in sim.wal()] == ["init", "m"]


def test_frame_of_exactly_16_mib_is_taken_one_byte_more_is_a_corrupt_stream(home):
    sim = start(home)
    sim.init(metric_names=["a"])
    head = pack({"type": "update", "fields": {"notes": ""}})
    # Pad the notes string so the payload is exactly MAX_FRAME_SIZE bytes.
    pad = MAX_FRAME_SIZE - len(pack({"type": "update", "fields": {"notes": "x" * 70000}})) + 70000
    big = pack({"type": "update", "fields": {"notes": "x" * pad}})
    assert len(big) == MAX_FRAME_SIZE, len(big) - MAX_FRAME_SIZE
    sim.send_bytes(frame(big))
    sim.metrics(1, [1.0])
    sim.send_bytes(struct.pack(">I", MAX_FRAME_SIZE + 1) + b"\x80" * 100)
    assert sim.wait() == 0
    records = sim.wal()
    assert [r["type"] for r in records] == ["init", "update", "m"]
    assert len(records[1]["fields"]["notes"]) == pad
    # Ended at once: no lost_process stop, the socket file stays.
    assert not os.path.exists(os.path.join(sim.run_dir, ".velmora-pending-finish.json"))
    assert os.path.exists(os.path.join(sim.run_dir, "reporter.sock"))
    log = sim.debug_log()
    assert f"Frame length {MAX_FRAME_SIZE + 1} exceeds MAX_FRAME_SIZE ({MAX_FRAME_SIZE}), stream corrupt" in log
    assert "Socket stream corrupt — shutting down" in log


def first_mode_of(path):
    """The permission bits of `path` as first seen: polled without a pause,
    so a mode that holds only for a moment after the name appears is caught
    more often than not."""
    deadline = time.monotonic() + scaled(10)
    while time.monotonic() < deadline:
        try:
            return stat.S_IMODE(os.stat(path).st_mode)
        except FileNotFoundError:
            pass
    raise AssertionError("no socket at " + path)


def connected(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(path)
        return s
    except ConnectionRefusedError:
        s.close()
        return None


def test_socket_is_private_and_serves_one_connection(home):
    sim = start(home, connect=False)
    path = os.path.join(sim.run_dir, "reporter.sock")
    assert first_mode_of(path) == 0o600
    sim.connect()
    sim.init(metric_names=["a"])
    # Once the init is logged, the first connection has been taken.
    wait_for(lambda: os.path.exists(sim.wal_path()) and read_wal(sim.wal_path(), allow_torn_tail=True),
             what="the init logged")
    second = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    with pytest.raises(OSError):
        second.connect(path)
    sim.metrics(1, [1.0])
    sim.close_socket()
    assert sim.wait() == 0
    assert [r["type"] for r in sim.wal()] == ["init", "m"]


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to connect as another user")
def test_a_peer_of_another_user_is_rejected_and_the_sdk_still_served(home):
    sim = start(home, connect=False)
    path = os.path.join(sim.run_dir, "reporter.sock")
    assert first_mode_of(path) == 0o600
    # Open the way the file mode would bar, so that only the peer check is left.
    os.chmod(home, 0o711)
    os.chmod(sim.run_dir, 0o711)
    os.chmod(path, 0o666)
    ready_r, ready_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.setgid(65534)
            os.setuid(65534)
            # The name is there from the bind; connections are taken from
            # the listen just after it.
            s = wait_for(lambda: connected(path), what="the reporter listening")
            os.write(ready_w, b"c")
            s.sendall(encode({"type": "init", "project": "intruder", "name": "x"}))
            time.sleep(0.5)
        finally:
            os._exit(0)
    assert os.read(ready_r, 1) == b"c"
    sim.connect()
    sim.init(project="p", metric_names=["a"])
    sim.metrics(1, [1.0])
    sim.close_socket()
    assert sim.wait() == 0
    os.waitpid(pid, 0)
    assert [(r["type"], r.get("project")) for r in sim.wal()] == [("init", "p"), ("m", None)]
    assert "from process" in sim.debug_log() and "of user 65534: not the run's user" in sim.debug_log()


def test_stale_socket_file_is_replaced_and_a_long_run_dir_uses_socket_path(home):
    deep = os.path.join(home, "d" * 60, "e" * 40)
    os.makedirs(deep)
    sim = start(home, run_dir=deep)
    redirect = open(os.path.join(deep, "socket.path")).read()
    # A folder of its own with an unguessable name in the temporary directory.
    folder, name = os.path.split(redirect)
    assert name == "sock" and os.path.dirname(folder) == home
    assert os.path.basename(folder).startswith(f"velmora-{RUN_ID}-")
    sim.close_socket()
    assert sim.wait() == 0
    assert not os.path.exists(redirect)

    run_dir = os.path.join(home, "run")
    os.makedirs(run_dir)
    open(os.path.join(run_dir, "reporter.sock"), "w").close()
    sim = start(home, run_dir=run_dir)
    sim.close_socket()
    assert sim.wait() == 0


def test_a_second_reporter_appends_after_the_first_runs_records(home):
    sim = start(home)
    sim.init(metric_names=["a"])
    sim.metrics(1, [1.0])
    sim.close_socket()
    assert sim.wait() == 0
    with open(sim.wal_path(), "ab") as f:
        f.write(b"\x00\x00\x00\x09abc")  # a torn record, as a killed reporter could leave
    sim = start(home)
    sim.init(metric_names=["a"])
    sim.metrics(2, [2.0])
    sim.close_socket()
    assert sim.wait() == 0
    assert [(r["type"], r.get("s")) for r in sim.wal()] == [
        ("init", None), ("m", 1), ("init", None), ("m", 2)]
    assert "torn record" in sim.debug_log()


@pytest.mark.parametrize("run_id", ["xyz", "ABCD123", "abcd12345", "../../x1"])
def test_malformed_run_id_is_refused_before_anything_is_created(home, run_id):
    run_dir = os.path.join(home, "run")
    r = velmora_proc.run(["reporter", "--run-dir", run_dir, "--run-id", run_id], home=home,
                         env={"VELMORA_MODE": "offline", "VELMORA_API_KEY": "k"})
    assert r.status == 1
    assert "Invalid run id" in r.stderr and "expected 8 hexadecimal characters" in r.stderr
    assert not os.path.exists(run_dir)
