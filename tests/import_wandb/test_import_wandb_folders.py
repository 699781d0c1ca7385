"""`velmora import wandb` over export folders that name one file twice, hold
two runs of one platform id, have a part or a run file swapped after the
scan, or hold a part that cannot be read: every file is read once, as the
file the scan checked, runs that would merge fail together, and the reports
warn and end well."""
import json
import os
import shutil

import pytest

import velmora_proc as vp
from clickhouse_engine import ClickHouseEngine
from test_import_wandb import (CH_PASSWORD, CHECKPOINT, FIX, Import, check_every_point_once,
                               expected_scalars, make_export, run_key)
from waiting import scaled, wait_for


def set_history(root, project, run_id, entries):
    """Rewrites the history list of a run's manifest."""
    path = os.path.join(root, project, run_id, "run.json")
    with open(path) as f:
        manifest = json.load(f)
    manifest["files"]["history"] = entries
    with open(path, "w") as f:
        json.dump(manifest, f)


@pytest.mark.parametrize("method", ["pipeline", "bulk", "direct"])
def test_a_part_the_manifest_names_more_than_once_is_read_once(tmp_path, method):
    imp = Import(str(tmp_path), method)
    try:
        # The same file three times: the name again, and through "./".
        set_history(imp.root, "alpha", "a2", ["history_2.parquet", "./history_2.parquet", "history_2.parquet"])
        os.link(os.path.join(imp.root, "alpha", "a1", "history_0.parquet"),
                os.path.join(imp.root, "alpha", "a1", "history_0_again.parquet"))
        set_history(imp.root, "alpha", "a1", ["history_0.parquet", "history_0_again.parquet", "history_1.parquet"])
        r = imp.run()
        assert r.status == 0, r.stderr
        assert "  Runs: 3/3 succeeded, 0 failed" in r.stdout
        check_every_point_once(imp)
    finally:
        imp.close()


def bulk_loads_of(imp, rid, table="datapoints_raw"):
    key = imp.ingest.runs[rid]["storage_key"]
    return [load for load in imp.ingest.bulk_loads if load["storage_key"] == key and load["table"] == table]


def test_a_bulk_load_of_other_content_is_a_new_load_and_the_same_load_again_is_taken_once(tmp_path):
    # The service hands back the same generation on each registration: only
    # the batch id tells one load of the table from another.
    imp = Import(str(tmp_path), "bulk")
    imp.ingest.keep_generation = True
    rid = run_key(None, None, "a2")
    checkpoint = os.path.join(imp.root, CHECKPOINT)
    try:
        assert imp.run().status == 0
        first = bulk_loads_of(imp, rid)
        assert len(first) == 1 and first[0]["row_count"] == len(expected_scalars(["history_2.parquet"]))

        # The same folder from a fresh checkpoint: the same load, taken once.
        os.remove(checkpoint)
        again = imp.run()
        assert again.status == 0, again.stderr
        assert bulk_loads_of(imp, rid) == first
        sent = [q for q in imp.ingest.requests_to("/ingest/bulk") if json.loads(q.body)["storage_key"] ==
                imp.ingest.runs[rid]["storage_key"] and json.loads(q.body)["table"] == "datapoints_raw"]
        assert len({json.loads(q.body)["batch_id"] for q in sent}) == 1

        # The history repaired (here: another part): a load of its own.
        shutil.copy(os.path.join(imp.root, "alpha", "a1", "history_1.parquet"),
                    os.path.join(imp.root, "alpha", "a2", "history_1.parquet"))
        set_history(imp.root, "alpha", "a2", ["history_1.parquet"])
        os.remove(checkpoint)
        repaired = imp.run()
        assert repaired.status == 0, repaired.stderr
        loads = bulk_loads_of(imp, rid)
        assert len(loads) == 2 and loads[0]["batch_id"] != loads[1]["batch_id"], loads
        assert loads[1]["row_count"] == len(expected_scalars(["history_1.parquet"]))
    finally:
        imp.close()


# Two projects each holding a W&B run "abc" without entity and node id: both
# map to the platform run "wandb-abc".
TWINS = [("alpha", "abc", None, None, ["history_0.parquet"], False),
         ("beta", "abc", None, None, ["history_2.parquet"], False),
         ("gamma", "g1", "ent", "node-g1", ["history_1.parquet"], False)]


def check_twins_refused(imp, r, succeeded=1):
    assert r.status == 1, r.stderr
    assert "Found 3 runs across 3 projects" in r.stdout
    total = succeeded + 2
    assert "  Runs: %d/%d succeeded, 2 failed" % (succeeded, total) in r.stdout
    message = "  Error importing wandb-abc: Run folders %s, %s would all be imported as platform run wandb-abc; " \
              "none of them is imported" % (os.path.join(imp.root, "alpha", "abc"), os.path.join(imp.root, "beta", "abc"))
    assert r.stderr.count(message) == 2, r.stderr
    assert r.stderr.rstrip().endswith('Error: "2 of %d runs failed to import"' % total)
    # Nothing of theirs is sent or recorded; the other run is imported.
    assert "wandb-abc" not in imp.ingest.runs
    assert set(imp.ingest.runs) == {run_key("ent", "node-g1", "g1")}
    runs, files = imp.checkpoint()
    assert "wandb-abc" not in runs
    assert not any("/abc/" in path for path in files)
    landed = imp.landed_scalars()
    assert set(landed) <= {run_key("ent", "node-g1", "g1")}
    if imp.method != "bulk":
        assert set(landed[run_key("ent", "node-g1", "g1")]) == set(expected_scalars(["history_1.parquet"]))


@pytest.mark.parametrize("method,concurrency", [("pipeline", "1"), ("pipeline", "8"), ("bulk", "8")])
def test_runs_that_map_to_one_platform_run_fail_together_and_the_others_go_on(tmp_path, method, concurrency):
    imp = Import(str(tmp_path), method, runs=TWINS)
    try:
        check_twins_refused(imp, imp.run("--concurrency", concurrency))
        # Still refused on a rerun; once one of them has gone, the other is imported.
        check_twins_refused(imp, imp.run("--concurrency", concurrency), succeeded=0)
        shutil.rmtree(os.path.join(imp.root, "beta"))
        fixed = imp.run()
        assert fixed.status == 0, fixed.stderr
        assert "  Runs: 1/1 succeeded, 0 failed" in fixed.stdout
        assert imp.checkpoint()[0]["wandb-abc"][0] == "finished"
    finally:
        imp.close()


def test_runs_that_map_to_one_platform_run_fail_together_in_the_real_engine(tmp_path):
    engine = ClickHouseEngine(user="importer", password=CH_PASSWORD)
    try:
        imp = Import(str(tmp_path), "direct", ch=engine.database(), runs=TWINS)
        try:
            check_twins_refused(imp, imp.run("--concurrency", "8"))
            keys = {info["storage_key"] for info in imp.ingest.runs.values()}
            assert {row["run_id"] for row in imp.ch.rows["datapoints_raw"]} == keys
        finally:
            imp.close()
    finally:
        engine.stop()


def test_a_part_swapped_for_a_link_after_the_scan_fails_its_run(tmp_path):
    imp = Import(str(tmp_path), "pipeline")
    try:
        # The key check comes after the scan and before any part is read.
        imp.ingest.script("/ingest/verify-key", {"gate": "scanned"})
        p = imp.spawn()
        try:
            wait_for(lambda: imp.ingest.requests_to("/ingest/verify-key"), what="the key check")
            part = os.path.join(imp.root, "alpha", "a2", "history_2.parquet")
            os.rename(part, part + ".old")
            os.symlink(os.path.join(imp.root, "alpha", "a1", "history_0.parquet"), part)
        finally:
            imp.ingest.open_gate("scanned")
            out, err = p.communicate(timeout=scaled(120))
        out, err = out.decode(), err.decode()
        bad = run_key(None, None, "a2")
        assert p.returncode == 1, err
        # The link leads to another run's part, out of this run's folder.
        assert ("  Conversion error for %s: Failed to open %s: it leads outside %s"
                % (bad, part, os.path.dirname(part)) in err), err
        assert "  Runs: 2/3 succeeded, 1 failed" in out
        assert bad not in imp.ingest.runs
    finally:
        imp.close()


def bad_part(kind, part, tmp_path):
    """Puts `kind` in the place of a history part."""
    kept = str(tmp_path / "kept.parquet")
    shutil.move(part, kept)
    if kind == "link out":
        os.symlink(kept, part)
        return "outside its run folder"
    if kind == "fifo":
        os.mkfifo(part)
    else:
        os.makedirs(part)
    return "that is not a regular file"


@pytest.mark.parametrize("flag", ["--dry-run", "--inspect", "--estimate"])
@pytest.mark.parametrize("kind", ["link out", "fifo", "folder"])
def test_reports_warn_about_a_part_they_cannot_read_count_nothing_of_its_run_and_end_well(tmp_path, flag, kind):
    root = make_export(str(tmp_path / "export"))
    env = {"VELMORA_HOST": "127.0.0.1:1"}
    # What the report says of the folder with that run's history empty.
    set_history(root, "alpha", "a2", [])
    want = vp.run(["import", "wandb", root, flag], env=env)
    assert want.status == 0, want.stderr
    set_history(root, "alpha", "a2", ["history_2.parquet"])
    part = os.path.join(root, "alpha", "a2", "history_2.parquet")
    what = bad_part(kind, part, tmp_path)

    r = vp.run(["import", "wandb", root, flag], env=env, timeout=30)
    assert r.status == 0, r.stderr
    assert r.stdout == want.stdout
    warning = "  Warning: failed to count rows for %s: Manifest %s references a history file %s: %s" % (
        run_key(None, None, "a2"), os.path.join(root, "alpha", "a2", "run.json"), what, part)
    assert warning in r.stderr.split("\n"), r.stderr
    assert not os.path.exists(os.path.join(root, CHECKPOINT))


def legacy_export(root, run_ids):
    """A legacy export of one project, each run in its own folder with its
    run document and system metadata."""
    shutil.rmtree(root)
    for run_id in run_ids:
        run_dir = os.path.join(root, "proj", run_id)
        os.makedirs(run_dir)
        shutil.copy(os.path.join(FIX, "history_0.parquet"),
                    os.path.join(run_dir, "qelv_x_%s_0.runhistory.parquet" % run_id))
        for name, doc in (("run_meta.json", {"run_id": run_id, "name": "Run " + run_id, "state": "finished"}),
                          ("metadata.json", {"host": "box-" + run_id, "startedAt": "2024-01-15T10:30:00"}),
                          ("config.json", {"lr": {"value": 0.1}})):
            with open(os.path.join(run_dir, name), "w") as f:
                json.dump(doc, f)


# The layout, the run whose file is swapped, and the run whose valid file
# takes its place.
SWAPS = [("manifest", ("alpha", "a2"), ("alpha", "a1"), "run.json"),
         ("legacy", ("proj", "l2"), ("proj", "l1"), "run_meta.json"),
         ("legacy", ("proj", "l2"), ("proj", "l1"), "metadata.json")]


@pytest.mark.parametrize("layout,swapped,donor,name", SWAPS, ids=["%s-%s" % (s[0], s[3]) for s in SWAPS])
def test_a_run_file_swapped_for_another_runs_valid_file_after_the_scan_fails_its_run(tmp_path, layout, swapped,
                                                                                    donor, name):
    imp = Import(str(tmp_path), "pipeline")
    try:
        if layout == "legacy":
            legacy_export(imp.root, ["l1", "l2", "l3"])
        # The key check comes after the scan and the loading, before any
        # run's documents are read again.
        imp.ingest.script("/ingest/verify-key", {"gate": "scanned"})
        p = imp.spawn()
        try:
            wait_for(lambda: imp.ingest.requests_to("/ingest/verify-key"), what="the key check")
            path = os.path.join(imp.root, *swapped, name)
            shutil.copy(os.path.join(imp.root, *donor, name), path + ".new")
            os.rename(path + ".new", path)
        finally:
            imp.ingest.open_gate("scanned")
            out, err = p.communicate(timeout=scaled(120))
        out, err = out.decode(), err.decode()
        bad = run_key(None, None, swapped[1])
        assert p.returncode == 1, err
        assert "%s: Failed to read %s: changed since the scan" % (bad, path) in err, err
        assert "  Runs: 2/3 succeeded, 1 failed" in out, out
        # Nothing of it went up under its id, neither the other run's
        # config nor its own.
        assert bad not in imp.ingest.runs
        assert len(imp.ingest.runs) == 2
    finally:
        imp.close()
