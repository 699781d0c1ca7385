"""What a server says lands in the run's logs/errors.log as visible text: a
reply that holds terminal controls (a clipboard write, a screen clear, a
carriage return, a C1 control, a right-to-left override) cannot act on the
terminal of whoever runs `tail` on the file. The run's key here is one byte
long: redacting it must not cut ordinary words."""
import os

from online_run import fake, home, read_text, start, wait_for  # noqa: F401 (fixtures)

HOSTILE = ("unknown key \x1b]52;c;ZWNobw==\x07 \x1b[2J\roverwritten \u009b31m red \u202eevil "
           "\u200bhidden k.")


def raw_controls(text):
    """Characters a terminal acts on or that hide text, other than the line
    structure of the file itself (tab after the time, line feed at the end)."""
    return [c for c in text if (ord(c) < 0x20 and c not in "\t\n") or 0x7f <= ord(c) < 0xa0
            or c in "\u202e\u200b"]


def test_init_failure_with_controls_leaves_errors_log_free_of_them(home, fake):
    fake.script("/ingest/init", *([{"status": 500, "body": HOSTILE}] * 50))
    sim = start(home, fake)
    sim.init(project="p", name="n")
    errors_log = os.path.join(sim.run_dir, "logs", "errors.log")
    wait_for(lambda: os.path.exists(errors_log) and "init failed:" in read_text(errors_log),
             what="the init failure in errors.log")
    sim.kill()
    sim.wait(timeout=30)

    text = read_text(errors_log)
    assert raw_controls(text) == [], text
    line = next(line for line in text.splitlines() if "\tinit failed:" in line)
    # Shown, not obeyed; the one-byte key goes where it stands alone, and
    # nowhere inside a word.
    for shown in ("unknown key \\x1b]52;c;ZWNobw==\\x07 \\x1b[2J\\roverwritten \\x9b31m red \\u{202e}evil",
                  "\\u{200b}hidden <redacted>."):
        assert shown in line, line
