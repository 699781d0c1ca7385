"""`import wandb --direct` killed while the server still holds an insert it
will apply later, whatever became of its client: the rerun ends that insert
where one server proves it ended, and otherwise deletes its rows again once
the server has surely ended it, so that every point is stored once."""
import os
import re
import shutil
import signal
import sqlite3
import time

import pytest

from test_import_wandb import CHECKPOINT, Import, expected_scalars, make_export, run_key
from waiting import wait_for

ONE = [("p", "r1", "ent", "node-1", ["history_2.parquet"], False)]
# T of these tests: the rerun's wait is T plus the fixed margin after the
# last send the checkpoint records, which the tests move back.
T = 2
MARGIN = 30


def one_run_import(tmp_path, keep_generation=False):
    imp = Import(str(tmp_path), "direct")
    try:
        shutil.rmtree(imp.root)
        make_export(imp.root, ONE)
        imp.ingest.keep_generation = keep_generation
    except BaseException:
        imp.close()
        raise
    return imp


def kill_once_received(imp, late, elsewhere=False, seconds=T):
    """The first scalar insert reaches the fake, which will apply it `late`
    seconds later (on another host of the cluster, `elsewhere`); the import
    is killed once the fake reports the body in."""
    imp.ch.script("insert:datapoints_raw", {"late": late, "elsewhere": elsewhere})
    p = vp_spawn(imp, seconds)
    try:
        wait_for(lambda: imp.ch.received, what="the insert received")
        p.send_signal(signal.SIGKILL)
    finally:
        p.wait(timeout=30)
    return imp.ch.received[0]


def vp_spawn(imp, seconds=T):
    import subprocess
    import velmora_proc as vp
    return vp.spawn(imp.args(), imp.home, env=imp.env(VELMORA_CLICKHOUSE_INSERT_SECONDS=str(seconds)),
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def sent_until(imp):
    db = sqlite3.connect(os.path.join(imp.root, CHECKPOINT))
    try:
        return dict(db.execute("SELECT generation, sent_until FROM generations"))
    finally:
        db.close()


def move_sends_back(imp, ends_in, seconds):
    """The checkpoint's sends moved back, so that the server's bound on them
    ends `ends_in` seconds from now rather than a minute and T + 30 s on."""
    db = sqlite3.connect(os.path.join(imp.root, CHECKPOINT))
    try:
        db.execute("UPDATE generations SET sent_until = ? WHERE sent_until > 0", (time.time() - seconds - MARGIN + ends_in,))
        db.commit()
    except sqlite3.OperationalError:
        pass  # a build that keeps no send times: nothing to move
    finally:
        db.close()


def check_once(imp):
    rows = imp.ch.rows["datapoints_raw"]
    keys = [(row["metric"], row["step"]) for row in rows]
    assert len(keys) == len(set(keys)) == len(expected_scalars(["history_2.parquet"])), len(keys)


def check_rerun_alone_landed(imp):
    """Every point once, all of the rerun's generation, and the run finished
    with the rerun's send recorded."""
    check_once(imp)
    assert {row["generation"] for row in imp.ch.rows["datapoints_raw"]} == {2}
    runs, _ = imp.checkpoint()
    assert runs[run_key("ent", "node-1", "r1")][0] == "finished"
    assert list(sent_until(imp)) == [2]


def test_killed_with_an_insert_the_server_applies_later_one_server_rerun_ends_it_and_waits_for_nothing(tmp_path):
    imp = one_run_import(tmp_path)
    try:
        # Still running when the rerun comes: its bound is far off.
        held = kill_once_received(imp, late=30, seconds=60)
        # Named and bounded: the run's key, the attempt, the part, the try.
        qid = held.query["query_id"]
        key = imp.ingest.runs[run_key("ent", "node-1", "r1")]["storage_key"]
        parts = qid.split("/")
        assert len(parts) == 4 and parts[0] == key and parts[3] == "0", qid
        assert held.query["max_execution_time"] == "60" and held.query["timeout_overflow_mode"] == "throw"
        assert held.query["async_insert"] == "0" and held.query["distributed_foreground_insert"] == "1"
        # The checkpoint holds a time past the send, for the generation.
        assert sent_until(imp)[1] >= held.at
        r = imp.run(env={"VELMORA_CLICKHOUSE_INSERT_SECONDS": "60"})
        assert r.status == 0, r.stderr
        assert "Waiting up to" not in r.stderr
        # The kill ended the earlier attempt's insert, and only that one,
        # before the rerun deleted: it will never land.
        assert imp.ch.kills and imp.ch.kills[0][2] == [qid], imp.ch.kills
        assert imp.ch.kills[0][0] == key + "/" and not qid.startswith(imp.ch.kills[0][1])
        wait_for(lambda: not imp.ch.running, what="the earlier insert ended")
        check_rerun_alone_landed(imp)
    finally:
        imp.close()


# T of the tests where the rerun must wait: the earlier insert is applied
# right after the rerun's first delete, which must come within T.
T_WAIT = 10


@pytest.mark.parametrize("server", ["several hosts", "kill refused"])
def test_killed_with_an_insert_the_server_applies_later_unproven_rerun_waits_then_deletes_it_again(tmp_path, server):
    imp = one_run_import(tmp_path)
    try:
        if server == "several hosts":
            imp.ch.clusters.append(("platform", "10.0.0.2", 0))
        else:
            imp.ch.script("kill", {"status": 403, "exception": "ACCESS_DENIED"})
        kill_once_received(imp, late="delete", elsewhere=server == "several hosts", seconds=T_WAIT)
        move_sends_back(imp, ends_in=T_WAIT, seconds=T_WAIT)
        p = vp_spawn(imp, T_WAIT)
        out, err = p.communicate(timeout=120)
        assert p.returncode == 0, err
        assert re.search(rb"(?m)^Waiting up to \d+ s for an insert of an earlier attempt to end before removing its "
                         rb"rows$", err), err
        # The late insert landed after the rerun's first delete, and its
        # generation was deleted again after its time.
        deletes = [(d[0], d[2], d[3]) for d in imp.ch.deletes]
        first = deletes.index(("datapoints_raw", 1, 0))
        assert [d for d in deletes[first + 1:] if d[:2] == ("datapoints_raw", 1) and d[2] > 0], deletes
        check_rerun_alone_landed(imp)
    finally:
        imp.close()


def test_ctrl_c_ends_the_wait_and_the_next_run_deletes_the_late_rows(tmp_path):
    imp = one_run_import(tmp_path)
    try:
        imp.ch.clusters.append(("platform", "10.0.0.2", 0))
        kill_once_received(imp, late="delete", elsewhere=True, seconds=T_WAIT)
        move_sends_back(imp, ends_in=120, seconds=T_WAIT)
        p = vp_spawn(imp, T_WAIT)
        # The rerun's upload is over (its stop sent) and the late insert in:
        # what is left is the wait.
        wait_for(lambda: imp.ingest.requests_to("/ingest/stop"), what="the rerun's stop")
        wait_for(lambda: len(imp.ch.rows["datapoints_raw"]) > len(expected_scalars(["history_2.parquet"])),
                 what="the late insert landed")
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=60)
        assert p.returncode == 130, err
        assert b"  Cancelled by Ctrl-C (checkpoint saved, re-run to resume)" in out
        assert b"  Runs: 0/1 succeeded, 0 failed" in out, out
        # The earlier generation stays for the next run, which deletes it.
        assert 1 in sent_until(imp)
        move_sends_back(imp, ends_in=-1, seconds=T_WAIT)
        r = imp.run(env={"VELMORA_CLICKHOUSE_INSERT_SECONDS": str(T_WAIT)})
        assert r.status == 0, r.stderr
        check_once(imp)
    finally:
        imp.close()


def test_a_rerun_handed_back_the_generation_of_a_late_insert_waits_for_it_before_deleting(tmp_path):
    """The registration hands the rerun the very generation the killed
    attempt's insert carries, on a server that proves nothing: deleting it
    later would take the rerun's own rows, so the rerun waits out that
    insert's bound before its first delete."""
    imp = one_run_import(tmp_path, keep_generation=True)
    try:
        imp.ch.clusters.append(("platform", "10.0.0.2", 0))
        # Applied right after the next delete, unless its bound T ends it first.
        kill_once_received(imp, late="delete", elsewhere=True)
        # The bound ends well after the rerun has started and after T has
        # ended the late insert.
        move_sends_back(imp, ends_in=3 * T, seconds=T)
        p = vp_spawn(imp)
        out, err = p.communicate(timeout=120)
        assert p.returncode == 0, err
        check_once(imp)
        assert {row["generation"] for row in imp.ch.rows["datapoints_raw"]} == {1}
        assert re.search(rb"(?m)^Waiting up to \d+ s for an insert of an earlier attempt to end before removing its "
                         rb"rows$", err), err
        assert not imp.ch.running
        runs, _ = imp.checkpoint()
        assert runs[run_key("ent", "node-1", "r1")][0] == "finished"
    finally:
        imp.close()


def test_a_server_that_refuses_an_insert_setting_stops_the_import_with_its_message(tmp_path):
    imp = one_run_import(tmp_path)
    try:
        imp.ch.refused_settings = {"max_execution_time"}
        r = imp.run()
        assert r.status == 1, r.stderr
        assert r.stderr.startswith("Error: ") and ("ClickHouse connectivity check failed: 400 Bad Request Code: 452. "
                                                   "DB::Exception: Setting max_execution_time should not be changed"
                                                   in r.stderr), r.stderr
        assert [q.statement for q in imp.ch.requests] == ["SELECT 1"]
        assert not imp.ingest.requests_to("/ingest/init")
    finally:
        imp.close()
