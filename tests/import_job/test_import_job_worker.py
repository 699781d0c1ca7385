"""What one `import-job` worker leaves to the next and to its neighbours:
job folders of killed workers removed at the next start (and only those),
temporary names of bounded length whatever W&B names its media, keys only
over https or plain http to this machine, and a hung Axiom that never holds
a run's slot."""
import glob
import json
import os
import signal
import time

import own_network
import velmora_proc
from import_job_stack import Stack, job_history
from test_import_job import external_ids, png_bytes, run_node
from waiting import wait_for


def job_folders(stack):
    return sorted(glob.glob(os.path.join(stack.home.name, "velmora-job-*")))


def folder_with_a_segment(stack, known):
    """A job folder, not in `known`, that holds a partial history segment."""
    for d in job_folders(stack):
        if d not in known and os.listdir(d):
            return d
    return None


def test_killed_workers_folder_is_removed_at_the_next_start_and_a_live_ones_kept(stack):
    segs = [{"start": 0, "rows": 20}]
    stack.wandb.add_run("E", "P", run_node("r1", "finished", history_lines=20))
    stack.wandb.set_history("E", "P", "r1", job_history(segs))
    stack.wandb.slow(delay=120)  # every download hangs with its segment file made
    for job in ("job-killed", "job-alive"):
        stack.add_job(job, projects=["P"])
    stack.add_job("job-next", projects=[])

    killed = stack.spawn("job-killed")
    alive = None
    try:
        killed_dir = wait_for(lambda: folder_with_a_segment(stack, []), what="the first worker's segment")
        alive = stack.spawn("job-alive")
        alive_dir = wait_for(lambda: folder_with_a_segment(stack, [killed_dir]), what="the second worker's segment")
        killed.send_signal(signal.SIGKILL)
        killed.wait(timeout=30)
        assert os.path.isdir(killed_dir)  # nothing removes it on its own

        out = stack.run("job-next")
        assert out.status == 0, out.stderr
        assert not os.path.exists(killed_dir)
        assert "removed a temporary folder no worker holds" in out.stdout
        # The live worker's folder and its partial segment stay.
        assert os.listdir(alive_dir)
        assert job_folders(stack) == [alive_dir]
    finally:
        for p in (killed, alive):
            if p is not None and p.poll() is None:
                p.kill()
                p.wait(timeout=30)


def test_long_media_name_is_imported_under_its_own_name(stack):
    long_name = "media/images/" + "a-very-long-sample-name-" * 9 + "step-0007.png"
    assert 230 <= len(long_name) <= 250
    stack.wandb.add_run("E", "P", run_node("m1", "finished", fileCount=1))
    stack.wandb.add_file("E", "P", "m1", long_name, png_bytes())
    stack.add_job("job-1", projects=["P"], includeMedia=True)

    out = stack.run("job-1")
    assert out.status == 0, out.stderr
    run_id = external_ids(stack)["m1"]
    assert stack.run_statuses(run_id)[-1] == "completed", out.stdout
    regs = [b for p, b in stack.ingest.registered if p == "/ingest/media/register"]
    assert [r["key"] for r in regs] == [long_name[len("media/images/"):]]
    assert stack.tmp_leftovers() == []


def test_hung_axiom_never_holds_a_run_slot(stack):
    held = 8.0
    for name in ("r1", "r2"):
        stack.wandb.add_run("E", "P", run_node(name, "finished"))
    stack.add_job("job-1", projects=["P"], maxRunConcurrency=1)
    # The first two flushes (one per run) hang; the job's last one does not.
    stack.axiom.script({"delay": held}, {"delay": held})

    out = stack.run("job-1")
    ended = time.time()
    assert out.status == 0, out.stderr
    assert stack.cp.jobs["job-1"]["status"] == "completed"

    def flush_of(run):
        for r in stack.axiom.requests:
            if r["body"] and any(e["message"] == "Run %s: completed" % run for e in json.loads(r["body"])):
                return r
        raise AssertionError("no flush carried the end of " + run)

    f1, f2 = flush_of("r1"), flush_of("r2")
    first, second_run = (f1, "r2") if f1["at"] <= f2["at"] else (f2, "r1")
    started = [r.at for r in stack.cp.requests_to("update-run") if r.json["source_run_name"] == second_run]
    # The other run started while the first run's flush was still held...
    assert started and started[0] < first["at"] + held
    # ...and the job ended only once the held flushes were answered, with
    # every event delivered.
    assert ended >= max(f1["at"], f2["at"]) + held
    # The job's own last events go out after the runs' flushes, so that they
    # arrive last.
    last = [r for r in stack.axiom.requests if r["body"] and json.loads(r["body"])][-1]
    assert json.loads(last["body"])[-1]["message"] == "Job completed"
    assert last["at"] >= max(f1["at"], f2["at"]) + held - 0.05
    messages = [e["message"] for e in stack.axiom_events()]
    assert {"Run r1: completed", "Run r2: completed", "Job completed"} <= set(messages)


# -- keys only over https or plain http to this machine ----------------------
# These name addresses off this machine, so velmora runs in a network
# namespace of its own, with the fakes it needs: nothing else is reachable.

REMOTE_CP = "http://10.255.0.1:8080"
REMOTE_CH = "http://10.255.0.2:8123"


def _remote_host_scenario():
    s = Stack()
    try:
        s.add_job("job-1", projects=[])
        out = velmora_proc.run(["import-job", "wandb", "--host", REMOTE_CP, "--job-id", "job-1"],
                               home=s.home.name, env=s.env())
        return out, len(s.cp.requests), len(s.axiom.requests)
    finally:
        s.stop()


def _remote_clickhouse_scenario():
    s = Stack()
    try:
        s.add_job("job-1", projects=[])
        out = s.run("job-1", WANDB_IMPORT_CLICKHOUSE_URL=REMOTE_CH)
        return out, [r.endpoint for r in s.cp.requests], s.cp.requests_to("fail"), len(s.ch.requests)
    finally:
        s.stop()


def test_executor_key_only_to_a_safe_host():
    out, cp_requests, axiom_requests = own_network.run(_remote_host_scenario)
    assert out.status == 1
    assert out.stderr.strip() == ('Error: "--host cannot receive the executor key: '
                                  'plain http is only allowed to a loopback host"')
    assert cp_requests == 0 and axiom_requests == 0


def test_clickhouse_password_only_to_a_safe_url():
    out, actions, fails, ch_requests = own_network.run(_remote_clickhouse_scenario)
    message = ("WANDB_IMPORT_CLICKHOUSE_URL cannot receive the ClickHouse password: "
               "plain http is only allowed to a loopback host")
    assert out.status == 1
    assert out.stderr.strip().splitlines()[-1] == 'Error: "%s"' % message
    assert actions[0] == "claim" and [f.json["error"] for f in fails] == [message]
    assert ch_requests == 0
