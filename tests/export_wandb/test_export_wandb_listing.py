"""`export wandb` up to its dry run: the listing, the filters, the key
lookup and the exact lines a user sees first. Nothing is written."""
import os
import subprocess

import pytest

from conftest import KEY, run_export, export_args
import velmora_proc
from waiting import scaled

RULE = "\u2500" * 68


def row(name, state, created, history):
    return "  %-20s %-10s %-24s %10s\n" % (name, state, created, history)


def test_dry_run_of_250_runs_lists_three_pages_and_prints_the_table(fake, home):
    fake.add_runs("E", "P", 248)
    fake.add_run("E", "P", {"id": "n-long", "name": "long", "displayName": "a-display-name-of-25-chars"[:25],
                            "state": "running", "createdAt": "2024-02-01T10:00:00Z", "historyLineCount": 7})
    fake.add_run("E", "P", {"id": "n-20", "name": "twenty", "displayName": "exactly-twenty-bytes",
                            "state": "crashed-and-long-state", "createdAt": "2024-02-02T10:00:00Z"})
    base_url_as_typed = fake.url + "//"
    r = velmora_proc.run(["export", "wandb", "--entity", "E", "--project", "P", "--base-url", base_url_as_typed,
                          "--api-key", KEY, "--include-media"], home=home)
    assert r.status == 0, r.stderr
    want = "Connecting to W&B (%s)...\n" % base_url_as_typed
    want += "Found 250 total runs in E/P\n"
    want += "\nRuns to export (250):\n\n"
    want += row("Name", "State", "Created", "History")
    want += "  " + RULE + "\n"
    for i in range(248):
        want += row("Run %d" % i, "finished", "2024-01-%02dT00:00:00" % (1 + i % 28), "10")
    want += row("a-display-name-of...", "running", "2024-02-01T10:00:00Z", "7")
    want += row("exactly-twenty-bytes", "crashed-and-long-state", "2024-02-02T10:00:00Z", "0")
    want += "\n  Total: 250 runs, %d history rows\n" % (248 * 10 + 7)
    want += "  Output: ./wandb-export\n  Media: included\n"
    want += "\nThis is a dry run. Pass --execute to download.\n"
    assert r.stdout == want
    assert [req.json["variables"]["cursor"] for req in fake.graphql_requests()] == [None, "r99", "r199"]
    assert fake.graphql_requests("Runs") == fake.graphql_requests()
    assert fake.requests_to("storage") == [] and not os.path.exists(os.path.join(home, "wandb-export"))
    assert KEY not in r.stdout + r.stderr


# W&B's names and states are data: a line feed cannot forge a row and an
# escape sequence cannot clear the screen of whoever runs the export.
def test_dry_run_shows_control_characters_of_names_and_states(fake, home):
    fake.add_run("E", "P", {"id": "n1", "name": "r1", "displayName": "a\nb\x1b[2J", "state": "fin\x1b[2J",
                            "createdAt": "2024-01-01\rT", "historyLineCount": 1})
    r = run_export(fake, home)
    assert r.status == 0, r.stderr
    assert "\x1b" not in r.stdout and "\r" not in r.stdout
    assert row("a\\nb\\x1b[2J", "fin\\x1b[2J", "2024-01-01\\rT", "1") in r.stdout, r.stdout
    assert r.stdout.count("\n") == 13, r.stdout


# A right-to-left override would show the rest of the row reversed: it is
# printed as an escape, and a name cut for its column keeps it whole.
def test_dry_run_shows_bidi_overrides_as_escapes(fake, home):
    rlo = "\u202e"
    fake.add_run("E", "P", {"id": "n1", "name": "r1", "displayName": "0123456789" + rlo + "abcdefgh",
                            "state": "fin" + rlo, "createdAt": rlo + "2024", "historyLineCount": 1})
    fake.add_run("E", "P", {"id": "n2", "name": "r2", "displayName": "ab" + rlo + "cd", "state": "finished",
                            "createdAt": "2024", "historyLineCount": 2})
    r = run_export(fake, home)
    assert r.status == 0, r.stderr
    assert rlo not in r.stdout
    assert row("0123456789...", "fin\\u{202e}", "\\u{202e}2024", "1") in r.stdout, r.stdout
    assert row("ab\\u{202e}cd", "finished", "2024", "2") in r.stdout, r.stdout


def test_concurrency_zero_fails_before_anything_even_without_a_key(fake, home):
    r = run_export(fake, home, "--concurrency", "0", key=None)
    assert (r.status, r.stderr) == (1, 'Error: "concurrency must be >= 1"\n')
    assert r.stdout == "" and fake.requests == []


def test_key_sources_in_their_order(fake, home):
    fake.add_runs("E", "P", 1)
    missing = 'Error: "No W&B API key found. Provide --api-key, set WANDB_API_KEY, or configure ~/.netrc"\n'

    r = run_export(fake, home, key=None)
    assert (r.status, r.stderr, r.stdout) == (1, missing, "")

    # The option beats the environment.
    r = run_export(fake, home, env={"WANDB_API_KEY": "wrong"})
    assert r.status == 0, r.stderr
    r = run_export(fake, home, env={"WANDB_API_KEY": KEY}, key="wrong")
    assert r.status == 1 and "401" in r.stderr

    # An empty WANDB_API_KEY falls through to .netrc, searched under the host
    # the requests go to: a key filed for W&B's own host is not sent here.
    netrc = os.path.join(home, ".netrc")
    with open(netrc, "w") as f:
        f.write("machine api.wandb.ai login user password %s\n" % KEY)
    r = run_export(fake, home, env={"WANDB_API_KEY": ""}, key=None)
    assert (r.status, r.stderr) == (1, missing)
    with open(netrc, "w") as f:
        f.write("machine elsewhere password nope\nmachine 127.0.0.1\n  login user\n  password %s\n" % KEY)
    r = run_export(fake, home, env={"WANDB_API_KEY": ""}, key=None)
    assert r.status == 0, r.stderr
    assert "Found 1 total runs in E/P" in r.stdout
    assert all(req.header("Authorization") is not None for req in fake.graphql_requests())


def test_bad_started_after_fails_only_after_the_whole_listing(fake, home):
    fake.add_runs("E", "P", 250)
    r = run_export(fake, home, "--started-after", "5X")
    assert r.status == 1
    assert r.stderr == "Error: \"unknown duration unit 'x' in '5x'. Use d/w/mo/months/y\"\n"
    assert r.stdout.endswith("Found 250 total runs in E/P\n")
    assert len(fake.graphql_requests("Runs")) == 3


def test_filters(fake, home):
    # createdAt without a zone, as the fake writes it: read as UTC.
    fake.add_runs("E", "P", 28)  # created 2024-01-01 ... 2024-01-28
    fake.add_run("E", "P", {"name": "zoned", "displayName": "zoned", "createdAt": "2024-01-20T00:00:00+05:00"})
    fake.add_run("E", "P", {"name": "undated", "displayName": "undated", "createdAt": "last tuesday"})

    r = run_export(fake, home, "--started-after", "2024-01-20")
    assert r.status == 0, r.stderr
    # 19 zone-less runs before the 20th, and the zoned one (19:00 UTC the day before).
    assert "Filtered out 20 runs started before cutoff\n" in r.stdout
    assert "Runs to export (10):" in r.stdout and "undated" in r.stdout

    r = run_export(fake, home, "--started-after", "2024-01-01")
    assert "Filtered out" not in r.stdout and "Runs to export (30):" in r.stdout

    r = run_export(fake, home, "--run", "run-0003")
    assert "Runs to export (1):" in r.stdout and "Run 3 " in r.stdout

    for extra in (["--run", "nope"], ["--limit", "0"], ["--limit", "0", "--execute"]):
        r = run_export(fake, home, *extra)
        assert r.status == 0 and r.stdout.endswith("Found 30 total runs in E/P\nNo matching runs to export.\n"), extra
    assert not os.path.exists(os.path.join(home, "wandb-export"))

    r = run_export(fake, home, "--limit", "2")
    assert "Runs to export (2):" in r.stdout and "Run 1 " in r.stdout


def test_listing_failure_and_empty_project(fake, home):
    r = run_export(fake, home)
    assert (r.status, r.stderr) == (1, 'Error: "No edges in runs response"\n')
    assert r.stdout == "Connecting to W&B (%s)...\n" % fake.url

    fake.add_runs("E", "P", 0)
    fake.projects[("E", "P")] = []
    r = run_export(fake, home)
    assert r.status == 0
    assert r.stdout.endswith("Found 0 total runs in E/P\nNo matching runs to export.\n")


def test_a_project_that_cannot_name_a_folder_is_refused_first(fake, home):
    for project in ("..", "a/b", ".", ""):
        r = velmora_proc.run(export_args(fake, "--execute", "--output", "out", project=project), home=home)
        assert r.status == 1 and "cannot be used as a folder name" in r.stderr, project
        assert r.stdout == ""
    assert fake.requests == [] and os.listdir(home) == []


def test_a_full_standard_output_ends_the_export_at_its_first_line(fake, home):
    fake.add_runs("E", "P", 3)
    for extra in ([], ["--execute", "--output", "out"]):
        with open("/dev/full", "wb") as full:
            p = subprocess.run([velmora_proc.VELMORA_BIN, *export_args(fake, *extra)],
                               env=velmora_proc.clean_env(home), cwd=home, stdin=subprocess.DEVNULL, stdout=full,
                               stderr=subprocess.PIPE, timeout=scaled(60))
        assert (p.returncode, p.stderr.decode()) == (
            1, 'Error: "Failed to write standard output: No space left on device (os error 28)"\n'), extra
    assert fake.requests == [] and os.listdir(home) == []


def runs_page(cursor, more=True):
    return {"body": {"data": {"project": {"runs": {
        "edges": [{"cursor": cursor, "node": {"id": "n-" + cursor[:8], "name": "run-" + cursor[:8]}}],
        "pageInfo": {"hasNextPage": more}}}}}}


# A listing whose cursors come round again stops where the cycle closes,
# however long the cycle; a cursor longer than any real one fails the page.
LISTING_CYCLES = {
    "a b a": (["a", "b", "a", "b", "a", "b", "a"], 3, "W&B Runs pagination repeated the cursor a"),
    "a b c a": (["a", "b", "c", "a", "b", "c", "a"], 4, "W&B Runs pagination repeated the cursor a"),
    "a cursor of 64 KiB and a byte": (["c" * ((64 << 10) + 1), "d"], 1,
                                      "W&B Runs pagination gave a cursor longer than 65536 bytes"),
}


@pytest.mark.parametrize("case", LISTING_CYCLES)
def test_a_listing_whose_cursors_cycle_stops_where_the_cycle_closes(fake, home, case):
    cursors, requests, message = LISTING_CYCLES[case]
    fake.script("graphql:Runs", *[runs_page(c) for c in cursors])
    r = run_export(fake, home)
    assert (r.status, r.stderr) == (1, 'Error: "%s"\n' % message), r.stderr[-500:]
    assert len(fake.graphql_requests("Runs")) == requests
