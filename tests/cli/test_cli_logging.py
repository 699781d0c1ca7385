"""Per-command logging end to end, through `sync --all` on an empty run-data
folder, which logs one INFO line "Scanning <folder>" (target velmora::sync)."""
import re

import pytest

from velmora_proc import run

LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO velmora::sync: Scanning (.+)$")


def scan(tmp_path, **env):
    data = tmp_path / "runs"
    data.mkdir(exist_ok=True)
    r = run(["sync", "--all"], env={"VELMORA_RUN_DATA_DIR": str(data), **env})
    assert r.status == 0, r.stderr
    return r, str(data)


@pytest.mark.parametrize("directives, shown", [
    (None, True),                       # unset: the default "info"
    ("", False),                        # empty: no directives, nothing at all
    ("velmora::sync=debug", True),
    ("velmora::cloud=trace", False),    # other targets only
    ("VELMORA::SYNC", False),           # targets are case-sensitive
    ("warn", False),
    ("warn,velmora::sync=info", True),  # the longest matching target decides
    ("WARN,velmora=INFO", True),        # level names in any case, target prefixes
    ("warn,velmora::sync=chatty", True),  # one bad directive: the default applies
])
def test_log_filter_directives(tmp_path, directives, shown):
    r, data = scan(tmp_path, VELMORA_LOG_FILTER=directives)
    lines = r.stdout.splitlines()
    if shown:
        assert len(lines) == 1, r.stdout
        m = LINE.match(lines[0])
        assert m and m.group(1) == data, lines[0]
    else:
        assert r.stdout == ""


def test_colours_follow_no_color(tmp_path):
    plain, _ = scan(tmp_path, NO_COLOR="1")
    assert "\x1b" not in plain.stdout and plain.stdout
    coloured, _ = scan(tmp_path, NO_COLOR="")
    assert "\x1b[32m INFO\x1b[0m" in coloured.stdout
    unset, _ = scan(tmp_path, NO_COLOR=None)
    assert "\x1b[" in unset.stdout
