"""A file of a run that velmora reads as its own record and acts on is taken
only as a file of one name: in a run folder another user may write in, that
user can give any file of the user's that they may write (a 0666 note) a
second name there. `sync` refuses such a run before it sends, empties, keeps
aside or sets back anything, naming the file and what to do; a `logs/` file
of two names is left as it is with a warning and the run synced. A move
aside that velmora itself left half done (both names) is finished by the
next sync. The plants are made as another uid (skipped without root)."""
import json
import os
import stat

import pytest

from fake_ingest import FakeIngest
from owners import PLANTER, TEAM, USER, as_uid, own, run_as_user, team_of
from run_dir_fixtures import CRASHED_PID, SDK_STOP, RunDir, frame, histogram, init, m

RUN_ID = "abcd1234"
KEY = "sk-abcd1234"
LOG = "run-%s.velmora" % RUN_ID
PLANTED_ROWS = [init(["loss"], name="planted"), m(1, 1.0, [666.0])]
RUN_ROWS = [init(["loss"]), m(1, 1.0, [0.5]), m(2, 2.0, [0.25]), m(3, 3.0, [0.125])]
HINT = "copy the run folder with `cp -a`, or remove its other name"


def replay_text(steps):
    tsv = "".join("%s\tw\t%d\t%.3f\t[0.0,0.5,1.0]\t[3,4]\n" % (KEY, s, float(s)) for s in steps)
    return json.dumps({"run_id": RUN_ID, "histograms_tsv": tsv, "snapshot": {}, "generation": 1})


# What the other user writes into the user's note before linking it in, as
# the run file it stands for would hold it.
PLANTED = {
    LOG: b"".join(frame(r) for r in PLANTED_ROWS),
    ".velmora-inflight-batches.json": json.dumps({"run_id": "beef0002", "batches": []}).encode(),
    ".velmora-pending-histograms-prepared.json": replay_text([7, 8]).encode(),
    ".velmora-pending-histograms-committed.json": replay_text([7, 8]).encode(),
    ".velmora-pending-finish.json": json.dumps({"stop": {"kind": "exit", "at": 1, "payload": {"code": 9}}}).encode(),
    ".velmora-pending-snapshot.json": json.dumps({"summary": {"planted": 1}}).encode(),
    "files/velmora-metadata.json": json.dumps({"run_id": RUN_ID, "reporter_pid": CRASHED_PID}).encode(),
    "logs/debug.log": b"the user's own notes\n",
}


@pytest.fixture
def team():
    yield from team_of(0o777)


def user_run(team):
    """A run of USER's that a reporter left in the team folder, every folder
    of it open to everyone (as an older release left them): its log holds
    three rows and the SDK's stop is pending."""
    rd = RunDir(team.shared, name="run", run_id=RUN_ID)
    rd.metadata(reporter_pid=CRASHED_PID)
    rd.log(RUN_ROWS)
    rd.pending_finish(SDK_STOP)
    os.makedirs(rd.file("logs"))
    own(rd.path)
    for folder in (rd.path, rd.file("files"), rd.file("logs")):
        os.chmod(folder, 0o777)
    return rd


def users_note(team, content):
    """A file of USER's that everyone may write, beside the run (where the
    other user reaches it)."""
    notes = os.path.join(team.base, "notes")
    os.mkdir(notes, 0o755)
    os.chown(notes, USER, TEAM)
    note = os.path.join(notes, "notes.json")
    with open(note, "wb") as f:
        f.write(content)
    os.chown(note, USER, TEAM)
    os.chmod(note, 0o666)
    return note


def second_name(note, at):
    """The other user links the user's note in at `at`, in place of what
    stood there."""
    as_uid(PLANTER, "rm", "-f", at)
    as_uid(PLANTER, "ln", note, at)
    assert os.stat(at).st_nlink == 2


def sync_as_user(team, rd, fake):
    return run_as_user(["sync", rd.path], team.home, {"VELMORA_API_KEY": "k", "VELMORA_HOST": fake.url})


def steps(fake):
    return sorted(int(row[2]) for row in fake.datapoints)


def read(path):
    with open(path, "rb") as f:
        return f.read()


@pytest.mark.parametrize("name", list(PLANTED))
def test_a_run_file_of_two_names_is_refused_before_anything_is_done(team, name):
    rd = user_run(team)
    note = users_note(team, PLANTED[name])
    at = rd.file(name)
    second_name(note, at)
    log_before = read(rd.wal)
    with FakeIngest() as fake:
        r = sync_as_user(team, rd, fake)
        output = r.stdout + r.stderr
        requests = [q.path for q in fake.requests]
        sent = steps(fake)
    # The other name is the user's note as it was, its mode included.
    assert read(note) == PLANTED[name]
    assert stat.S_IMODE(os.stat(note).st_mode) == 0o666
    assert os.stat(note).st_nlink == 2
    refusal = "%s: it has 2 links; %s" % (at, HINT)
    if name == "logs/debug.log":
        assert sent == [1, 2, 3], sent
        assert r.status == 0, output
        assert "Synced run %s" % RUN_ID in output, output
    else:
        assert requests == [], requests
        assert read(rd.wal) == log_before
        assert r.status == 1, output
    assert refusal in output, output


# velmora's own move of a file aside, when its rename falls back to a link
# and an unlink, stopped between the two: the next sync finishes it, and
# what was being moved aside is never sent.
ASIDE = [LOG, ".velmora-inflight-batches.json"]


@pytest.mark.parametrize("name", ASIDE)
def test_a_move_aside_left_half_done_is_finished_by_the_next_sync(team, name):
    rd = user_run(team)
    at = rd.file(name)
    aside = at + ".unreadable-1700000000000"
    if name != LOG:
        with open(at, "w") as f:
            f.write("{not json")
        os.chown(at, USER, TEAM)
    os.link(at, aside)
    kept = read(aside)
    with FakeIngest() as fake:
        r = sync_as_user(team, rd, fake)
        output = r.stdout + r.stderr
        assert r.status == 0, output
        assert steps(fake) == ([] if name == LOG else [1, 2, 3]), fake.datapoints
        assert len(fake.stops) == 1, fake.stops
    assert not os.path.lexists(at) or os.stat(at).st_ino != os.stat(aside).st_ino
    assert read(aside) == kept and os.stat(aside).st_nlink == 1
    if name == LOG:
        assert "Synced run %s except the 1 file(s) kept aside" % RUN_ID in output, output
        assert "%s was kept aside because it could not be read" % aside in output, output


@pytest.mark.parametrize("name", [".velmora-pending-histograms-committed.json", ".velmora-pending-finish.json",
                                  "files/velmora-metadata.json"])
def test_a_reporter_does_not_start_on_a_run_file_of_two_names(team, name):
    rd = user_run(team)
    note = users_note(team, PLANTED[name])
    at = rd.file(name)
    second_name(note, at)
    log_before = read(rd.wal)
    r = run_as_user(["reporter", "--run-dir", rd.path, "--run-id", RUN_ID], team.home,
                    {"VELMORA_MODE": "offline", "VELMORA_API_KEY": "k"})
    output = r.stdout + r.stderr
    assert read(note) == PLANTED[name]
    assert stat.S_IMODE(os.stat(note).st_mode) == 0o666
    assert read(rd.wal) == log_before
    assert r.status == 1, output
    assert "%s: it has 2 links; %s" % (at, HINT) in output, output
