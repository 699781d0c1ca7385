"""A folder named on the command line that is a symbolic link to nothing is
refused saying so, in each command's own words, where the system would only
say "No such file or directory" of a name that is plainly there; and
nothing is made where the link leads."""
import os

import pytest

import velmora_proc as vp
from fake_wandb import FakeWandb

KEY = "wandb-test-key-5d21"


@pytest.fixture
def wandb():
    with FakeWandb(key=KEY) as f:
        f.add_runs("E", "P", 1)
        yield f


def export_args(wandb, link):
    return ["export", "wandb", "--entity", "E", "--project", "P", "--base-url", wandb.url, "--api-key", KEY,
            "--execute", "--output", link]


@pytest.mark.parametrize("command,shape", [
    ("export wandb", "Failed to create {link}: {why}"),
    ("import wandb", "Source directory does not exist: {link}: {why}"),
    ("sync", "Failed to open {link}: {why}"),
])
@pytest.mark.parametrize("target", ["absolute", "relative"])
def test_a_named_folder_that_is_a_link_to_nothing(tmp_path, wandb, command, shape, target):
    gone = str(tmp_path / "gone") if target == "absolute" else "gone"
    link = str(tmp_path / "named")
    os.symlink(gone, link)
    args = {
        "export wandb": export_args(wandb, link),
        "import wandb": ["import", "wandb", link, "--dry-run"],
        "sync": ["sync", link],
    }[command]
    out = vp.run(args, home=str(tmp_path))
    assert out.status == 1, out.stderr
    why = "it is a symbolic link to a missing " + gone
    assert out.stderr.strip().splitlines()[-1] == 'Error: "%s"' % shape.format(link=link, why=why)
    assert not os.path.lexists(tmp_path / "gone")
    assert os.path.islink(link)
