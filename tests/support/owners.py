"""Two local users of one team, for what another user who can write in a
folder velmora works in could plant there: velmora runs as USER, the plants
are made as PLANTER, both of the group TEAM and no other. Their uids need no
account: `setpriv` takes them as numbers. Needs root (skipped without)."""
import grp
import os
import pwd
import shutil
import subprocess
import tempfile

import pytest

import velmora_proc as vp
from waiting import scaled

USER = 4101
PLANTER = 4102
TEAM = 4100

# The team folders the table runs in: writable by everyone without and with
# the sticky bit, and by the group with its owner's group kept on new names.
MODES = [0o777, 0o1777, 0o2775]


def refused_line(path, uid=PLANTER):
    """What velmora says of a name another user put where it looks."""
    return "%s: owned by another user (uid %d)" % (path, uid)


def as_uid(uid, *cmd, check=True):
    """Runs `cmd` as `uid` of the group TEAM alone."""
    return subprocess.run(["setpriv", "--reuid=%d" % uid, "--regid=%d" % TEAM, "--clear-groups", *cmd],
                          check=check, capture_output=True)


def planted(staged, at):
    """`staged` (a file or folder made by the test) copied to `at` by
    PLANTER, so that PLANTER owns every part of it."""
    as_uid(PLANTER, "cp", "-r", staged, at)
    assert os.lstat(at).st_uid == PLANTER
    return at


def own(path, uid=USER):
    """`path` and everything below it given to `uid`."""
    for d, dirs, files in os.walk(path):
        for entry in [d] + [os.path.join(d, e) for e in dirs + files]:
            os.lchown(entry, uid, TEAM)


def run_as_user(args, home, env=None, cwd=None, timeout=60):
    """velmora run as USER, with a clean environment."""
    p = subprocess.run(["setpriv", "--reuid=%d" % USER, "--regid=%d" % TEAM, "--clear-groups",
                        vp.VELMORA_BIN, *args], env=vp.clean_env(home, env), stdin=subprocess.DEVNULL,
                       capture_output=True, cwd=cwd or home, timeout=scaled(timeout))
    return vp.Completed(p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace"))


class Team:
    """A team folder `shared` of mode `mode` (owned by root, group TEAM)
    that both users reach, USER's home beside it, and `staging` for what the
    test builds before a user copies it into place."""

    def __init__(self, mode):
        self.base = tempfile.mkdtemp(prefix="velmora-team-", dir="/tmp")
        os.chmod(self.base, 0o755)
        self.shared = os.path.join(self.base, "shared")
        os.mkdir(self.shared)
        os.chown(self.shared, 0, TEAM)
        os.chmod(self.shared, mode)
        self.home = os.path.join(self.base, "home")
        os.mkdir(self.home, 0o700)
        os.chown(self.home, USER, TEAM)
        self.staging = os.path.join(self.base, "staging")
        os.mkdir(self.staging, 0o755)

    def cleanup(self):
        shutil.rmtree(self.base)


def team_of(mode):
    """A team folder of `mode` for a fixture to yield from (`yield from
    team_of(0o777)`), removed after; skipped where velmora cannot run as
    another uid."""
    if os.geteuid() != 0:
        pytest.skip("running as another uid needs root")
    if not shutil.which("setpriv"):
        pytest.skip("setpriv is not installed")
    t = Team(mode)
    if as_uid(USER, "test", "-x", vp.VELMORA_BIN, check=False).returncode != 0:
        t.cleanup()
        pytest.skip("the built binary is out of another uid's reach")
    try:
        yield t
    finally:
        t.cleanup()


@pytest.fixture(params=MODES, ids=lambda m: "%o" % m)
def team(request):
    yield from team_of(request.param)


class Accounts:
    """Local accounts of the user and group databases, made for one test
    with `groupadd`/`useradd` under names no other test picks, and removed
    after: for rules that read those databases (a user's private group).
    Tests beside this one may run at the same time, so every name carries
    a random tag."""

    def __init__(self):
        self.tag = "vm%s" % os.urandom(4).hex()
        self.users = []
        self.groups = []

    def group(self, suffix):
        name = self.tag + suffix
        subprocess.run(["groupadd", name], check=True, capture_output=True)
        self.groups.append(name)
        return grp.getgrnam(name)

    def user(self, suffix, primary=None):
        """A login of its own group of the same name (the convention of
        user private groups), or of the group `primary`."""
        name = self.tag + suffix
        group = ["-N", "-g", primary] if primary else ["-U"]
        subprocess.run(["useradd", "-M", "-s", "/usr/sbin/nologin", *group, name], check=True, capture_output=True)
        self.users.append(name)
        if not primary:
            self.groups.append(name)
        return pwd.getpwnam(name)

    def add_member(self, group, user):
        subprocess.run(["gpasswd", "-a", user, group], check=True, capture_output=True)

    def remove(self):
        for name in reversed(self.users):
            subprocess.run(["userdel", name], capture_output=True)
        for name in reversed(self.groups):
            subprocess.run(["groupdel", name], capture_output=True)


def accounts():
    """Accounts for a fixture to yield from, removed after; skipped where
    they cannot be made."""
    if os.geteuid() != 0:
        pytest.skip("making accounts needs root")
    for tool in ("groupadd", "useradd", "gpasswd", "userdel", "groupdel", "setpriv"):
        if not shutil.which(tool):
            pytest.skip("%s is not installed" % tool)
    made = Accounts()
    try:
        yield made
    finally:
        made.remove()
