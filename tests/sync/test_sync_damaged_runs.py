"""`velmora sync` on run directories that went wrong in less common ways: a
damaged log, hostile state files, a bad run id. Log bytes sync cannot
replay are kept aside beside the log and named; a state file it cannot read
fails the run and stays on disk; what it can replay lands exactly once;
`sync --all` goes on with the next run."""
import hashlib
import json
import os
import struct
import subprocess

import pytest

from fake_ingest import batch_id
from run_dir_fixtures import CRASHED_PID, SDK_STOP, RunDir, dead_run_dir, frame, histogram, init, m, sync
from velmora_proc import spawn
from waiting import wait_for


def dead_run(tmp_path, name="run-20260101_000000-abcd1234", run_id="abcd1234", records=None):
    return dead_run_dir(tmp_path, records if records is not None else [init(["loss"]), m(1, 1.0, [0.5]),
                                                                       m(2, 2.0, [0.25])],
                        name=name, run_id=run_id)


def steps(fake):
    return sorted((int(row[2]), row[1]) for row in fake.datapoints)


def kept_aside(rd):
    """The files of records a sync could not place, beside the log."""
    return sorted(n for n in os.listdir(rd.path) if n.startswith(os.path.basename(rd.wal) + ".unreplayable-"))


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


UNDECODABLE = struct.pack(">I", 2) + b"\xc1\x00"  # a whole record whose payload is no message


@pytest.mark.parametrize("log,landed,kept", [
    # a record that does not decode between two metric records
    ([init(["loss"]), m(1, 1.0, [0.5]), UNDECODABLE, m(2, 2.0, [0.25])], [1, 2], [UNDECODABLE]),
    # values logged before the first init
    ([m(1, 1.0, [0.5]), histogram("h", 1, 1.0), init(["loss"]), m(2, 2.0, [0.25])], [2],
     [m(1, 1.0, [0.5]), histogram("h", 1, 1.0)]),
], ids=["undecodable", "before_init"])
def test_records_that_cannot_be_placed_are_kept_aside_and_the_rest_synced(tmp_path, fake, log, landed, kept):
    rd = dead_run(tmp_path)
    with open(rd.wal, "wb") as f:
        f.write(b"".join(r if isinstance(r, bytes) else frame(r) for r in log))
    expected = b"".join(r if isinstance(r, bytes) else frame(r) for r in kept)

    r = sync(tmp_path, fake, rd.path)
    assert r.status == 0, r.stdout + r.stderr
    assert steps(fake) == [(s, "loss") for s in landed]
    assert [s["stop"] for s in fake.stops] == [SDK_STOP]
    [name] = kept_aside(rd)
    assert name == os.path.basename(rd.wal) + ".unreplayable-" + hashlib.sha256(expected).hexdigest()
    assert read_bytes(rd.file(name)) == expected
    assert os.path.getsize(rd.wal) == 0
    warning = ("%d record(s) of the write-ahead log of run abcd1234 cannot be replayed (undecodable, or values "
               "logged before any init); they are kept in %s" % (len(kept), rd.file(name)))
    assert r.stdout.count(warning) == 1, r.stdout
    # The number of records is told before any of them is looked at.
    assert r.stdout.index("Replaying 4 WAL records for run abcd1234") < r.stdout.index("WAL recovery:")
    assert r.stderr.endswith("Synced run abcd1234 except the 1 file(s) kept aside\n"), r.stderr
    assert "%s was kept aside because its records could not be replayed" % rd.file(name) in r.stderr

    fake.requests.clear()
    again = sync(tmp_path, fake, rd.path)
    assert again.status == 0, again.stdout + again.stderr
    assert fake.requests == []
    assert kept_aside(rd) == [name] and read_bytes(rd.file(name)) == expected


def test_a_damaged_init_record_is_kept_aside_with_the_values_after_it(tmp_path, fake):
    rd = dead_run(tmp_path)
    good = [frame(r) for r in (init(["loss"]), m(1, 1.0, [0.5]), m(2, 2.0, [0.25]))]
    # The init record's map header claims more entries than it holds.
    damaged = bytearray(good[0])
    damaged[4] = 0x8F
    with open(rd.wal, "wb") as f:
        f.write(bytes(damaged) + good[1] + good[2])
    before = read_bytes(rd.wal)

    r = sync(tmp_path, fake, rd.path)
    assert r.status == 0, r.stdout + r.stderr
    assert "3 record(s) of the write-ahead log of run abcd1234 cannot be replayed" in r.stdout
    [name] = kept_aside(rd)
    assert read_bytes(rd.file(name)) == before
    assert os.path.getsize(rd.wal) == 0
    assert fake.datapoints == []
    assert [s["stop"] for s in fake.stops] == [SDK_STOP]
    assert "sync_completed_at_ms" in rd.read_metadata()
    assert not rd.exists(".velmora-pending-finish.json")


def test_a_sync_killed_between_keeping_records_aside_and_emptying_the_log(tmp_path, fake):
    log = [init(["loss"]), m(1, 1.0, [0.5]), UNDECODABLE, m(2, 2.0, [0.25])]
    rd = dead_run(tmp_path)
    with open(rd.wal, "wb") as f:
        f.write(b"".join(r if isinstance(r, bytes) else frame(r) for r in log))
    before = read_bytes(rd.wal)
    # The service applies the rows; their answer never comes.
    fake.script("/ingest/batch", {"hold": True})
    first = spawn(["sync", rd.path], home=str(tmp_path), cwd=str(tmp_path),
                  env={"VELMORA_API_KEY": "test-key", "VELMORA_HOST": fake.url},
                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: fake.held, timeout=30, what="the rows applied and held")
        # The records are aside, and the log still holds everything.
        [name] = kept_aside(rd)
        assert read_bytes(rd.file(name)) == UNDECODABLE
        assert read_bytes(rd.wal) == before
    finally:
        first.kill()
        first.wait()
    assert steps(fake) == [(1, "loss"), (2, "loss")] and fake.stops == []

    fake.clear_scripts()
    r = sync(tmp_path, fake, rd.path)
    assert r.status == 0, r.stdout + r.stderr
    assert steps(fake) == [(1, "loss"), (2, "loss")]
    assert [s["stop"] for s in fake.stops] == [SDK_STOP]
    assert kept_aside(rd) == [name] and read_bytes(rd.file(name)) == UNDECODABLE
    assert os.path.getsize(rd.wal) == 0
    assert r.stderr.endswith("Synced run abcd1234 except the 1 file(s) kept aside\n"), r.stderr


def test_deeply_nested_state_file_fails_its_run_and_the_scan_goes_on(tmp_path, fake):
    deep = "[" * 50000 + "]" * 50000
    bad_snapshot = dead_run(tmp_path, name="run-a", run_id="aaaa0001")
    bad_snapshot.write(".velmora-pending-snapshot.json", deep)
    bad_metadata = dead_run(tmp_path, name="run-b", run_id="bbbb0002")
    bad_metadata.write("files/velmora-metadata.json",
                       '{"run_id":"bbbb0002","reporter_pid":%d,"x":%s}' % (CRASHED_PID, deep))
    healthy = dead_run(tmp_path, name="run-c", run_id="cccc0003")

    r = sync(tmp_path, fake, "--all")
    assert r.status == 1, r.stdout + r.stderr
    assert "Synced 1 run(s), skipped 0, failed 2" in r.stderr
    assert bad_snapshot.file(".velmora-pending-snapshot.json") in r.stdout
    assert bad_metadata.file("files", "velmora-metadata.json") in r.stdout
    assert "nested too deeply" in r.stdout
    assert "sync_completed_at_ms" in healthy.read_metadata()
    assert [s["run_id"] for s in fake.stops] == ["cccc0003"]
    assert sorted(int(row[2]) for row in fake.datapoints) == [1, 2]


@pytest.mark.parametrize("run_id", ["abcd123", "abcd12345", "abcd12zz", "../../x1", "ab\tcd123"])
def test_a_bad_run_id_in_the_metadata_sends_nothing(tmp_path, fake, run_id):
    rd = dead_run(tmp_path)
    rd.write("files/velmora-metadata.json", json.dumps({"run_id": run_id, "reporter_pid": CRASHED_PID}))
    r = sync(tmp_path, fake, rd.path)
    assert r.status == 1, r.stdout + r.stderr
    assert "Invalid run id" in r.stderr and "expected 8 hexadecimal characters" in r.stderr
    assert fake.requests == []
    assert os.path.getsize(rd.wal) > 0
    assert "sync_completed_at_ms" not in rd.read_metadata()


def test_a_pending_finish_with_a_repeated_unlisted_key_is_read(tmp_path, fake):
    rd = dead_run(tmp_path)
    rd.write(".velmora-pending-finish.json",
             '{"note":1,"stop":%s,"note":2}' % json.dumps(SDK_STOP, separators=(",", ":")))
    r = sync(tmp_path, fake, rd.path)
    assert r.status == 0, r.stdout + r.stderr
    assert [s["stop"] for s in fake.stops] == [SDK_STOP]
    assert steps(fake) == [(1, "loss"), (2, "loss")]
    assert not rd.exists(".velmora-pending-finish.json")


def test_a_repeated_stop_key_is_still_rejected(tmp_path, fake):
    rd = dead_run(tmp_path)
    rd.write(".velmora-pending-finish.json", '{"stop":{"kind":"exit"},"stop":{"kind":"exit"}}')
    r = sync(tmp_path, fake, rd.path)
    assert r.status == 1
    assert "data did not match any variant of untagged enum PendingFinishFile" in r.stderr
    assert fake.stops == []


def test_a_log_shorter_than_its_batch_in_flight_sends_no_row_twice(tmp_path, fake):
    # A machine crash lost the log's tail; the in-flight batch file survived.
    # Nothing was logged behind the lost tail: rows logged there could go
    # twice, in a batch cut differently (docs/file-safety.md).
    rd = RunDir(str(tmp_path / ".velmora"))
    rd.metadata(reporter_pid=2147483000)
    rd.log([init(["loss"]), m(1, 1.0, [0.5]), m(2, 2.0, [0.25])])
    rd.pending_finish({"kind": "exit", "at": 1, "payload": {"code": 0}})
    key = "sk-" + rd.run_id
    fake.add_run(rd.run_id)
    tsv = "".join("%s\tloss\t%d\t%.6f\t%.3f\n" % (key, s, v, float(s))
                  for s, v in ((1, 0.5), (2, 0.25), (3, 0.125)))
    body = {"run_id": rd.run_id, "generation": 1, "datapoints_tsv": tsv,
            "datapoints_batch_id": batch_id(key, "datapoints_raw", tsv),
            "buffered_step_count": 3, "scalar_row_count": 3, "scalar_bytes": len(tsv),
            "histogram_row_count": 0, "histogram_bytes": 0}
    rd.write(".velmora-inflight-batches.json", json.dumps(
        {"run_id": rd.run_id, "batches": [{"storage_key": key, "scalar_chunks": 3,
                                           "histogram_records": 0, "confirmed": False,
                                           "body": body}]}, separators=(",", ":")))
    r = sync(tmp_path, fake, rd.path)
    assert r.status == 0, r.stdout + r.stderr
    assert sorted(int(row[2]) for row in fake.datapoints) == [1, 2, 3]
    assert not rd.exists(".velmora-inflight-batches.json")


@pytest.mark.parametrize("resent_confirmed", [False, True])
def test_a_batch_cut_in_front_of_a_resent_batch_sends_no_row_twice(tmp_path, fake, resent_confirmed):
    # A first reporter died with a batch of steps 3 and 4 unanswered, behind
    # rows no batch carried; a second reporter resent it first, then cut a
    # batch of the rows in front of it (and the one after), and died too.
    rd = dead_run(tmp_path, records=[init(["loss"])] + [m(s, float(s), [s / 8]) for s in range(1, 6)])
    key = "sk-" + rd.run_id
    fake.add_run(rd.run_id)

    def entry(step_list, confirmed):
        tsv = "".join("%s\tloss\t%d\t%.6f\t%.3f\n" % (key, s, s / 8, float(s)) for s in step_list)
        body = {"run_id": rd.run_id, "generation": 1, "datapoints_tsv": tsv,
                "datapoints_batch_id": batch_id(key, "datapoints_raw", tsv),
                "buffered_step_count": len(step_list), "scalar_row_count": len(step_list),
                "scalar_bytes": len(tsv), "histogram_row_count": 0, "histogram_bytes": 0}
        if confirmed:  # the short form a confirmed batch is kept in
            del body["datapoints_tsv"]
            body["datapoints_bytes"] = len(tsv)
            body["datapoints_first_line"] = tsv.split("\n")[0] + "\n"
        return {"storage_key": key, "scalar_chunks": len(step_list), "histogram_records": 0,
                "confirmed": confirmed, "body": body}

    rd.write(".velmora-inflight-batches.json", json.dumps(
        {"run_id": rd.run_id, "batches": [entry([3, 4], resent_confirmed), entry([1, 2, 5], False)]},
        separators=(",", ":")))
    r = sync(tmp_path, fake, rd.path)
    assert r.status == 0, r.stdout + r.stderr
    landed = [1, 2, 5] if resent_confirmed else [1, 2, 3, 4, 5]
    assert steps(fake) == [(s, "loss") for s in landed]
    assert "Skipped 5 metric and 0 histogram records" in r.stdout + r.stderr
    assert os.path.getsize(rd.wal) == 0
    assert not rd.exists(".velmora-inflight-batches.json")
    assert [s["run_id"] for s in fake.stops] == [rd.run_id]


def test_corruption_in_the_middle_of_the_log_is_kept_aside_and_the_rest_replayed(tmp_path, fake):
    rd = dead_run(tmp_path)
    head = frame(init(["loss"])) + frame(m(1, 1.0, [0.5]))
    damaged = b"\xff\xff\xff\xf0" + b"not a record" * 3  # a length far past the end
    with open(rd.wal, "wb") as f:
        f.write(head + damaged + frame(m(2, 2.0, [0.25])) + frame(m(3, 3.0, [0.125])))

    r = sync(tmp_path, fake, rd.path)
    assert r.status == 0, r.stdout + r.stderr
    assert steps(fake) == [(1, "loss"), (2, "loss"), (3, "loss")]
    aside = rd.wal + ".corrupt-%d" % len(head)
    assert "corruption" in r.stdout and aside in r.stdout
    with open(aside, "rb") as f:
        assert f.read() == damaged
    assert os.path.getsize(rd.wal) == 0


def test_a_torn_tail_is_still_only_cut(tmp_path, fake):
    rd = dead_run(tmp_path)
    whole = frame(init(["loss"])) + frame(m(1, 1.0, [0.5])) + frame(m(2, 2.0, [0.25]))
    with open(rd.wal, "wb") as f:
        f.write(whole + frame(m(3, 3.0, [0.125]))[:-3])
    r = sync(tmp_path, fake, rd.path)
    assert r.status == 0, r.stdout + r.stderr
    assert "truncated record" in r.stdout and "corruption" not in r.stdout
    assert steps(fake) == [(1, "loss"), (2, "loss")]
    assert not [n for n in os.listdir(rd.path) if ".corrupt-" in n]


@pytest.mark.parametrize("rel,content,cause", [
    ("files/velmora-metadata.json", b'{"run_id":"abcd1234","x":"\xff"}', "stream did not contain valid UTF-8"),
    (".velmora-pending-finish.json", b'{"stop":"\xfe"}', "stream did not contain valid UTF-8"),
    (".velmora-pending-snapshot.json", b'{"run_id":"\xc3"}', "stream did not contain valid UTF-8"),
    (".velmora-run-config-state.json", b'{"config":"\xff"}', "stream did not contain valid UTF-8"),
    ("files/config.json", b'{"lr":', "Failed to parse config for run abcd1234"),
    ("run-abcd1234.velmora", None, "Is a directory"),
])
def test_an_error_about_a_file_names_it(tmp_path, fake, rel, content, cause):
    rd = dead_run(tmp_path)
    path = rd.file(rel)
    if content is None:
        os.remove(path)
        os.makedirs(path)
    else:
        with open(path, "wb") as f:
            f.write(content)
    r = sync(tmp_path, fake, rd.path)
    assert r.status == 1, r.stdout + r.stderr
    [report] = [line for line in r.stderr.splitlines() if line.startswith("Error: ")]
    assert cause in report and path in report, report
    assert fake.stops == []
