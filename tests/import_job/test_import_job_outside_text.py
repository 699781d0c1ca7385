"""Names that come from W&B are data: a run name holding a line feed or an
escape sequence reaches the worker's log and its Axiom records with those
characters made visible, never as a forged line or a cleared screen."""
import json

from test_import_job import run_node

FORGED = "r1\n2026-01-01T00:00:00.000000Z  INFO velmora::import_job: FORGED job finished\x1b[2J"
SHOWN = "r1\\n2026-01-01T00:00:00.000000Z  INFO velmora::import_job: FORGED job finished\\x1b[2J"


def test_run_name_with_line_feed_and_escape_is_shown_not_obeyed(stack):
    # W&B claims history lines it does not have: the run ends "completed
    # with warnings", which the log and Axiom both name it in.
    stack.wandb.add_run("E", "P", run_node(FORGED, "finished", history_lines=10))
    stack.add_job("job-1", projects=["P"], runNames=[FORGED])

    out = stack.run("job-1")
    assert out.status == 0, out.stderr

    # The standard-output log: no forged line, no escape sequence, and the
    # name shown once, made visible, where the warning names it.
    lines = out.stdout.splitlines()
    assert not any(line.startswith("2026-01-01T00:00:00.000000Z") for line in lines), out.stdout
    assert "\x1b" not in out.stdout
    warned = [line for line in lines if "completed with post-import warnings" in line]
    assert len(warned) == 1 and ("run " + SHOWN + " completed") in warned[0], out.stdout

    # Axiom: every record's texts are free of control characters, and the
    # run's outcome names the run in its visible form.
    events = stack.axiom_events()
    for event in events:
        for value in event.values():
            text = value if isinstance(value, str) else json.dumps(value)
            assert "\n" not in text and "\x1b" not in text, event
    assert "Run %s: completed with warnings" % SHOWN in [e["message"] for e in events]
