"""A file-system error names its file and what was being done to it, in
words, whatever the command: never the bare system error, never a form
only a programmer reads."""
import os
import shutil
import subprocess
import tempfile

import pytest

import velmora_proc
from fake_wandb import FakeWandb

NOT_A_DIR = "Not a directory (os error 20)"


@pytest.fixture
def home(tmp_path):
    d = tmp_path / "home"
    d.mkdir()
    # A plain file where the commands below want a folder.
    (d / "file").write_text("")
    return d


def as_unprivileged(args, home, env=None):
    """velmora as an ordinary user: permissions do not bind root."""
    prefix = []
    if os.geteuid() == 0:
        prefix = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    p = subprocess.run(prefix + [velmora_proc.VELMORA_BIN, *args], env=velmora_proc.clean_env(str(home), env),
                       stdin=subprocess.DEVNULL, capture_output=True, cwd=str(home), timeout=60)
    return velmora_proc.Completed(p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace"))


def test_each_command_names_the_file_and_the_operation(home):
    blocked = str(home / "file" / "sub")
    with FakeWandb(key="k") as wandb:
        wandb.add_runs("E", "P", 1)
        cases = [
            (["export", "wandb", "--entity", "E", "--project", "P", "--base-url", wandb.url, "--api-key", "k",
              "--execute", "--output", blocked],
             {}, 'Error: "Failed to create %s: %s"\n' % (blocked, NOT_A_DIR)),
            (["reporter", "--run-dir", blocked, "--run-id", "a1b2c3d4"], {"VELMORA_MODE": "offline"},
             'Error: "Failed to create %s/logs: %s"\n' % (blocked, NOT_A_DIR)),
            (["sync", "--all"], {"VELMORA_RUN_DATA_DIR": str(home / "file")},
             'Error: "Failed to read %s: %s"\n' % (home / "file", NOT_A_DIR)),
        ]
        for args, env, report in cases:
            r = velmora_proc.run(args, home=str(home), env=env)
            assert r.status == 1, (args, r.stderr)
            assert r.stderr.endswith(report), (args, r.stderr)
            assert "Os {" not in r.stdout + r.stderr


def test_import_of_an_unreadable_folder_names_it():
    # Under /tmp itself: pytest's own folders are closed to other users.
    with tempfile.TemporaryDirectory(dir="/tmp") as top:
        os.chmod(top, 0o755)
        home = os.path.join(top, "home")
        source = os.path.join(top, "export")
        os.makedirs(home)
        os.makedirs(os.path.join(source, "p", "r"))
        if os.geteuid() == 0:
            shutil.chown(home, user=65534, group=65534)
        os.chmod(source, 0)
        r = as_unprivileged(["import", "wandb", source, "--dry-run", "--legacy"], home)
        os.chmod(source, 0o755)
    assert r.status == 1, r.stderr
    assert r.stderr.endswith('Error: "Failed to read source dir %s: Permission denied (os error 13)"\n' % source), \
        r.stderr
