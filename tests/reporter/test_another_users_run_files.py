"""What another user of a team folder puts at a name the reporter writes in
its run folder is never taken for the user's own: the reporter runs as one
unprivileged uid (the SDK too, as the reporter talks only to its own user),
the plants are made as another, in team folders of each kind. Another
user's thing at `reporter.sock` is left where it is and the socket bound in
a folder of its own; at a name of the run's files the reporter reads or
writes (its log and state files), the start fails naming it; at a name the
SDK's files are written at, that one file is left alone with the line in
debug.log and the run goes on."""
import json
import os
import sys

import pytest

import velmora_proc as vp
from owners import PLANTER, TEAM, USER, as_uid, refused_line, team  # noqa: F401
from sdk_sim import SdkSim, read_wal

BOUND = 60  # seconds, scaled by the helpers that wait
RUN_ID = "abcd1234"
WAL = "run-%s.velmora" % RUN_ID
PLANTED = b"PLANTER'S OWN BYTES\n"


def protected_regular():
    try:
        with open("/proc/sys/fs/protected_regular") as f:
            return int(f.read().strip()) != 0
    except OSError:
        return False


def refused(output, path, line):
    """The refusal line for `path`, or where the kernel's own rule for
    shared folders is on, the kernel's refusal in its place."""
    if line in output:
        return True
    return protected_regular() and ("%s: Permission denied" % path in output or "Permission denied" in output)


# -- the run, its SDK and its plants ------------------------------------------

def user_folder(path, mode):
    """A folder of USER's, as open to the team as the team folder is."""
    as_uid(USER, "mkdir", "-p", path)
    as_uid(USER, "chmod", "%o" % mode, path)


def plant_file(at):
    as_uid(PLANTER, "sh", "-c", 'printf "%s" "$1" > "$2" && chmod 666 "$2"', "-",
           PLANTED.decode(), at)


def plant_socket(at):
    as_uid(PLANTER, sys.executable, "-c",
           "import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])", at)


def plant_link(at):
    as_uid(PLANTER, "ln", "-s", "/nonexistent-target", at)


def own_socket(at):
    """A socket the user's earlier reporter left behind."""
    as_uid(USER, sys.executable, "-c",
           "import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])", at)


def own_empty_file(at):
    as_uid(USER, "touch", at)


def root_hard_link(team, at):
    """A second name for a private file of the user's, as another user
    makes one where the kernel does not stop it (fs.protected_hardlinks)."""
    private = os.path.join(team.base, "private")
    os.mkdir(private, 0o755)
    victim = os.path.join(private, "notes")
    with open(victim, "wb") as f:
        f.write(PLANTED)
    os.chown(victim, USER, TEAM)
    os.chmod(victim, 0o600)
    os.link(victim, at)


def what_stands(path):
    st = os.lstat(path)
    data = None
    if os.path.isfile(path) and not os.path.islink(path):
        with open(path, "rb") as f:
            data = f.read()
    return (st.st_ino, st.st_uid, st.st_mode, data)


def play_as_user(run_dir, home):
    """The SDK's side of a short offline run, in a child process that is
    USER: the reporter is started, gets an init, a config, a row and a stop,
    and the socket closes. Returns what the SDK saw."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        out = {}
        try:
            os.close(r)
            os.setgroups([])
            os.setgid(TEAM)
            os.setuid(USER)
            env = vp.clean_env(home, {"VELMORA_MODE": "offline", "VELMORA_API_KEY": "k"})
            sim = SdkSim.start(vp.VELMORA_BIN, run_dir, RUN_ID, env=env, connect=False, write_metadata=False)
            try:
                sim.connect(timeout=BOUND)
            except RuntimeError as e:  # the reporter ended before it listened, saying why
                out["ended"] = str(e)
            if sim.sock is not None:
                redirect = os.path.join(run_dir, "socket.path")
                out["socket_path"] = open(redirect).read() if os.path.exists(redirect) else None
                sim.init(metric_names=["loss"])
                sim.config({"lr": 0.1})
                sim.metrics(1, [0.5])
                sim.stop()
                sim.close_socket()
            out["status"] = sim.wait(timeout=BOUND)
            out["stderr"] = getattr(sim, "stderr", "")
        except BaseException as e:  # noqa: B036 - reported to the parent, which fails the test
            out["error"] = repr(e)
        os.write(w, json.dumps(out).encode())
        os._exit(0)
    os.close(w)
    data = b""
    while True:
        chunk = os.read(r, 65536)
        if not chunk:
            break
        data += chunk
    os.close(r)
    os.waitpid(pid, 0)
    out = json.loads(data.decode())
    assert "error" not in out, out
    return out


def debug_log(run_dir):
    p = os.path.join(run_dir, "logs", "debug.log")
    return open(p, encoding="utf-8", errors="replace").read() if os.path.isfile(p) else ""


# (name in the run folder, who put what there, what the reporter does then):
# "bound elsewhere" keeps the thing and binds in a folder of its own, named by
# socket.path; "start fails" ends the reporter before it listens, naming the
# file; "left alone" goes on without that file and says so in debug.log;
# "kept" is the user's own and works as before.
CASES = [
    ("reporter.sock", "file", "bound elsewhere"),
    ("reporter.sock", "socket", "bound elsewhere"),
    ("reporter.sock", "link", "bound elsewhere"),
    (WAL, "file", "start fails"),
    (WAL, "hard link", "start fails"),
    ("logs/errors.log", "file", "start fails"),
    ("init.status", "file", "start fails"),
    ("socket.path", "file", "start fails"),
    (".velmora-inflight-batches.json", "file", "start fails"),
    ("files/config.json", "file", "left alone"),
    (".velmora-run-config-state.json", "file", "start fails"),
    (".velmora-pending-snapshot.json", "file", "start fails"),
    (".velmora-pending-finish.json", "file", "start fails"),
    (".velmora-sync.lock", "file", "start fails"),
    ("reporter.sock", "own socket", "kept"),
    (WAL, "own file", "kept"),
]


@pytest.mark.parametrize("name,plant,outcome", CASES, ids=["%s:%s" % (n, p) for n, p, _ in CASES])
def test_another_users_file_in_a_run_folder_is_never_the_reporters(team, name, plant, outcome):
    mode = os.stat(team.shared).st_mode & 0o7777
    run_dir = os.path.join(team.shared, "run")
    for folder in (run_dir, os.path.join(run_dir, "logs"), os.path.join(run_dir, "files")):
        user_folder(folder, mode)
    at = os.path.join(run_dir, name)
    {"file": plant_file, "socket": plant_socket, "link": plant_link, "own socket": own_socket,
     "own file": own_empty_file, "hard link": lambda p: root_hard_link(team, p)}[plant](at)
    before = what_stands(at)

    out = play_as_user(run_dir, team.home)
    log = debug_log(run_dir)
    output = out.get("ended", "") + out.get("stderr", "") + log

    if outcome != "kept":
        assert what_stands(at) == before, "what %s put there was changed" % plant
    if outcome == "start fails":
        assert out["status"] != 0, output
        line = ("%s: it has 2 links" % at) if plant == "hard link" else refused_line(at)
        assert refused(output, at, line), output
        return
    assert out["status"] == 0, output
    # Every frame reached the run's log.
    records = read_wal(os.path.join(run_dir, WAL))
    assert [r["type"] for r in records] == ["init", "m"], records
    if outcome == "bound elsewhere":
        assert refused(output, at, refused_line(at)), output
        assert out["socket_path"] and not out["socket_path"].startswith(run_dir + "/"), out
        # The folder made for it goes with the reporter.
        assert not os.path.exists(os.path.dirname(out["socket_path"])), out
    elif outcome == "left alone":
        assert refused_line(at) in log, log
    else:
        assert out["socket_path"] is None, out
        assert "owned by another user" not in output, output
