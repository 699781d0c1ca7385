"""A settings file whose key requests go under (a project `velmora.toml`,
`~/.netrc`) counts as the user's own only where what makes it writable can
be read whole: an ACL entry that lets another user write, group names read
inside a user namespace with a map of its own, or a second group entry on
the user's private group's gid each make it "writable by other users", and
it is ignored. The project file is found through the held folders from the
working folder up: another user's link at `velmora.toml` in a folder
everyone may write in is ignored whatever it leads to, and the search goes
on to the user's own file above. These cases make real accounts, for the
rule reads the user and group databases."""
import os
import shutil
import subprocess
import tempfile

import pytest

import velmora_proc as vp
from fake_ingest import FakeIngest
from fake_wandb import FakeWandb
from owners import PLANTER, TEAM, USER, accounts, as_uid, team_of
from waiting import scaled

BOUND = 60  # seconds, scaled
MINE = '[hosts."%s"]\napi_key = "users-own-key"\n'
LINKED = '[hosts."%s"]\napi_key = "linked-file-key"\n'
NETRC_KEY = "netrc-key"
NO_KEY = 'Error: "No W&B API key found. Provide --api-key, set WANDB_API_KEY, or configure ~/.netrc"\n'


def run(uid, gid, args, home, env, cwd, namespace=None):
    """velmora as `uid` of the group `gid` alone, inside a user namespace of
    its own when asked: `unshare -r` ("-r") or `unshare -U` ("-U")."""
    wrap = ["unshare", namespace] if namespace else []
    p = subprocess.run(["setpriv", "--reuid=%d" % uid, "--regid=%d" % gid, "--clear-groups", *wrap, vp.VELMORA_BIN,
                        *args], env=vp.clean_env(home, env), stdin=subprocess.DEVNULL, capture_output=True,
                       cwd=cwd, timeout=scaled(BOUND))
    return vp.Completed(p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace"))


def put(path, text, uid, gid, mode):
    with open(path, "w") as f:
        f.write(text)
    os.chown(path, uid, gid)
    os.chmod(path, mode)
    return path


@pytest.fixture
def made():
    yield from accounts()


@pytest.fixture
def place():
    """A folder the login velmora runs as can reach."""
    base = tempfile.mkdtemp(prefix="velmora-settings-", dir="/tmp")
    os.chmod(base, 0o755)
    try:
        yield base
    finally:
        shutil.rmtree(base)


def login_and_group(made, case):
    """The login velmora runs as, the group of its file, another login who
    must not write that file, and whether a namespace wraps the run."""
    if case in ("an ACL entry lets another user write", "an ACL entry lets another user read"):
        u, m = made.user("u"), made.user("m")
        return u, u.pw_gid, m, None
    if case == "a team's primary group inside a user namespace":
        team = made.group("t")
        u, m = made.user("u", team.gr_name), made.user("m", team.gr_name)
        return u, team.gr_gid, m, "-r"
    if case == "a second group entry on the private group's gid":
        u, m = made.user("u"), made.user("m")
        twin = made.tag + "twin"
        subprocess.run(["groupadd", "-o", "-g", str(u.pw_gid), twin], check=True, capture_output=True)
        made.groups.append(twin)
        made.add_member(twin, m.pw_name)
        return u, u.pw_gid, m, None
    raise AssertionError(case)


# A settings file of the user's that a group or ACL may let write, and
# whether it is ignored.
SETTINGS_CASES = [
    ("an ACL entry lets another user write", "u:%d:rw", True),
    ("an ACL entry lets another user read", "u:%d:r", False),
    ("a team's primary group inside a user namespace", None, True),
    ("a second group entry on the private group's gid", None, True),
]


@pytest.mark.parametrize("where", ["project", "netrc"])
@pytest.mark.parametrize("case,acl,ignored", SETTINGS_CASES, ids=[c[0] for c in SETTINGS_CASES])
def test_a_settings_file_others_may_write_is_ignored(made, place, case, acl, ignored, where):
    if shutil.which("setfacl") is None:
        pytest.skip("setfacl is not installed")
    login, gid, other, namespace = login_and_group(made, case)
    home = os.path.join(place, "home")
    project = os.path.join(place, "project")
    for folder in (home, project):
        os.mkdir(folder)
        os.chown(folder, login.pw_uid, gid)
    if namespace:
        probe = run(login.pw_uid, gid, ["--version"], home, {}, home, namespace)
        if probe.status != 0:
            pytest.skip("unprivileged user namespaces are not available here")
    with FakeIngest() as ingest, FakeWandb(key=NETRC_KEY) as wandb:
        host = ingest.url.split("://", 1)[1]
        if where == "project":
            path = put(os.path.join(project, "velmora.toml"), MINE % host, login.pw_uid, gid, 0o664)
        else:
            path = put(os.path.join(home, ".netrc"), "machine 127.0.0.1 login someone password %s\n" % NETRC_KEY,
                       login.pw_uid, gid, 0o660)
        if acl:
            subprocess.run(["setfacl", "-m", acl % other.pw_uid, path], check=True)
            # The group's bits are the ACL's mask now: they show write.
            assert os.stat(path).st_mode & 0o020
        if where == "project":
            r = run(login.pw_uid, gid, ["verify"], home,
                    {"VELMORA_HOST": host, "VELMORA_METADATA_URL": "http://%s" % host}, project, namespace)
            used = "[ok]  API key: user... (from config" in r.stdout
        else:
            wandb.add_runs("E", "P", 1)
            r = run(login.pw_uid, gid, ["export", "wandb", "--entity", "E", "--project", "P", "--base-url",
                                        wandb.url], home, {"WANDB_API_KEY": None}, home, namespace)
            used = "Found 1 total runs in E/P" in r.stdout
    warned = "velmora: warning: ignoring %s (writable by other users)\n" % path
    if ignored:
        assert warned in r.stderr, r.stdout + r.stderr
        assert not used, r.stdout
        if where == "netrc":
            assert r.stderr == warned + NO_KEY, r.stderr
    else:
        assert used, r.stdout + r.stderr
        assert "warning" not in r.stderr, r.stderr


# -- what stands at velmora.toml in a folder everyone may write in -------------

@pytest.fixture
def team():
    yield from team_of(0o777)


def plant_at_project_file(team, kind):
    """What `kind` puts at `velmora.toml` in the shared folder, where the
    user's own linked file holds another key than theirs above."""
    at = os.path.join(team.shared, "velmora.toml")
    linked = os.path.join(team.home, "other-project.toml")
    folder = os.path.join(team.home, "a-folder")
    fifo = os.path.join(team.home, "fifo")
    as_uid(USER, "sh", "-c", 'printf %s "$1" > "$0" && mkdir "$2" && mkfifo "$3"', linked, LINKED % team.host,
           folder, fifo)
    target = {"their link to the user's file": linked, "their link to the user's folder": folder,
              "their link to the user's FIFO": fifo, "their link to standard input": "/proc/self/fd/0",
              "the user's own link": linked}[kind]
    as_uid(USER if kind == "the user's own link" else PLANTER, "ln", "-s", target, at)
    return at


PLANTED = [
    ("their link to the user's file", True),
    ("their link to the user's folder", True),
    ("their link to the user's FIFO", True),
    ("their link to standard input", True),
    ("the user's own link", False),
]


@pytest.mark.parametrize("kind,ignored", PLANTED, ids=[p[0] for p in PLANTED])
def test_another_users_name_at_the_project_file_is_ignored_and_the_search_goes_on(team, kind, ignored):
    with FakeIngest() as ingest:
        team.host = ingest.url.split("://", 1)[1]
        # The user's own project file, a folder up from the shared one.
        above = put(os.path.join(team.base, "velmora.toml"), MINE % team.host, USER, os.getgid(), 0o644)
        at = plant_at_project_file(team, kind)
        r = run(USER, TEAM, ["verify"], team.home,
                {"VELMORA_HOST": team.host, "VELMORA_METADATA_URL": "http://%s" % team.host}, team.shared)
    if ignored:
        assert "velmora: warning: ignoring %s (owned by another user)\n" % at in r.stderr, r.stdout + r.stderr
        assert "[ok]  Config file: %s\n" % above in r.stdout, r.stdout + r.stderr
        assert "[ok]  API key: user... (from config" in r.stdout, r.stdout
    else:
        assert "[ok]  Config file: %s\n" % at in r.stdout, r.stdout + r.stderr
        assert "[ok]  API key: linke... (from config" in r.stdout, r.stdout
        assert "warning" not in r.stderr, r.stderr


@pytest.fixture
def sticky_team():
    yield from team_of(0o1777)


@pytest.mark.parametrize("namespace", ["-r", "-U"], ids=["unshare -r", "unshare -U"])
def test_another_users_project_file_is_ignored_inside_a_namespace(sticky_team, namespace):
    """Inside a user namespace another user's file shows as the overflow
    uid. Where the namespace does not map the user (`unshare -U`), the
    user's own uid is that uid too: the file is another user's still."""
    team = sticky_team
    if run(USER, TEAM, ["--version"], team.home, {}, team.home, namespace).status != 0:
        pytest.skip("unprivileged user namespaces are not available here")
    with FakeIngest() as ingest:
        host = ingest.url.split("://", 1)[1]
        at = put(os.path.join(team.shared, "velmora.toml"), LINKED % host, PLANTER, TEAM, 0o644)
        r = run(USER, TEAM, ["verify"], team.home, {"VELMORA_HOST": host, "VELMORA_METADATA_URL": "http://%s" % host},
                team.shared, namespace)
    assert "velmora: warning: ignoring %s (owned by another user)\n" % at in r.stderr, r.stdout + r.stderr
    assert "Config file: %s" % at not in r.stdout, r.stdout
    assert "linke..." not in r.stdout, r.stdout
