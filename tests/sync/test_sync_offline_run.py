"""An offline run recorded by the real reporter, then synced to the fake
ingest service."""
import json
import os
import tempfile

import pytest

from fake_ingest import FakeIngest
from sdk_sim import SdkSim
from velmora_proc import VELMORA_BIN, clean_env, run


def test_offline_run_recorded_by_the_reporter_syncs(tmp_path):
    home = str(tmp_path)
    data = tmp_path / ".velmora"
    run_dir = str(data / "run-20260101_000000-0ff1ce00")
    with FakeIngest() as fake:
        env = clean_env(home, {"VELMORA_MODE": "offline", "VELMORA_API_KEY": "test-key",
                               "VELMORA_HOST": fake.url})
        sim = SdkSim.start(VELMORA_BIN, run_dir, "0ff1ce00", env=env)
        sim.init(project="proj", name="offline-run", metric_names=["loss"])
        sim.config({"lr": 0.5})
        for step in range(1, 4):
            sim.metrics(step, [1.0 / step])
        sim.histogram(3, "weights", [0.0, 1.0, 2.0], [5, 6])
        sim.stop(kind="exit", payload={"code": 0})
        sim.close_socket()
        code = sim.wait()
        debug = sim.debug_log()
        if "not available in this build" in getattr(sim, "stderr", ""):
            pytest.skip("the reporter is not part of this build")
        assert code == 0, sim.stderr + debug
        assert fake.requests == [], "an offline reporter sends nothing"
        with open(os.path.join(run_dir, "files", "output.log"), "w") as f:
            f.write("training...\n")
        with open(os.path.join(run_dir, "files", "diff.patch"), "w") as f:
            f.write("+change\n")

        r = run(["sync", "--all"], home=home, cwd=home,
                env={"VELMORA_API_KEY": "test-key", "VELMORA_HOST": fake.url})
        assert r.status == 0, r.stdout + r.stderr
        assert "Synced 1 run(s), skipped 0, failed 0" in r.stderr
        order = [q.path for q in fake.requests if not q.path.startswith("/_upload/")]
        # The reporter kept its last snapshot on disk: its idempotent fields go
        # first, the whole snapshot after the rows.
        assert order == ["/ingest/init", "/ingest/snapshot", "/ingest/batch", "/ingest/batch",
                         "/ingest/snapshot",
                         "/ingest/config", "/ingest/file/presign", "/ingest/log/register",
                         "/ingest/file/presign", "/ingest/diff/register", "/ingest/stop"]
        assert fake.requests_to("/ingest/init")[0].json["name"] == "offline-run"
        assert sorted(row[2] for row in fake.datapoints) == ["1", "2", "3"]
        assert len(fake.histograms) == 1
        assert fake.requests_to("/ingest/config")[0].json["config"] == {"lr": 0.5}
        assert fake.stops[0]["stop"]["kind"] == "exit"
        # Marked synced only once everything is confirmed: nothing is left to send.
        with open(os.path.join(run_dir, "files", "velmora-metadata.json")) as f:
            meta = json.load(f)
        assert list(meta)[-1] == "sync_completed_at_ms"
        assert meta["storage_key"] == "sk-0ff1ce00"
        for name in (".velmora-pending-finish.json", ".velmora-pending-snapshot.json",
                     ".velmora-run-config-state.json"):
            assert not os.path.exists(os.path.join(run_dir, name)), name
        assert os.path.getsize(os.path.join(run_dir, "run-0ff1ce00.velmora")) == 0

        fake.requests.clear()
        again = run(["sync", "--all"], home=home, cwd=home,
                    env={"VELMORA_API_KEY": "test-key", "VELMORA_HOST": fake.url})
        assert again.status == 0
        assert fake.requests == []


def test_run_the_reporter_finished_cleanly_is_left_alone(tmp_path):
    home = str(tmp_path)
    run_dir = str(tmp_path / ".velmora" / "run-20260101_000000-c1ea0000")
    with FakeIngest() as fake:
        env = clean_env(home, {"VELMORA_API_KEY": "test-key", "VELMORA_HOST": fake.url})
        sim = SdkSim.start(VELMORA_BIN, run_dir, "c1ea0000", env=env)
        sim.init(project="proj", name="online-run", metric_names=["loss"])
        sim.metrics(1, [0.25])
        sim.stop(kind="exit", payload={"code": 0})
        sim.close_socket()
        code = sim.wait()
        if "not available in this build" in getattr(sim, "stderr", ""):
            pytest.skip("the reporter is not part of this build")
        assert code == 0, sim.stderr
        assert len(fake.stops) == 1, sim.debug_log()
        assert not os.path.exists(os.path.join(run_dir, ".velmora-pending-finish.json"))

        fake.requests.clear()
        r = run(["sync", "--all"], home=home, cwd=home,
                env={"VELMORA_API_KEY": "test-key", "VELMORA_HOST": fake.url})
        assert r.status == 0, r.stdout + r.stderr
        assert fake.requests == [], "a confirmed stop is never sent again as a crash"
        assert "Synced 0 run(s), skipped 1, failed 0" in r.stderr
