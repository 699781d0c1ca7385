"""The end of an online run against the fake ingest service: the final flush,
the last snapshot and the stop, what stays on disk when the stop cannot be
delivered, and every way a reporter is ended."""
import json
import os
import signal
import time

import pytest

import velmora_proc
from sdk_sim import read_wal
from online_run import fake, home  # noqa: F401 (fixtures)
from online_run import (RUN_ID, ingest_paths, logged, read_text, registered, run_file, start,
                        wait_for)

PENDING_FINISH = ".velmora-pending-finish.json"
FINISH_RECORD = ".velmora-finish-confirmed.json"



def test_exit_stop_lands_after_the_final_batch_and_snapshot(home, fake):
    # The flush timer stays quiet: the final batch is the finish's own.
    sim = start(home, fake, {"VELMORA_REPORTER_FLUSH_INTERVAL_SECS": "3600",
                             "VELMORA_REPORTER_SNAPSHOT_INTERVAL_SECS": "3600"})
    sim.init(project="p", name="n", metric_names=["loss"])
    registered(sim)
    sim.metrics(1, [0.5])
    sim.metrics(2, [0.25])
    sim.stop(kind="exit", payload={"code": -9})
    sim.close_socket()
    assert sim.wait() == 0, sim.stderr

    assert sorted(row[2] for row in fake.datapoints) == ["1", "2"]
    paths = ingest_paths(fake)
    assert paths[-3:] == ["/ingest/batch", "/ingest/snapshot", "/ingest/stop"]
    assert fake.requests_to("/ingest/snapshot")[-1].json["current_step"] == 2
    assert len(fake.stops) == 1
    assert fake.stops[0]["run_id"] == RUN_ID
    assert fake.stops[0]["stop"]["kind"] == "exit"
    assert fake.stops[0]["stop"]["payload"] == {"code": -9}

    assert not os.path.exists(run_file(sim, PENDING_FINISH))
    assert os.path.getsize(sim.wal_path()) == 0
    record = json.loads(read_text(run_file(sim, FINISH_RECORD)))
    assert record["stop"] == fake.stops[0]["stop"]
    assert not os.path.exists(run_file(sim, "reporter.sock"))
    assert logged(sim, f"Run {RUN_ID} stopped: exit(-9)")
    assert not logged(sim, "Marking run")
    assert sim.debug_log().rstrip().endswith("Managed reporter shutdown complete")


def test_a_confirmed_stop_is_not_followed_by_a_lost_process_stop(home, fake):
    sim = start(home, fake, {"VELMORA_REPORTER_FLUSH_INTERVAL_SECS": "1"})
    sim.init(project="p", name="n", metric_names=["loss"])
    registered(sim)
    sim.metrics(1, [0.5])
    sim.stop(kind="exit", payload={"code": 0})
    # The SDK stays connected a moment after its stop has been delivered.
    wait_for(lambda: fake.stops, what="the stop")
    wait_for(lambda: not os.path.exists(run_file(sim, PENDING_FINISH)), what="pending finish removed")
    sim.heartbeat()
    time.sleep(0.3)
    sim.close_socket()
    assert sim.wait() == 0, sim.stderr
    assert [s["stop"]["kind"] for s in fake.stops] == ["exit"]
    assert not logged(sim, "Marking run")
    assert not os.path.exists(run_file(sim, PENDING_FINISH))
    assert os.path.exists(run_file(sim, FINISH_RECORD))


def test_a_stop_the_service_keeps_refusing_is_left_for_sync(home, fake):
    data = os.path.join(home, ".velmora")
    run_dir = os.path.join(data, "run-20260101_000000-" + RUN_ID)
    sim = start(home, fake, {"VELMORA_REPORTER_FLUSH_INTERVAL_SECS": "3600"}, run_dir=run_dir)
    sim.init(project="p", name="n", metric_names=["loss"])
    registered(sim)
    sim.metrics(1, [0.5])
    # Refused at once on every attempt: the reporter retries until its wait ends.
    fake.script("/ingest/stop", *([{"status": 400, "body": "no"}] * 1000))
    sim.stop(kind="exit", payload={"code": 3})
    started = time.monotonic()
    sim.close_socket()
    assert sim.wait(timeout=40) == 0, sim.stderr
    waited = time.monotonic() - started
    assert 9.0 <= waited < 20.0

    assert logged(sim, "Shutdown: timed out waiting for finish tasks")
    assert logged(sim, f"Stop failed for {RUN_ID}: ")
    assert logged(sim, "— keeping stop event exit(3) for retry")
    # The rows landed; the stop is kept for `sync`.
    assert [row[2] for row in fake.datapoints] == ["1"]
    assert fake.stops == []
    pending = json.loads(read_text(os.path.join(run_dir, PENDING_FINISH)))
    assert pending["stop"]["payload"] == {"code": 3}
    assert not os.path.exists(os.path.join(run_dir, FINISH_RECORD))
    # The limit can run out while an attempt is on its way; that request may
    # still log its reply, but the shutdown's own steps end with this line.
    steps = [line for line in sim.debug_log().splitlines() if "velmora::reporter:" in line]
    assert steps[-1].endswith("Managed reporter shutdown complete")

    fake.reset()
    fake.add_run(RUN_ID)
    r = velmora_proc.run(["sync", run_dir], home=home,
                         env={"VELMORA_API_KEY": "k", "VELMORA_HOST": fake.url})
    assert r.status == 0, r.stdout + r.stderr
    assert [s["stop"]["payload"] for s in fake.stops] == [{"code": 3}]
    assert not os.path.exists(os.path.join(run_dir, PENDING_FINISH))
    # The rows were confirmed before the reporter ended: sync sends none again.
    assert fake.datapoints == []


@pytest.mark.parametrize("end,reason,socket_kept,last_line", [
    ("close", "SDK disconnected", False, "Managed reporter shutdown complete"),
    ("stdin", "parent process exited", False, "Managed reporter shutdown complete"),
    ("sigint", "reporter interrupted", True, "Shutdown complete"),
    # What schedulers and process managers send first.
    ("sigterm", "reporter interrupted", True, "Shutdown complete"),
])
def test_every_end_without_a_stop_sends_lost_process_after_the_data(home, fake, end, reason,
                                                                    socket_kept, last_line):
    sim = start(home, fake, {"VELMORA_REPORTER_FLUSH_INTERVAL_SECS": "3600"})
    sim.init(project="p", name="n", metric_names=["a"])
    registered(sim)
    sim.metrics(1, [1.0])
    # A signal ends the run at once: the row must be in the log before it.
    wait_for(lambda: any(r["type"] == "m" for r in read_wal(sim.wal_path(), allow_torn_tail=True)),
             what="the row logged")
    if end == "close":
        sim.close_socket()
    elif end == "stdin":
        sim.close_stdin()
        sim.metrics(2, [2.0])  # still drained after the parent is gone
    elif end == "sigterm":
        sim.proc.send_signal(signal.SIGTERM)
    else:
        sim.interrupt()
    assert sim.wait() == 0, sim.stderr

    expected_steps = ["1", "2"] if end == "stdin" else ["1"]
    assert sorted(row[2] for row in fake.datapoints) == expected_steps
    assert ingest_paths(fake)[-1] == "/ingest/stop"
    assert len(fake.stops) == 1
    stop = fake.stops[0]["stop"]
    assert stop["kind"] == "lost_process"
    assert stop["payload"] == {"suspectedReason": reason}
    assert abs(stop["at"] - time.time() * 1000) < 60000
    assert logged(sim, f"Marking run {RUN_ID} as lost_process ({reason})")
    assert logged(sim, f"Run {RUN_ID} stopped: lost_process")
    assert not os.path.exists(run_file(sim, PENDING_FINISH))
    assert os.path.exists(run_file(sim, "reporter.sock")) == socket_kept
    assert os.path.getsize(sim.wal_path()) == 0
    if end == "sigterm":
        assert logged(sim, "Received SIGTERM, shutting down gracefully...")
    assert sim.debug_log().rstrip().endswith(last_line)


def test_a_result_arriving_while_the_socket_drains_still_lets_the_finish_run(home, fake):
    sim = start(home, fake, {"VELMORA_REPORTER_FLUSH_INTERVAL_SECS": "3600",
                             "VELMORA_REPORTER_MAX_BATCH_ROWS": "1"})
    sim.init(project="p", name="n", metric_names=["a"])
    registered(sim)
    fake.script("/ingest/batch", {"delay": 0.4})
    sim.metrics(1, [1.0])  # an early flush, answered while the socket is drained
    wait_for(lambda: fake.requests_to("/ingest/batch"), what="early flush")
    sim.stop(kind="exit", payload={"code": 0})
    sim.close_stdin()
    # The SDK goes on a while after its parent: the drain keeps reading.
    for _ in range(20):
        time.sleep(0.04)
        sim.heartbeat()
    sim.close_socket()
    started = time.monotonic()
    assert sim.wait() == 0, sim.stderr
    assert time.monotonic() - started < 5
    assert not logged(sim, "Shutdown: timed out")
    assert [row[2] for row in fake.datapoints] == ["1"]
    assert [s["stop"]["kind"] for s in fake.stops] == ["exit"]
    assert not os.path.exists(run_file(sim, PENDING_FINISH))


def test_no_init_means_no_stop_and_a_quick_end(home, fake):
    sim = start(home, fake)
    started = time.monotonic()
    sim.close_socket()
    assert sim.wait() == 0, sim.stderr
    assert time.monotonic() - started < 5
    assert fake.stops == []
    assert not os.path.exists(run_file(sim, PENDING_FINISH))
    assert not os.path.exists(run_file(sim, "reporter.sock"))
    assert sim.debug_log().rstrip().endswith("Managed reporter shutdown complete")
