"""Progress of a long `velmora sync` on standard error: drawn in place on a
terminal, with rows and batches of the total; nothing of it anywhere else."""

import pytest

from run_dir_fixtures import dead_run_dir, histogram, init, m
from velmora_proc import run, run_on_terminal

CLEAR_LINE = b"\r\x1b[2K"


def dead_run(tmp_path):
    # 10 messages of 2 rows and 2 histograms: 22 rows.
    return dead_run_dir(tmp_path, [init(["loss", "acc"])] + [m(i, 1000.0 + i, [0.5, 1.0]) for i in range(1, 11)]
                        + [histogram("weights", i, 2000.0 + i) for i in (1, 2)])


def sync_env(fake, extra=None):
    # 4 rows a batch: 5 batches of scalar rows, then 1 of histograms.
    env = {"VELMORA_API_KEY": "k", "VELMORA_HOST": fake.url, "VELMORA_REPORTER_MAX_BATCH_ROWS": "4"}
    env.update(extra or {})
    return env


def sync_on_terminal(tmp_path, args, env, stdout_too=False):
    return run_on_terminal(args, str(tmp_path), env, stdout_too=stdout_too, timeout=60)


def test_progress_is_drawn_on_a_terminal(tmp_path, fake):
    rd = dead_run(tmp_path)
    status, out, seen = sync_on_terminal(tmp_path, ["sync", rd.path],
                                         sync_env(fake, {"NO_COLOR": None, "TERM": "xterm"}))
    assert status == 0, seen.decode(errors="replace")
    text = seen.decode(errors="replace")
    assert len(fake.requests_to("/ingest/batch")) == 6
    assert "0/22 rows, batch 0/6" in text
    assert "8/22 rows, batch 2/6" in text
    assert "22/22 rows, batch 6/6" in text
    assert "rows/s" in text
    # Drawn in place, cleared before the final line.
    assert text.count("\r\x1b[2K") >= 6
    assert text.rstrip().endswith(f"Synced run {rd.run_id}")
    assert b"batch" not in out


@pytest.mark.parametrize("extra", [{"NO_COLOR": "1"}, {"NO_COLOR": None, "TERM": "dumb"}])
def test_no_progress_on_a_terminal_that_asks_for_none(tmp_path, fake, extra):
    rd = dead_run(tmp_path)
    status, _, seen = sync_on_terminal(tmp_path, ["sync", rd.path], sync_env(fake, extra))
    assert status == 0, seen.decode(errors="replace")
    assert len(fake.requests_to("/ingest/batch")) == 6
    assert b"\x1b" not in seen and b"batch" not in seen


def test_no_progress_when_standard_error_is_not_a_terminal(tmp_path, fake):
    rd = dead_run(tmp_path)
    r = run(["sync", rd.path], home=str(tmp_path), cwd=str(tmp_path),
            env=sync_env(fake, {"NO_COLOR": None, "TERM": "xterm"}))
    assert r.status == 0, r.stderr
    assert r.stderr.endswith(f"Synced run {rd.run_id}\n")
    assert "\r" not in r.stderr and "\x1b" not in r.stderr and "batch" not in r.stderr


def test_a_log_line_written_while_the_bar_shows_starts_on_a_line_of_its_own(tmp_path, fake):
    # The log goes to standard output, the bar to standard error: on one
    # terminal the log line would otherwise go on where the bar ends.
    rd = dead_run(tmp_path)
    status, _, seen = sync_on_terminal(tmp_path, ["sync", rd.path], sync_env(fake, {"NO_COLOR": None, "TERM": "xterm"}),
                                       stdout_too=True)
    text = seen.decode(errors="replace")
    assert status == 0, text
    # Logged after the scalar rows, with the bar at 20/22 rows.
    at = text.index("Flushed 20 metric rows")
    line = text[text.rfind("\n", 0, at) + 1:at]
    assert "20/22 rows, batch 5/6" in line  # the bar was there
    assert "batch" not in line.rsplit("\r\x1b[2K", 1)[-1], repr(line)
    assert "22/22 rows, batch 6/6" in text[at:]  # and is drawn again after
