"""What another user of a team folder puts at the name given to `-o` or
`--output`: a link, FIFO, socket or device counts only when the user or
root owns it, whatever folder holds it, and another user's is refused with
one line before any request; the user's own link and FIFO, and a
colleague's folder named by `--output`, are used as before. velmora runs as
one unprivileged uid, the plants are made as another, in team folders of
each kind."""
import os
import stat
import subprocess
import sys
import threading

import pytest

import velmora_proc as vp
from fake_wandb import FakeWandb
from owners import PLANTER, USER, as_uid, refused_line, run_as_user, team, team_of  # noqa: F401
from waiting import scaled

sys.path.insert(0, os.path.join(vp.SOURCE_DIR, "tests", "cli"))
from read_api_env import fake, module_fake, service_env  # noqa: E402,F401 (fixtures)

BOUND = 60  # seconds, scaled
PAYLOAD = b"PAR1" + bytes(range(256)) * 16 + b"PAR1"
PRIVATE = b"the user's private notes\n"
WANDB_KEY = "wk"


class Fifo:
    """A FIFO at `path` (made by `uid`) and a reader on it, as whoever waits
    for what is written there would be; `data()` ends the reader and gives
    what it read."""

    def __init__(self, path, uid):
        as_uid(uid, "mkfifo", "-m", "666", path)
        self.path = path
        self.got = []
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        with open(self.path, "rb") as f:
            self.got.append(f.read())

    def data(self):
        # A writer that comes and goes lets a reader still waiting end.
        try:
            os.close(os.open(self.path, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:
            pass
        self.thread.join(scaled(30))
        assert not self.thread.is_alive(), "the FIFO's reader never ended"
        return b"".join(self.got)


def plant(team, kind, where):
    """Puts `kind` at `where` and says what must come of it: (what to check
    afterwards, whether it is refused)."""
    notes = os.path.join(team.home, "notes.txt")
    mine = os.path.join(team.home, "mine")
    if kind in ("their link", "their link in their folder", "my link"):
        as_uid(USER, "sh", "-c", "printf %s \"$1\" > \"$0\" && chmod 600 \"$0\" && mkdir -m 700 \"$2\"", notes,
               PRIVATE.decode(), mine)
        owner = USER if kind == "my link" else PLANTER
        return as_uid(owner, "ln", "-s", notes if where.endswith("out") else mine, where)
    if kind == "their fifo":
        return Fifo(where, PLANTER)
    if kind == "my fifo":
        return Fifo(where, USER)
    if kind == "their folder":
        as_uid(PLANTER, "mkdir", where)
        as_uid(PLANTER, "chmod", "%o" % (os.stat(team.shared).st_mode & 0o7777), where)
        return None
    raise AssertionError(kind)


def run_command(command, target, team, fake, wandb):
    if command == "export wandb":
        args = ["export", "wandb", "--entity", "E", "--project", "P", "--base-url", wandb.url, "--api-key",
                WANDB_KEY, "--execute", "--output", target]
        return run_as_user(args, team.home, timeout=BOUND)
    args = {"export velmora": ["export", "velmora", "r1", "-o", target],
            "get metrics": ["get", "metrics", "--runs", "r1", "--format", "parquet", "-o", target]}[command]
    return run_as_user(args, team.home, env=service_env(fake), timeout=BOUND)


# The command, what stands at the name, and whether it is refused. "their
# link in their folder": the path's folder is another user's, swapped in on
# the way (a folder on the way is the person's and is not judged; the link
# in it is). Every row runs where everyone may write; the refusals also
# where the folder is sticky and where its group may write.
ROWS = [
    ("export velmora", "their link", True),
    ("get metrics", "their fifo", True),
    ("export wandb", "their link", True),
    ("get metrics", "their link in their folder", True),
    ("export velmora", "my link", False),
    ("get metrics", "my fifo", False),
    ("export wandb", "my link", False),
    ("export wandb", "their folder", False),
]


@pytest.mark.parametrize("command,kind,refused", ROWS, ids=["%s, %s" % r[:2] for r in ROWS])
def test_an_output_name_counts_only_when_the_user_or_root_owns_what_leads_on(team, fake, command, kind, refused):
    if not refused and os.stat(team.shared).st_mode & 0o7777 != 0o777:
        pytest.skip("kept where everyone may write")
    wants_folder = command == "export wandb"
    folder = team.shared
    if kind == "their link in their folder":
        folder = os.path.join(team.shared, "theirs")
        as_uid(PLANTER, "mkdir", "-m", "777", folder)
    target = os.path.join(folder, "export" if wants_folder else "out")
    planted = plant(team, kind, target)
    if wants_folder:
        with FakeWandb(key=WANDB_KEY) as wandb:
            wandb.add_runs("E", "P", 1)
            r = run_command(command, target, team, fake, wandb)
            requests = list(wandb.requests)
    else:
        fake.route("POST", "/v1/metrics/query", {"body": PAYLOAD})
        r = run_command(command, target, team, fake, None)
        requests = list(fake.requests)
    read = planted.data() if isinstance(planted, Fifo) else None
    notes = os.path.join(team.home, "notes.txt")
    mine = os.path.join(team.home, "mine")
    if refused:
        assert r.status != 0, r.stdout + r.stderr
        assert refused_line(target, PLANTER) in r.stderr, r.stderr
        assert requests == [], "a request went out"
        assert read in (None, b""), "the data went to the other user's FIFO"
        if os.path.exists(notes):
            assert open(notes, "rb").read() == PRIVATE
            assert os.listdir(mine) == []
        return
    assert r.status == 0, r.stdout + r.stderr
    if kind == "my link":
        assert os.path.islink(target)
        if wants_folder:
            assert os.listdir(os.path.join(mine, "P")) != []
        else:
            assert open(notes, "rb").read() == PAYLOAD
    elif kind == "my fifo":
        assert read == PAYLOAD
    else:
        assert os.listdir(os.path.join(target, "P")) != []


@pytest.fixture
def open_team():
    """A team folder everyone may write in without the sticky bit, where
    another user may rename the user's things."""
    yield from team_of(0o777)


def test_a_fifo_swapped_in_after_the_name_was_judged_never_holds_the_export(open_team, fake):
    team = open_team
    target = os.path.join(team.shared, "out")
    moved = os.path.join(team.shared, "moved")
    fifo = Fifo(target, USER)

    def swap_then_answer(request):
        # Once velmora has judged the name and asked for the data: the
        # user's FIFO moved aside (its reader still on it), and one of the
        # other user's, that nobody reads, put at the name.
        if fifo.path != moved:
            as_uid(PLANTER, "mv", target, moved)
            as_uid(PLANTER, "mkfifo", "-m", "666", target)
            fifo.path = moved
        return {"body": PAYLOAD}

    fake.route("POST", "/v1/metrics/query", handler=swap_then_answer)
    r = run_command("export velmora", target, team, fake, None)
    read = fifo.data()
    assert r.status == 0, r.stdout + r.stderr
    assert read == PAYLOAD
    assert stat.S_ISFIFO(os.lstat(target).st_mode) and os.lstat(target).st_uid == PLANTER
