"""What an earlier process left of the hand-over never blocks a run: a
prepared histogram replay is removed before anything is sent (beside an
emptied log, with a warning, and the run's stop still goes); a damaged
in-flight batch file is set aside as the reporter sets it aside; and an
in-flight file that cannot be written stops the sync before it posts a
batch, naming what to remove. A replay batch of any length stopped with its
answer lost is found again by a sync with other limits."""
import collections
import json
import os

import pytest

from run_dir_fixtures import SDK_STOP, dead_run_dir, histogram, init, m, sync
from stopped_sync import stopped_sync

INFLIGHT = ".velmora-inflight-batches.json"
PREPARED = ".velmora-pending-histograms-prepared.json"
KEY = "sk-abcd1234"


def steps(fake):
    return collections.Counter(int(row[2]) for row in fake.datapoints)


def histogram_steps(fake):
    return collections.Counter(int(row[2]) for row in fake.histograms)


def prepared_replay(rd, steps_of_histograms):
    """A prepared replay of these histograms, as a sync writes it."""
    tsv = "".join("%s\tw\t%d\t%.3f\t[0.0,0.5,1.0]\t[3,4]\n" % (KEY, s, float(s)) for s in steps_of_histograms)
    rd.write(PREPARED, json.dumps({"run_id": rd.run_id, "histograms_tsv": tsv, "snapshot": {}, "generation": 1},
                                  separators=(",", ":")))


# An earlier process left a prepared replay: beside a log emptied after
# its rows went (an earlier release's sync, killed before the commit, then
# a sync that sent the rest), or beside a log of histograms only or scalars
# only. The prepared file goes before anything is sent, and the run ends.
@pytest.mark.parametrize("log,scalars,histograms", [
    ([], [], []),
    ([init(["loss"])] + [histogram("w", s, float(s)) for s in range(1, 6)], [], range(1, 6)),
    ([init(["loss"])] + [m(s, float(s), [0.5]) for s in range(1, 6)], range(1, 6), []),
], ids=["emptied log", "histograms only", "scalars only"])
def test_a_prepared_histogram_replay_left_behind_never_blocks_the_run(tmp_path, fake, log, scalars, histograms):
    rd = dead_run_dir(tmp_path, records=log)
    prepared_replay(rd, range(1, 6))
    r = sync(tmp_path, fake, rd.path)
    assert r.status == 0, r.stdout + r.stderr
    assert not rd.exists(PREPARED)
    assert steps(fake) == collections.Counter(scalars)
    assert histogram_steps(fake) == collections.Counter(histograms)
    assert [s["stop"] for s in fake.stops] == [SDK_STOP]
    if not log:
        assert "removed" in (r.stdout + r.stderr).lower() and PREPARED in r.stdout + r.stderr
    again = sync(tmp_path, fake, rd.path)
    assert again.status == 0, again.stdout + again.stderr
    assert len(fake.stops) == 1


def test_a_damaged_inflight_file_is_set_aside_and_the_run_synced(tmp_path, fake):
    rd = dead_run_dir(tmp_path, records=[init(["loss"])] + [m(s, float(s), [0.5]) for s in range(1, 4)])
    damaged = '{"run_id": "abcd1234", "batches": ['  # cut short
    rd.write(INFLIGHT, damaged)
    r = sync(tmp_path, fake, rd.path)
    assert r.status == 0, r.stdout + r.stderr
    [aside] = [n for n in os.listdir(rd.path) if n.startswith(INFLIGHT + ".unreadable-")]
    with open(rd.file(aside)) as f:
        assert f.read() == damaged
    said = r.stdout + r.stderr
    assert "%s was kept aside because it could not be read" % rd.file(aside) in said
    assert rd.file(INFLIGHT) in said
    assert "sent again" in said
    assert steps(fake) == collections.Counter(range(1, 4))
    assert [s["stop"] for s in fake.stops] == [SDK_STOP]


def test_an_inflight_file_that_cannot_be_written_stops_sync_before_any_batch(tmp_path, fake):
    rd = dead_run_dir(tmp_path, records=[init(["loss"])] + [m(s, float(s), [0.5]) for s in range(1, 4)])
    os.makedirs(rd.file(INFLIGHT))
    r = sync(tmp_path, fake, rd.path)
    assert r.status != 0
    said = r.stdout + r.stderr
    assert rd.file(INFLIGHT) in said and "remove" in said
    assert fake.requests_to("/ingest/batch") == []
    assert fake.stops == []
    assert os.path.isdir(rd.file(INFLIGHT))


def test_a_replay_batch_of_40000_rows_stopped_out_is_found_by_a_sync_with_default_limits(tmp_path, fake):
    rd = dead_run_dir(tmp_path, records=[init(["loss"])] + [m(s, float(s), [0.5]) for s in range(50000)])
    big = {"VELMORA_API_KEY": "k", "VELMORA_HOST": fake.url, "VELMORA_REPORTER_MAX_BATCH_ROWS": "40000",
           "VELMORA_REPORTER_MAX_BATCH_BYTES": "10000000"}
    # The first batch is answered, the second applied and held: stopped then.
    stopped_sync(str(tmp_path), fake, rd.path, "SIGTERM", answered=1, env=big, timeout=60)
    assert steps(fake) == collections.Counter(range(50000))

    r = sync(tmp_path, fake, rd.path)
    assert r.status == 0, r.stdout + r.stderr
    assert steps(fake) == collections.Counter(range(50000))
    assert [s["stop"] for s in fake.stops] == [SDK_STOP]
