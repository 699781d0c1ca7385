"""The config folder and its `config.toml` are the user's own or root's: with
HOME in a team folder, another user's folder, file or link there is refused
with one line, nothing is read from it or written into it, and the command
stops. The user's own link (as dotfile managers make), the user's own file
that others may write (used with a warning) and a file named by
VELMORA_CONFIG (taken whoever owns it) work as before. velmora runs as one
unprivileged uid, the plants are made as another.

A file the user's group may write is the user's own only where that group
is the user's private group; and `~/.netrc`, whose key `export wandb` sends,
counts only when the user or root owns it and no one else may write it.
These cases make real accounts, for the rule reads the user and group
databases."""
import grp
import os
import shutil
import subprocess
import tempfile

import pytest

import velmora_proc as vp
from fake_ingest import FakeIngest
from fake_wandb import FakeWandb
from owners import PLANTER, TEAM, USER, accounts, as_uid, refused_line, run_as_user, team_of
from waiting import scaled

BOUND = 60  # seconds, scaled
THEIRS = '[hosts."%s"]\napi_key = "attacker-key"\n'
MINE = '[hosts."%s"]\napi_key = "users-own-key"\n'


def write_as(uid, path, text):
    as_uid(uid, "sh", "-c", 'printf %s "$1" > "$0"', path, text)


def plant(team, kind, host):
    """HOME is the team folder itself; what `kind` puts in it, and the name
    refused (none when it is kept)."""
    home = team.shared
    config_folder = os.path.join(home, ".velmora")
    config = os.path.join(config_folder, "config.toml")
    elsewhere = os.path.join(team.base, "elsewhere")
    os.mkdir(elsewhere)
    os.chown(elsewhere, PLANTER, TEAM)
    os.chmod(elsewhere, 0o777)
    if kind == "their folder":
        as_uid(PLANTER, "mkdir", "-m", "777", config_folder)
        write_as(PLANTER, config, THEIRS % host)
        return config_folder
    if kind == "their link at the folder":
        write_as(PLANTER, os.path.join(elsewhere, "config.toml"), THEIRS % host)
        as_uid(PLANTER, "ln", "-s", elsewhere, config_folder)
        return config_folder
    # The user's own folder, as open as the team folder holds it.
    as_uid(USER, "mkdir", config_folder)
    as_uid(USER, "chmod", "%o" % (os.stat(home).st_mode & 0o7777), config_folder)
    if kind == "their file":
        write_as(PLANTER, config, THEIRS % host)
        return config
    if kind == "their link at the file":
        write_as(PLANTER, os.path.join(elsewhere, "config.toml"), THEIRS % host)
        as_uid(PLANTER, "ln", "-s", os.path.join(elsewhere, "config.toml"), config)
        return config
    if kind == "my link at the file":
        dotfiles = os.path.join(team.home, "dotfiles.toml")
        write_as(USER, dotfiles, MINE % host)
        as_uid(USER, "ln", "-s", dotfiles, config)
        return None
    if kind == "my file others may write":
        write_as(USER, config, MINE % host)
        as_uid(USER, "chmod", "666", config)
        return None
    raise AssertionError(kind)


def velmora(command, home, host):
    args = {"verify": ["verify"],
            "login": ["login", "--host", host, "--key", "new-key"],
            "logout": ["logout", "--host", host],
            "get runs": ["get", "runs"]}[command]
    env = {"VELMORA_HOST": host, "VELMORA_METADATA_URL": "http://%s" % host}
    return run_as_user(args, home, env=env, cwd=home, timeout=BOUND)


def key_texts(team):
    """Every key written anywhere the test made."""
    found = []
    for folder, _, names in os.walk(team.base):
        for name in names:
            path = os.path.join(folder, name)
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    found.append(f.read())
    return b"".join(found)


# What another user puts there, and the command that meets it: the folder,
# where `login` would save the user's key; the file, whose key the other
# commands would send the user's requests under.
REFUSED = [
    ("their folder", "login"),
    ("their link at the folder", "verify"),
    ("their file", "get runs"),
    ("their link at the file", "logout"),
]


@pytest.fixture
def home_team():
    """One team folder (everyone may write), the user's HOME: the folder's
    kind changes nothing here."""
    yield from team_of(0o777)


@pytest.mark.parametrize("kind,command", REFUSED, ids=["%s, %s" % r for r in REFUSED])
def test_another_users_config_folder_or_file_stops_the_command(home_team, kind, command):
    team = home_team
    with FakeIngest() as ingest:
        host = ingest.url.split("://", 1)[1]
        refused = plant(team, kind, host)
        before = key_texts(team)
        r = velmora(command, team.shared, host)
        sent = [q for q in ingest.requests if q.header("Authorization") == "Bearer attacker-key"]
    assert r.status != 0, r.stdout + r.stderr
    assert refused_line(refused, PLANTER) in r.stderr, r.stdout + r.stderr
    assert "warning" not in r.stderr, r.stderr
    assert sent == [], "a request went out under the other user's key"
    # Nothing written into what another user holds, the user's key least of all.
    assert key_texts(team) == before
    assert b"new-key" not in key_texts(team)


@pytest.mark.parametrize("kind", ["my link at the file", "my file others may write"])
def test_the_users_own_config_file_is_read_and_written_as_before(home_team, kind):
    team = home_team
    with FakeIngest() as ingest:
        host = ingest.url.split("://", 1)[1]
        plant(team, kind, host)
        config = os.path.join(team.shared, ".velmora", "config.toml")
        r = velmora("verify", team.shared, host)
        assert "[ok]  API key: user... (from config" in r.stdout, r.stdout + r.stderr
        warned = "velmora: warning: %s is writable by other users\n" % config
        assert (warned in r.stderr) == (kind == "my file others may write"), r.stderr
        r = velmora("login", team.shared, host)
        assert r.status == 0, r.stdout + r.stderr
    # Through the user's own link, the file it leads to takes the key.
    assert os.path.islink(config) == (kind == "my link at the file")
    with open(config) as f:
        assert 'api_key = "new-key"' in f.read()
    assert os.stat(config).st_uid == USER


def test_a_file_named_by_velmora_config_is_taken_whoever_owns_it(home_team):
    team = home_team
    with FakeIngest() as ingest:
        host = ingest.url.split("://", 1)[1]
        named = os.path.join(team.shared, "team.toml")
        write_as(PLANTER, named, THEIRS % host)
        r = run_as_user(["verify"], team.home, env={"VELMORA_HOST": host, "VELMORA_CONFIG": named}, timeout=BOUND)
    assert "[ok]  Config file: %s\n" % named in r.stdout, r.stdout + r.stderr
    assert "[ok]  API key: atta... (from config" in r.stdout, r.stdout


# -- a file the user's group may write ----------------------------------------

@pytest.fixture
def made():
    yield from accounts()


def user_and_group(made, case):
    """The login made for `case`, and the group of the file it owns."""
    if case == "their private group":
        u = made.user("u")
        return u, u.pw_gid
    if case == "their private group, root a member":
        u = made.user("u")
        made.add_member(u.pw_name, "root")
        return u, u.pw_gid
    if case == "a team group, their primary group":
        team = made.group("t")
        u = made.user("u", team.gr_name)
        made.user("m", team.gr_name)
        return u, team.gr_gid
    if case == "their name's group, another member":
        u = made.user("u")
        other = made.user("m")
        made.add_member(u.pw_name, other.pw_name)
        return u, u.pw_gid
    if case == "their name's group, another login's primary":
        u = made.user("u")
        made.user("m", u.pw_name)
        return u, u.pw_gid
    if case == "a system account's group":
        return made.user("u"), grp.getgrnam("daemon").gr_gid
    raise AssertionError(case)


# Whose a group-writable file is: the user's own only in a group of theirs
# alone; in any group another login may write through, another's.
GROUP_CASES = [
    ("their private group", True),
    ("their private group, root a member", True),
    ("a team group, their primary group", False),
    ("their name's group, another member", False),
    ("their name's group, another login's primary", False),
    ("a system account's group", False),
]


class Place:
    """A folder of its own below /tmp with the login's HOME in it."""

    def __init__(self, login, home_mode=0o700):
        self.base = tempfile.mkdtemp(prefix="velmora-groups-", dir="/tmp")
        os.chmod(self.base, 0o755)
        self.login = login
        self.home = self.folder("home", home_mode)
        self.project = self.folder("project", 0o755)

    def folder(self, name, mode):
        path = os.path.join(self.base, name)
        os.mkdir(path)
        os.chown(path, self.login.pw_uid, self.login.pw_gid)
        os.chmod(path, mode)
        return path

    def file(self, path, text, uid, gid, mode):
        with open(path, "w") as f:
            f.write(text)
        os.chown(path, uid, gid)
        os.chmod(path, mode)
        return path

    def run(self, args, env, cwd=None):
        login = self.login
        if as_login(login, "test", "-x", vp.VELMORA_BIN).returncode != 0:
            pytest.skip("the built binary is out of another uid's reach")
        p = subprocess.run(["setpriv", "--reuid=%d" % login.pw_uid, "--regid=%d" % login.pw_gid, "--clear-groups",
                            vp.VELMORA_BIN, *args], env=vp.clean_env(self.home, env), stdin=subprocess.DEVNULL,
                           capture_output=True, cwd=cwd or self.home, timeout=scaled(BOUND))
        return vp.Completed(p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace"))

    def cleanup(self):
        shutil.rmtree(self.base)


def as_login(login, *cmd):
    return subprocess.run(["setpriv", "--reuid=%d" % login.pw_uid, "--regid=%d" % login.pw_gid, "--clear-groups",
                           *cmd], capture_output=True)


@pytest.mark.parametrize("where", ["project", "user"])
@pytest.mark.parametrize("case,own", GROUP_CASES, ids=[c[0] for c in GROUP_CASES])
def test_a_group_writable_config_file_is_the_users_own_only_in_their_private_group(made, case, own, where):
    login, gid = user_and_group(made, case)
    place = Place(login)
    try:
        with FakeIngest() as ingest:
            host = ingest.url.split("://", 1)[1]
            if where == "project":
                config = os.path.join(place.project, "velmora.toml")
            else:
                config = os.path.join(place.folder(os.path.join("home", ".velmora"), 0o700), "config.toml")
            place.file(config, MINE % host, login.pw_uid, gid, 0o664)
            r = place.run(["verify"], {"VELMORA_HOST": host, "VELMORA_METADATA_URL": "http://%s" % host},
                          cwd=place.project)
    finally:
        place.cleanup()
    used = "[ok]  API key: user... (from config" in r.stdout
    if own:
        assert used, r.stdout + r.stderr
        assert "warning" not in r.stderr, r.stderr
    elif where == "project":
        # Ignored, as another user's project file is.
        assert "velmora: warning: ignoring %s (writable by other users)\n" % config in r.stderr, r.stderr
        assert not used, r.stdout
    else:
        # The user's own settings, used with the warning.
        assert "velmora: warning: %s is writable by other users\n" % config in r.stderr, r.stderr
        assert used, r.stdout + r.stderr


# -- ~/.netrc ------------------------------------------------------------------

NETRC_KEY = "netrc-key"
NO_KEY = 'Error: "No W&B API key found. Provide --api-key, set WANDB_API_KEY, or configure ~/.netrc"\n'

# Who owns the `.netrc` in a HOME others may write in, its group and mode,
# and why it is ignored (none: its key is used).
NETRC_CASES = [
    ("the user's", "user", "private", 0o600, None),
    ("the user's, their private group may write", "user", "private", 0o660, None),
    ("root's", "root", "root", 0o644, None),
    ("another user's", "other", "other", 0o644, "owned by another user"),
    ("another user's link to the user's", "link", "private", 0o600, "owned by another user"),
    ("the user's, a team group may write", "user", "team", 0o660, "writable by other users"),
    ("the user's, everyone may write", "user", "private", 0o606, "writable by other users"),
]


@pytest.mark.parametrize("case,owner,group,mode,ignored", NETRC_CASES, ids=[c[0] for c in NETRC_CASES])
def test_a_netrc_another_user_may_have_written_is_ignored(made, case, owner, group, mode, ignored):
    team = made.group("t")
    login = made.user("u")
    other = made.user("m", team.gr_name)
    place = Place(login, home_mode=0o1777)
    try:
        netrc = os.path.join(place.home, ".netrc")
        text = "machine 127.0.0.1 login someone password %s\n" % NETRC_KEY
        gid = {"private": login.pw_gid, "team": team.gr_gid, "root": 0, "other": other.pw_gid}[group]
        if owner == "link":
            mine = place.file(os.path.join(place.base, "mine.netrc"), text, login.pw_uid, gid, mode)
            subprocess.run(["setpriv", "--reuid=%d" % other.pw_uid, "--regid=%d" % other.pw_gid, "--clear-groups",
                            "ln", "-s", mine, netrc], check=True)
        else:
            uid = {"user": login.pw_uid, "root": 0, "other": other.pw_uid}[owner]
            place.file(netrc, text, uid, gid, mode)
        with FakeWandb(key=NETRC_KEY) as fake:
            fake.add_runs("E", "P", 1)
            r = place.run(["export", "wandb", "--entity", "E", "--project", "P", "--base-url", fake.url],
                          {"WANDB_API_KEY": None})
    finally:
        place.cleanup()
    if ignored is None:
        assert r.status == 0, r.stdout + r.stderr
        assert "Found 1 total runs in E/P" in r.stdout, r.stdout
        assert "warning" not in r.stderr, r.stderr
    else:
        assert r.status == 1, r.stdout + r.stderr
        assert r.stderr == "velmora: warning: ignoring %s (%s)\n%s" % (netrc, ignored, NO_KEY), r.stderr
