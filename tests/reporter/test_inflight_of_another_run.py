"""What the in-flight file hands on is posted only when it is the run's own:
an unconfirmed batch whose body names another run, or whose rows are
another key's, is never posted; the file is kept aside as an unreadable
one is, and the run's own rows go out once. A batch of the run's own goes
as before, also when the file was left under a newer storage key than the
metadata holds (a metadata write that failed)."""
import collections
import json
import os
import shutil

import pytest

from fake_ingest import FakeIngest, batch_id
from online_run import fake, home  # noqa: F401 (fixtures)
from test_sync_handover import KEY, RUN_ID, finish, killed, reporter_with_rows, scalar_steps, sync

INFLIGHT = ".velmora-inflight-batches.json"
LATER = range(100, 120)


def another_run(body):
    body["run_id"] = "beef0002"


def rows_of_another_key(body):
    rows = body["datapoints_tsv"].replace(KEY + "\t", "sk-beef0002\t")
    body["datapoints_tsv"] = rows
    body["datapoints_batch_id"] = batch_id(KEY, "datapoints_raw", rows)


def older_key_in_the_metadata(run_dir):
    path = os.path.join(run_dir, "files", "velmora-metadata.json")
    with open(path) as f:
        metadata = json.load(f)
    metadata["storage_key"] = "sk-older"
    with open(path, "w") as f:
        json.dump(metadata, f)


def run_with_a_batch_out(home, fake, tmp_path, change_body=None, change_run=None):
    """A killed reporter's run whose rows 0..99 are all in the log, none
    sent, with a batch of steps 0..19 left out in the in-flight file (its
    body as a sync of a copy of the run cuts it), changed by `change_body`."""
    run = killed(reporter_with_rows(home, fake, range(100)))
    copy = str(tmp_path / "copy")
    shutil.copytree(run.run_dir, copy, ignore=shutil.ignore_patterns("reporter.sock"))
    with FakeIngest() as other:
        sync(home, other, copy, env={"VELMORA_REPORTER_MAX_BATCH_ROWS": "20"})
        [body] = [r.json for r in other.requests_to("/ingest/batch")
                  if r.json["datapoints_tsv"].startswith(KEY + "\tloss\t0\t")]
    if change_body:
        change_body(body)
    if change_run:
        change_run(run.run_dir)
    text = json.dumps({"run_id": RUN_ID, "batches": [{"storage_key": KEY, "scalar_chunks": 20,
                                                       "histogram_records": 0, "confirmed": False,
                                                       "body": body}]})
    with open(os.path.join(run.run_dir, INFLIGHT), "w") as f:
        f.write(text)
    return run, body, text


def then(home, fake, run, who):
    """The next process of the run; the rows it logs itself."""
    if who == "sync":
        r = sync(home, fake, run.run_dir)
        assert len(fake.stops) == 1
        return [], r.stdout + r.stderr
    sim = reporter_with_rows(home, fake, LATER)
    finish(sim)
    return list(LATER), sim.debug_log()


WHO = ["sync", "a resumed reporter"]


@pytest.mark.parametrize("who", WHO)
@pytest.mark.parametrize("change", [another_run, rows_of_another_key], ids=["another run", "another key's rows"])
def test_a_batch_that_is_not_the_runs_is_never_posted(home, fake, tmp_path, change, who):
    run, body, text = run_with_a_batch_out(home, fake, tmp_path, change_body=change)
    more, said = then(home, fake, run, who)
    assert body not in [r.json for r in fake.requests_to("/ingest/batch")]
    assert all(r.json["run_id"] == RUN_ID for r in fake.requests_to("/ingest/batch"))
    [aside] = [n for n in os.listdir(run.run_dir) if n.startswith(INFLIGHT + ".unreadable-")]
    with open(os.path.join(run.run_dir, aside)) as f:
        assert f.read() == text
    assert "%s was kept aside because it is not this run's" % os.path.join(run.run_dir, aside) in said
    assert all(row[0] == KEY for row in fake.datapoints)
    assert scalar_steps(fake) == collections.Counter([*range(100), *more])


# Guards: posted first, as they were.
@pytest.mark.parametrize("who", WHO)
@pytest.mark.parametrize("change_run", [None, older_key_in_the_metadata],
                         ids=["a batch of scalar rows", "a newer key than the metadata's"])
def test_a_batch_of_the_runs_own_is_posted_as_it_was(home, fake, tmp_path, change_run, who):
    run, body, _ = run_with_a_batch_out(home, fake, tmp_path, change_run=change_run)
    more, _ = then(home, fake, run, who)
    assert fake.requests_to("/ingest/batch")[0].json == body
    assert not [n for n in os.listdir(run.run_dir) if n.startswith(INFLIGHT + ".unreadable-")]
    assert scalar_steps(fake) == collections.Counter([*range(100), *more])
    assert len(fake.applied_batch_ids) == len(set(fake.applied_batch_ids))
