"""Console log and git diff uploads of the online reporter, against the fake
ingest service: presign, PUT of the whole file, register."""
import contextlib
import os
import threading
import time

import pytest

from online_run import fake, home  # noqa: F401 (fixtures)
from online_run import RUN_ID, logged, registered, run_file, start, wait_for

KEY = f"sk-{RUN_ID}"



def uploads_of(fake, kind):
    """(PUT body, content type) of each upload of one file kind, in order."""
    puts = [r for r in fake.requests if r.method == "PUT" and f"/{kind}/" in r.path]
    return [(r.body, r.header("Content-Type")) for r in puts]


def registrations(fake, path):
    return [r.json for r in fake.requests_to(path)]


def run_dir_with(home, name, text):
    """A run directory whose files folder already holds one file."""
    run_dir = os.path.join(home, "run")
    os.makedirs(os.path.join(run_dir, "files"))
    with open(os.path.join(run_dir, "files", name), "w") as f:
        f.write(text)
    return run_dir


def two_epochs_logged(home, fake, first_seen):
    """A registered run whose output log gets "epoch 1", then, once
    `first_seen()` holds, "epoch 2"; returns when a second upload registered.
    The flush timer would upload too: an hour keeps it out of the way, so
    that these uploads come from the change watcher."""
    sim = start(home, fake, {"VELMORA_REPORTER_FLUSH_INTERVAL_SECS": "3600"})
    sim.init(project="p", name="n")
    registered(sim)
    log = run_file(sim, "files", "output.log")
    with open(log, "a") as f:
        f.write("epoch 1\n")
    wait_for(first_seen, what="first log upload")
    with open(log, "a") as f:
        f.write("epoch 2\n")
    wait_for(lambda: len(registrations(fake, "/ingest/log/register")) >= 2, what="second upload")
    return sim, log


def test_appended_output_is_uploaded_whole_each_time(home, fake):
    sim, log = two_epochs_logged(home, fake, lambda: registrations(fake, "/ingest/log/register"))

    presigns = [r.json for r in fake.requests_to("/ingest/file/presign")]
    assert presigns[0] == {"run_id": RUN_ID, "storage_key": KEY, "file_kind": "console_log",
                           "content_type": "text/plain"}
    bodies = uploads_of(fake, "console_log")
    assert bodies[0] == (b"epoch 1\n", "text/plain")
    assert bodies[1] == (b"epoch 1\nepoch 2\n", "text/plain")
    assert registrations(fake, "/ingest/log/register")[0] == {"run_id": RUN_ID, "storage_key": KEY}
    assert logged(sim, f"Streamed console log for {RUN_ID} (8 bytes)")
    assert logged(sim, f"Watching {os.path.dirname(log)} for log file changes")
    sim.close_socket()
    assert sim.wait() == 0


def test_output_appended_during_an_upload_is_sent_when_it_ends(home, fake):
    # The change event of "epoch 2" arrives while the first upload is still
    # registering; with the tick an hour away, only the end of that upload
    # can notice the file grew.
    fake.script("/ingest/log/register", {"delay": 1.5})
    sim, _ = two_epochs_logged(home, fake, lambda: fake.requests_to("/ingest/log/register"))
    assert uploads_of(fake, "console_log")[-1] == (b"epoch 1\nepoch 2\n", "text/plain")
    sim.close_socket()
    assert sim.wait() == 0


@contextlib.contextmanager
def script_writing(path, every=0.05):
    """A thread that appends a numbered line to `path` every `every` seconds
    until the block ends. Holding the yielded lock keeps it from writing."""
    lock, done = threading.Lock(), threading.Event()

    def write():
        n = 0
        while not done.wait(every):
            with lock, open(path, "a") as f:
                f.write(f"line {n}\n")
                n += 1

    writer = threading.Thread(target=write, daemon=True)
    writer.start()
    try:
        yield lock
    finally:
        done.set()
        writer.join()


def test_a_log_that_keeps_growing_holds_the_stop_back_for_one_upload_at_most(home, fake):
    # Each upload takes a while and the script never stops writing: a finish
    # that waited for the log to stop growing would wait for the script.
    fake.script("/ingest/log/register", *[{"delay": 0.4}] * 300)
    sim = start(home, fake, {"VELMORA_REPORTER_FLUSH_INTERVAL_SECS": "1"})
    sim.init(project="p", name="n")
    registered(sim)
    log = run_file(sim, "files", "output.log")
    with script_writing(log) as writing:
        wait_for(lambda: len(uploads_of(fake, "console_log")) >= 2, what="uploads while writing")
        with writing:
            before_stop = open(log, "rb").read()
            sim.stop()
            uploads_at_stop = len(uploads_of(fake, "console_log"))
        # The upload in flight and the finish's own go out before the stop;
        # eight more would mean each upload's end started the next one for
        # as long as the log grows.
        wait_for(lambda: fake.requests_to("/ingest/stop")
                 or len(uploads_of(fake, "console_log")) >= uploads_at_stop + 8,
                 timeout=60, what="the stop or eight more uploads")
        assert fake.requests_to("/ingest/stop"), "the stop waited for the log to stop growing"
        # The log as the service had it when the stop came.
        requests = list(fake.requests)
        stop_at = next(i for i, r in enumerate(requests) if r.path == "/ingest/stop")
        sent = [r.body for r in requests[:stop_at] if r.method == "PUT" and "/console_log/" in r.path]
        assert sent[-1].startswith(before_stop)
    sim.close_socket()
    assert sim.wait() == 0


def test_the_flush_tick_uploads_what_no_change_event_announced(home, fake):
    # Written before the reporter watches: no event will ever come for it,
    # which is the case of a reporter without a watcher.
    run_dir = run_dir_with(home, "output.log", "early output\n")
    sim = start(home, fake, {"VELMORA_REPORTER_FLUSH_INTERVAL_SECS": "1"}, run_dir=run_dir)
    sim.init(project="p", name="n")
    registered(sim)
    wait_for(lambda: registrations(fake, "/ingest/log/register"), what="log upload on a tick")
    assert uploads_of(fake, "console_log") == [(b"early output\n", "text/plain")]
    sim.close_socket()
    assert sim.wait() == 0


def test_diff_is_uploaded_once_after_a_fresh_registration(home, fake):
    run_dir = run_dir_with(home, "diff.patch", "+change\n")
    sim = start(home, fake, {"VELMORA_REPORTER_FLUSH_INTERVAL_SECS": "1"}, run_dir=run_dir)
    sim.init(project="p", name="n")
    registered(sim)
    wait_for(lambda: registrations(fake, "/ingest/diff/register"), what="diff upload")
    time.sleep(1.5)  # a flush tick or two: no second diff
    assert uploads_of(fake, "git_diff") == [(b"+change\n", "text/plain")]
    assert registrations(fake, "/ingest/diff/register") == [{"run_id": RUN_ID, "storage_key": KEY}]
    wait_for(lambda: logged(sim, f"Diff uploaded for run {RUN_ID}"), what="diff log line")
    sim.close_socket()
    assert sim.wait() == 0


def test_a_resumed_run_uploads_no_diff(home, fake):
    run_dir = run_dir_with(home, "diff.patch", "+change\n")
    fake.add_run(RUN_ID, storage_key=KEY, generation=2)
    sim = start(home, fake, {"VELMORA_REPORTER_FLUSH_INTERVAL_SECS": "1"}, run_dir=run_dir)
    sim.init(project="p", name="n", resume="allow")
    wait_for(lambda: os.path.exists(run_file(sim, "init.status")), what="init.status")
    time.sleep(1.2)
    sim.close_socket()
    assert sim.wait() == 0
    assert '"resumed":true' in open(run_file(sim, "init.status")).read()
    assert registrations(fake, "/ingest/diff/register") == []
    assert uploads_of(fake, "git_diff") == []
