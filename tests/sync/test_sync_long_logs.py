"""`velmora sync` on logs that it must not hold whole: a log of many
histograms goes out in batches within the limits, each histogram exactly
once, also when a batch's answer is lost half-way; a log damaged near its
start (twice, with a torn tail) has every whole record after the damage
replayed exactly once and the damaged bytes kept beside it."""
import os

from run_dir_fixtures import dead_run_dir as dead_run, frame, histogram, init, m, sync

COMMITTED = ".velmora-pending-histograms-committed.json"
PREPARED = ".velmora-pending-histograms-prepared.json"


def histogram_log(rd, scalars, histograms):
    with open(rd.wal, "wb") as f:
        f.write(frame(init(["loss"])))
        f.write(b"".join(frame(m(s, float(s), [0.5])) for s in range(1, scalars + 1)))
        f.write(b"".join(frame(histogram("layer%d" % (i % 7), i, float(i))) for i in range(1, histograms + 1)))


def histogram_keys(fake):
    return sorted((int(row[2]), row[1]) for row in fake.histograms)


def expected_histograms(n):
    return sorted((i, "layer%d" % (i % 7)) for i in range(1, n + 1))


def histogram_bodies(fake, since=0):
    return [q.json for q in fake.requests_to("/ingest/batch")[since:] if q.json.get("histograms_tsv")]


def test_many_histograms_go_out_in_batches_each_exactly_once(tmp_path, fake):
    rd = dead_run(tmp_path)
    histogram_log(rd, scalars=40, histograms=1000)
    limits = {"VELMORA_REPORTER_MAX_HISTOGRAM_POINTS": "64", "VELMORA_REPORTER_MAX_BATCH_ROWS": "16"}
    r = sync(tmp_path, fake, rd.path, env=limits)
    assert r.status == 0, r.stdout + r.stderr

    assert histogram_keys(fake) == expected_histograms(1000)
    assert sorted(int(row[2]) for row in fake.datapoints) == list(range(1, 41))
    bodies = histogram_bodies(fake)
    assert [b["histograms_tsv"].count("\n") for b in bodies] == [64] * 15 + [40]
    assert all(not b.get("datapoints_tsv") for b in bodies)
    assert len(fake.applied_batch_ids) == len(set(fake.applied_batch_ids))
    assert "Repaired 1000 pending histogram rows for run abcd1234" in r.stdout
    assert not rd.exists(PREPARED) and not rd.exists(COMMITTED)
    assert os.path.getsize(rd.wal) == 0


def test_a_lost_answer_half_way_through_a_long_histogram_replay_repeats_the_same_batches(tmp_path, fake):
    # Past the size a replay file is read whole: read back a piece at a time.
    rd = dead_run(tmp_path)
    count = 110000
    histogram_log(rd, scalars=3, histograms=count)
    limits = {"VELMORA_REPORTER_MAX_HISTOGRAM_POINTS": "5000"}
    # One scalar batch, two histogram batches, then one applied whose answer is lost.
    fake.script("/ingest/batch", {}, {}, {}, {"apply": True, "status": 400})
    first = sync(tmp_path, fake, rd.path, env=limits)
    assert first.status == 1
    assert "Failed to repair pending histograms" in first.stdout + first.stderr
    assert os.path.getsize(rd.file(COMMITTED)) > 4 << 20
    assert os.path.getsize(rd.wal) == 0
    sent_before = len(fake.requests_to("/ingest/batch"))
    first_ids = [b["histograms_batch_id"] for b in histogram_bodies(fake)]
    assert len(first_ids) == 3

    second = sync(tmp_path, fake, rd.path, env=limits)
    assert second.status == 0, second.stdout + second.stderr
    resent = histogram_bodies(fake, sent_before)
    assert [b["histograms_batch_id"] for b in resent][:3] == first_ids
    assert [b["histograms_tsv"].count("\n") for b in resent] == [5000] * 22
    assert histogram_keys(fake) == expected_histograms(count)
    assert len(fake.applied_batch_ids) == len(set(fake.applied_batch_ids))
    assert len(fake.requests_to("/ingest/init")) == 1
    assert len(fake.stops) == 1
    assert not rd.exists(COMMITTED)


def test_a_log_damaged_near_its_start_replays_every_whole_record_after_the_damage(tmp_path, fake):
    rd = dead_run(tmp_path)
    head = frame(init(["loss"])) + frame(m(1, 1.0, [0.5]))
    first_damage = b"\xff\xff\xff\xf0" + b"\x93not a record" * 5
    middle = b"".join(frame(m(s, float(s), [0.5])) for s in range(2, 3001))
    second_damage = b"\x7f\xff\xff\xff" + b"\x00" * 37
    tail = b"".join(frame(m(s, float(s), [0.25])) for s in range(3001, 3101))
    torn = frame(m(3101, 3101.0, [0.125]))[:-4]
    with open(rd.wal, "wb") as f:
        f.write(head + first_damage + middle + second_damage + tail + torn)

    r = sync(tmp_path, fake, rd.path)
    assert r.status == 0, r.stdout + r.stderr
    assert sorted(int(row[2]) for row in fake.datapoints) == list(range(1, 3101))
    assert len(fake.applied_batch_ids) == len(set(fake.applied_batch_ids))
    for offset, damaged in ((len(head), first_damage),
                            (len(head) + len(first_damage) + len(middle), second_damage)):
        aside = rd.wal + ".corrupt-%d" % offset
        assert aside in r.stdout
        with open(aside, "rb") as f:
            assert f.read() == damaged
    assert r.stdout.count("corruption") == 2
    assert "truncated record" in r.stdout
    assert os.path.getsize(rd.wal) == 0
