"""A resumed run whose SDK sends no metric names: the reporter pairs the
values with the names of the service's resume reply, and so must `sync`
after the reporter died."""
import os

import velmora_proc
from online_run import fake, home  # noqa: F401 (fixtures)
from online_run import RUN_ID, registered, start, wait_for


def test_names_from_the_resume_reply_reach_the_log_before_the_values(home, fake):
    fake.add_run(RUN_ID, metric_names=["loss", "acc"])
    run_dir = os.path.join(home, ".velmora", "run-20260101_000000-" + RUN_ID)
    sim = start(home, fake, {"VELMORA_REPORTER_FLUSH_INTERVAL_SECS": "3600"}, run_dir=run_dir)
    sim.init(project="p", name="n", metric_names=[], resume="allow")
    registered(sim)
    sim.metrics(7, [0.5, 0.25])
    sim.metrics(8, [0.125, 0.75])
    wait_for(lambda: sum(1 for r in sim.wal() if r.get("type") == "m") == 2, what="rows in the log")
    names = [r["metric_names"] for r in sim.wal() if "metric_names" in r]
    assert names and names[-1] == ["loss", "acc"]
    sim.kill()
    sim.wait()
    assert fake.datapoints == []

    r = velmora_proc.run(["sync", run_dir], home=home,
                         env={"VELMORA_API_KEY": "k", "VELMORA_HOST": fake.url})
    assert r.status == 0, r.stdout + r.stderr
    assert sorted((int(row[2]), row[1], row[3]) for row in fake.datapoints) == [
        (7, "acc", "0.250000"), (7, "loss", "0.500000"),
        (8, "acc", "0.750000"), (8, "loss", "0.125000")]
    assert os.path.getsize(sim.wal_path()) == 0
