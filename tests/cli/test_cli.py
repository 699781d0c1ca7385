"""The velmora command line end to end: help, version, usage errors, the
handler outcomes that main turns into statuses, and the error report line."""
import os

import pytest

from velmora_proc import run

TRY_HELP = "\nFor more information, try '--help'.\n"
NOT_UTF8 = os.fsdecode(b"run-\xff\xfe")  # passed to the process as raw bytes


def test_version_on_the_root_only():
    r = run(["--version"])
    assert (r.status, r.stdout, r.stderr) == (0, "velmora 1.0.0\n", "")
    r = run(["-V"])
    assert (r.status, r.stdout) == (0, "velmora 1.0.0\n")

    r = run(["reporter", "--version"])
    assert r.status == 2
    assert r.stdout == ""
    assert r.stderr.startswith("error: unexpected argument '--version' found\n")


def test_help_goes_to_stdout_but_a_bare_command_shows_it_on_stderr():
    shown = run(["--help"])
    assert shown.status == 0 and shown.stderr == ""
    assert shown.stdout.startswith("Training metrics platform CLI & reporter\n\nUsage: velmora <COMMAND>\n")
    listed = [line.split()[0] for line in shown.stdout.split("Commands:\n")[1].split("\n\n")[0].splitlines()]
    assert listed == ["reporter", "sync", "login", "logout", "verify", "get", "monitor", "export",
                      "import", "import-job", "help"]

    bare = run([])
    assert (bare.status, bare.stdout, bare.stderr) == (2, "", shown.stdout)

    job = run(["import-job"])
    assert job.status == 2 and job.stdout == ""
    assert job.stderr.startswith("Run a control-plane-managed import job\n\nUsage: velmora import-job <COMMAND>\n")
    assert "  wandb  Execute a W&B import job claimed from the velmora control plane\n" in job.stderr

    sub = run(["help", "sync"])
    assert sub.status == 0
    assert "Usage: velmora sync [OPTIONS] [PATH]\n" in sub.stdout


@pytest.mark.parametrize("args, usage", [
    (["help", "--help"], "Usage: velmora help [COMMAND]...\n"),
    (["help", "-h"], "Usage: velmora help [COMMAND]...\n"),
    (["import-job", "help", "--help"], "Usage: velmora import-job help [COMMAND]...\n"),
])
def test_help_of_the_help_subcommand(args, usage):
    r = run(args)
    assert (r.status, r.stderr) == (0, "")
    assert r.stdout.startswith("Print this message or the help of the given subcommand(s)\n\n" + usage)


def test_login_help_says_how_to_keep_the_key_out_of_the_process_list():
    r = run(["login", "--help"])
    assert r.status == 0
    assert "process list" in r.stdout and "standard input" in r.stdout


@pytest.mark.parametrize("args, message, usage", [
    (["reporter", "--run-dir", "d"],
     "the following required arguments were not provided:\n  --run-id <RUN_ID>",
     "velmora reporter --run-dir <RUN_DIR> --run-id <RUN_ID>"),
    (["import-job", "wandb", "--job-id", "j"],
     "the following required arguments were not provided:\n  --host <HOST>",
     "velmora import-job wandb --host <HOST> --job-id <JOB_ID>"),
    (["verify", "--host", "a", "--host=b"],
     "the argument '--host <HOST>' cannot be used multiple times",
     "velmora verify [OPTIONS]"),
    (["logout", "--force"], "unexpected argument '--force' found", "velmora logout [OPTIONS]"),
    (["login", "--key"], "a value is required for '--key <KEY>' but none was supplied", "velmora login [OPTIONS]"),
    (["get", "runs", "--limit", "-1"], "invalid value '-1' for '--limit <LIMIT>': invalid digit found in string",
     "velmora get runs [OPTIONS]"),
    (["teleport"], "unrecognized subcommand 'teleport'", "velmora <COMMAND>"),
    (["login", "--host", NOT_UTF8], "invalid UTF-8 was detected in one or more arguments", "velmora login [OPTIONS]"),
    (["reporter", "-d", "x", "-r", NOT_UTF8], "invalid UTF-8 was detected in one or more arguments",
     "velmora reporter --run-dir <RUN_DIR> --run-id <RUN_ID>"),
])
def test_usage_errors(args, message, usage):
    r = run(args)
    assert r.status == 2
    assert r.stdout == ""
    assert r.stderr == f"error: {message}\n\nUsage: {usage}\n{TRY_HELP}"


def test_similar_names_are_suggested():
    r = run(["synk"])
    assert r.status == 2
    assert "\n  tip: a similar subcommand exists: 'sync'\n" in r.stderr


def test_non_utf8_path_is_accepted_where_a_path_is_expected(tmp_path):
    # The reporter gets as far as creating its folders under the raw name.
    target = os.path.join(str(tmp_path), NOT_UTF8)
    r = run(["reporter", "-d", target, "-r", "a1b2c3d4"])
    assert "invalid UTF-8" not in r.stderr
    assert os.path.isdir(os.path.join(target, "logs"))


def test_sync_without_path_or_all_prints_its_usage_line():
    r = run(["sync"])
    assert (r.status, r.stdout, r.stderr) == (1, "", "Usage: velmora sync <PATH> or velmora sync --all\n")


def test_import_job_requires_the_executor_key():
    r = run(["import-job", "wandb", "--host", "h", "--job-id", "j"])
    assert r.status == 1
    assert r.stderr == 'Error: "Missing required environment variable: VELMORA_IMPORT_EXECUTOR_API_KEY"\n'


def test_operating_system_error_names_the_file_and_what_failed(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("")
    r = run(["reporter", "--run-dir", str(blocker / "run"), "--run-id", "a1b2c3d4"])
    assert r.status == 1
    assert r.stderr == f'Error: "Failed to create {blocker / "run" / "logs"}: Not a directory (os error 20)"\n'


