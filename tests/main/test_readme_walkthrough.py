"""The README's walkthrough runs as written: its blocks, pasted in order into
one shell at the top of the tree with `V` the program's absolute path, in a
scratch HOME, inside a user and network namespace of their own (loopback
only), where every command does what the walkthrough says it does."""
import os
import re
import shutil
import subprocess
import tempfile

import pytest

import velmora_proc
from waiting import scaled

HEADING = "### Trying it without the platform"


def walkthrough_blocks(readme):
    """The code blocks (indented or fenced) of the walkthrough's section, in
    order, as the shell gets them."""
    lines = readme.split("\n")
    start = lines.index(HEADING) + 1
    end = next(i for i in range(start, len(lines)) if lines[i].startswith("#"))
    blocks, current, fenced = [], None, False
    for i in range(start, end):
        line = lines[i]
        if line.startswith("```"):
            if fenced:
                blocks.append("\n".join(current))
                current = None
            else:
                current = []
            fenced = not fenced
        elif fenced:
            current.append(line)
        elif line.startswith("    ") and (current is not None or lines[i - 1].strip() == ""):
            current = current if current is not None else []
            current.append(line[4:])
        elif line.strip() == "" and current is not None and i + 1 < end and lines[i + 1].startswith("    "):
            current.append("")
        elif current is not None:
            blocks.append("\n".join(current))
            current = None
    return blocks


def test_the_walkthrough_runs_as_written():
    for tool in ("unshare", "ip", "curl", "node"):
        if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
            pytest.skip(f"{tool} is not installed")
    if not os.path.isdir(os.path.join(velmora_proc.SOURCE_DIR, "tests", "oracle", "node_modules", "chdb")):
        pytest.skip("chdb is not installed (scripts/setup)")
    with open(os.path.join(velmora_proc.SOURCE_DIR, "README.md")) as f:
        blocks = walkthrough_blocks(f.read())
    assert blocks, "no walkthrough in the README"
    binary = os.path.abspath(velmora_proc.VELMORA_BIN)
    with tempfile.TemporaryDirectory() as scratch:
        script = os.path.join(scratch, "walkthrough.sh")
        with open(script, "w") as f:
            f.write("\n".join(blocks) + "\n")
        inner = 'ip link set lo up || /usr/sbin/ip link set lo up; exec bash "$0"'
        env = velmora_proc.clean_env(scratch, {"V": binary, "TMPDIR": scratch})
        p = subprocess.run(["unshare", "-rn", "bash", "-c", inner, script], cwd=velmora_proc.SOURCE_DIR, env=env,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=scaled(300))
        out, err = p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")
        if p.returncode != 0 and "unshare" in err and "Operation not permitted" in err:
            pytest.skip("no user and network namespace of its own here: " + err)
        said = out + err
        assert p.returncode == 0, said
        # get projects, export velmora, login/verify, the offline run's sync
        assert re.search(r"(^|\})demo$", out, re.M), said  # after the fake's {"ok": true} replies
        assert "All checks passed." in out, said
        assert "Synced 1 run(s), skipped 0, failed 0" in said, said
        # export wandb of two runs, then their import through the pipeline
        assert "Completed: 2" in out, said
        assert "Runs: 2/2 succeeded, 0 failed" in out, said
        # the --direct import of the folder with history, and its rows
        direct = out[out.rindex("Import complete:"):]
        rows = re.search(r"Rows: (\S+)", direct)
        assert rows and rows.group(1) != "0", said
        assert re.search(r"^\S+\t[1-9]\d*$", direct, re.M), said
        # every fake stopped: nothing of the walkthrough is left running
        assert "No such process" not in err, said
