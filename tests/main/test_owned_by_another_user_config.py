"""The config folder and its `config.toml` are the user's own or root's: with
HOME in a team folder, another user's folder, file or link there is refused
with one line, nothing is read from it or written into it, and the command
stops. The user's own link (as dotfile managers make), the user's own file
that others may write (used with a warning) and a file named by
VELMORA_CONFIG (taken whoever owns it) work as before. velmora runs as one
unprivileged uid, the plants are made as another."""
import os

import pytest

from fake_ingest import FakeIngest
from owners import PLANTER, TEAM, USER, as_uid, refused_line, run_as_user, team_of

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
